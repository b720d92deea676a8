#include "cli_uploader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "quilloncloud/engine.h"
#include "quilloncloud/engine_settings.h"
#include "quilloncloud/progress_text.h"
#include "quilloncloud/status_codes.h"
#include "quilloncloud/transfer_rate.h"
#include "quilloncloud/upload_token.h"

namespace uploader_cli {

namespace qcp = quilloncloudpublish;

namespace {

// Whitespace as setting.ini reads it: every byte from 0x00 to 0x20.
std::string trimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 0x20)
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20)
        --last;
    return text.substr(first, last - first);
}

// A whole decimal number, with an optional sign and nothing else, clamped to 32 bits; fallback
// for any other text.
int whole_number(const std::string& text, int fallback) {
    const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return fallback;
    long long value = 0;
    for (size_t i = digits; i < text.size(); ++i)
        value = std::min(value * 10 + (text[i] - '0'), 1LL << 32);
    if (text[0] == '-')
        value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// The folder (trimmed) and a name in it.
std::string in_folder(const std::string& folder, const std::string& name) {
    std::string path = trimmed(folder);
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + name;
}

}  // namespace

std::string usage_text() {
    return "usage: uploader-cli [--settings FILE] [--access-key AK] [--secret-key-file FILE]\n"
           "                    [--private] [--file-key K] [--callback-url U] [--retries N]\n"
           "                    PATH...\n"
           "Uploads the files, and the files directly inside each folder, one after another.\n"
           "--retries N tries a failed transfer again up to N times (default: setting.ini's\n"
           "retry_count, else 3; 0 never).\n"
           "The Access Key comes from --access-key or UPLOADER_ACCESS_KEY, the Secret Key from\n"
           "UPLOADER_SECRET_KEY or the first line of --secret-key-file.\n"
           "Prints one line per file: OK <path> <url> or FAILED <path> <code> <message>.\n"
           "Exit status: 0 all uploaded, 1 some failed, 2 usage error.\n";
}

bool parse_options(int argc, char** argv, options& out, std::string& error) {
    std::string secret_file;
    if (const char* ak = std::getenv("UPLOADER_ACCESS_KEY"))
        out.access_key = ak;
    if (const char* sk = std::getenv("UPLOADER_SECRET_KEY"))
        out.secret_key = sk;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& target) {
            if (i + 1 >= argc) {
                error = "missing value for " + arg;
                return false;
            }
            target = argv[++i];
            return true;
        };
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            out.paths.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help" || arg == "-h") {
            error = "help";
            return false;
        } else if (arg == "--settings") {
            if (!value(out.settings_path))
                return false;
        } else if (arg == "--access-key") {
            if (!value(out.access_key))
                return false;
        } else if (arg == "--secret-key-file") {
            if (!value(secret_file))
                return false;
        } else if (arg == "--file-key") {
            if (!value(out.file_key))
                return false;
        } else if (arg == "--callback-url") {
            if (!value(out.callback_url))
                return false;
        } else if (arg == "--retries") {
            std::string text;
            if (!value(text))
                return false;
            out.retries = whole_number(text, -1);
            if (out.retries < 0 || out.retries > 100) {
                error = "--retries takes a whole number from 0 to 100";
                return false;
            }
        } else if (arg == "--private") {
            out.is_public = false;
        } else if (arg == "--public") {
            out.is_public = true;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (!secret_file.empty()) {
        std::ifstream in(secret_file);
        std::string line;
        if (!in || !std::getline(in, line)) {
            error = "cannot read the secret key file " + secret_file;
            return false;
        }
        out.secret_key = trimmed(line);
    }
    if (out.paths.empty()) {
        error = "no files given";
        return false;
    }
    if (out.access_key.empty()) {
        error = "no Access Key (use --access-key or UPLOADER_ACCESS_KEY)";
        return false;
    }
    if (out.secret_key.empty()) {
        error = "no Secret Key (use UPLOADER_SECRET_KEY or --secret-key-file)";
        return false;
    }
    return true;
}

std::vector<std::string> expand_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            files.push_back(path);
            continue;
        }
        std::vector<std::string> inside;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                std::string full = in_folder(path, name);
                struct stat entry_info {};
                if (::stat(full.c_str(), &entry_info) == 0 && S_ISREG(entry_info.st_mode)) {
                    inside.push_back(full);
                }
            }
            ::closedir(dir);
        }
        std::sort(inside.begin(), inside.end());
        files.insert(files.end(), inside.begin(), inside.end());
    }
    return files;
}

std::string escape_text(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            static const char hex[] = "0123456789abcdef";
            escaped += "\\x";
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0F];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

namespace {

// What the engine's callbacks hand over from the network thread.
struct upload_state {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t done = 0;
    uint64_t total = 0;
    bool finished = false;
    int32_t status = 0;
    std::string url;
    // Why the file failed, in the engine's words.
    std::string reason;
    // The wait before an automatic retry, while there is one.
    int32_t retry = 0;
    int32_t max_retries = 0;
    std::chrono::steady_clock::time_point retry_at;
};

void on_progress(int32_t, uint64_t done, uint64_t total, void* user) {
    auto* state = static_cast<upload_state*>(user);
    std::lock_guard<std::mutex> guard(state->lock);
    state->done = done;
    state->total = total;
}

void on_retry(int32_t, int32_t attempt, int32_t max_attempts, int64_t wait_ms, int32_t,
              void* user) {
    auto* state = static_cast<upload_state*>(user);
    std::lock_guard<std::mutex> guard(state->lock);
    state->retry = attempt;
    state->max_retries = max_attempts;
    state->retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
}

void on_detail(int32_t, int32_t, const char* reason, void* user) {
    auto* state = static_cast<upload_state*>(user);
    std::lock_guard<std::mutex> guard(state->lock);
    state->reason = reason ? reason : "";
}

void on_state(int32_t, int32_t status, const char* result, void* user) {
    auto* state = static_cast<upload_state*>(user);
    // Notify under the lock: the waiting thread destroys the state as soon as it sees the end.
    std::lock_guard<std::mutex> guard(state->lock);
    state->finished = true;
    state->status = status;
    state->url = result ? result : "";
    state->changed.notify_all();
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return in_folder(cwd, path);
}

std::string human_size(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// The line that stands for one file while it uploads: bar, percentage, the rate of the last few
// seconds and the time left at it, or the wait before a retry.
void draw_progress(FILE* out, const std::string& name, uint64_t done, uint64_t total,
                   const qcp::transfer_rate& rate, const std::string& waiting) {
    const int width = 30;
    const int percent = qcp::progress_percent(done, total);
    const auto filled = static_cast<int>(qcp::progress_share(done, total, width));
    std::string bar(filled, '#');
    bar.resize(width, '-');
    std::string tail = waiting;
    if (tail.empty()) {
        const std::optional<int64_t> left = rate.seconds_left(total);
        char eta[48] = "ETA --:--";
        if (left) {
            std::snprintf(eta, sizeof eta, "ETA %02lld:%02lld", static_cast<long long>(*left / 60),
                          static_cast<long long>(*left % 60));
        }
        tail = eta;
    }
    std::string shown = name.size() > 24 ? name.substr(0, 21) + "..." : name;
    std::fprintf(out, "\r%-24s [%s] %3d%% %10s/s  %-18s", shown.c_str(), bar.c_str(), percent,
                 human_size(rate.bytes_per_second()).c_str(), tail.c_str());
    std::fflush(out);
}

}  // namespace

int run_uploads(const options& opts, FILE* out, FILE* progress_out) {
    if (!opts.settings_path.empty())
        qcp::set_settings_file(opts.settings_path);
    if (opts.retries >= 0)
        qcp::set_setting_overrides({{"retry_count", std::to_string(opts.retries)}});
    qcp::init_engine();
    bool any_failed = false;
    for (const std::string& given : expand_paths(opts.paths)) {
        const std::string path = absolute_path(given);
        struct stat info {};
        const uint64_t size = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                                  ? static_cast<uint64_t>(info.st_size)
                                  : 0;
        // A fresh token per file: its deadline starts now.
        const std::string token =
            qcp::build_upload_token(path, size, opts.access_key, opts.secret_key, opts.file_key,
                                    opts.callback_url, opts.is_public);
        if (token.empty()) {
            // An over-long name or key is refused whole, and nothing is sent for this file.
            any_failed = true;
            std::fprintf(out, "FAILED %s %d %s\n", escape_text(given).c_str(),
                         qcp::status_upload_request_failed,
                         qcp::status_message(qcp::status_upload_request_failed));
            std::fflush(out);
            continue;
        }
        upload_state state;
        const auto started = std::chrono::steady_clock::now();
        qcp::transfer_rate rate;
        const auto elapsed_ms = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                .count();
        };
        qcp::create_upload_task(path.c_str(), token.c_str(), &on_progress, &on_state, &state,
                                &on_retry, &on_detail);
        const std::string name = path.substr(path.find_last_of('/') + 1);
        {
            std::unique_lock<std::mutex> guard(state.lock);
            while (!state.finished) {
                state.changed.wait_for(guard, std::chrono::milliseconds(200));
                if (progress_out && !state.finished) {
                    const uint64_t total = state.total ? state.total : size;
                    rate.add(elapsed_ms(), state.done);
                    std::string waiting;
                    const auto now = std::chrono::steady_clock::now();
                    if (state.retry > 0 && now < state.retry_at) {
                        const auto seconds =
                            std::chrono::ceil<std::chrono::seconds>(state.retry_at - now).count();
                        waiting = "retry " + std::to_string(state.retry) + "/" +
                                  std::to_string(state.max_retries) + " in " +
                                  std::to_string(static_cast<long long>(seconds)) + " s";
                    }
                    draw_progress(progress_out, name, state.done, total, rate, waiting);
                }
            }
        }
        if (progress_out) {
            if (state.status == 0) {
                rate.add(elapsed_ms(), size);
                draw_progress(progress_out, name, size, size, rate, {});
            }
            std::fputs("\n", progress_out);
        }
        // One line per file, whatever bytes a file name or the service's answer holds.
        if (state.status == 0) {
            std::fprintf(out, "OK %s %s\n", escape_text(given).c_str(),
                         escape_text(state.url).c_str());
        } else {
            any_failed = true;
            std::fprintf(out, "FAILED %s %d %s\n", escape_text(given).c_str(), state.status,
                         qcp::status_message(state.status));
            // The standard output keeps its one-line form; the why goes to the error output.
            if (!state.reason.empty()) {
                std::fprintf(stderr, "uploader-cli: %s: %s\n", escape_text(given).c_str(),
                             escape_text(state.reason).c_str());
            }
        }
        std::fflush(out);
    }
    qcp::uninit_engine();
    return any_failed ? some_failed : all_succeeded;
}

}  // namespace uploader_cli
