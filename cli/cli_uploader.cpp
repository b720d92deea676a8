#include "cli_uploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "begun_uploads.h"
#include "json_line.h"
#include "path_source.h"
#include "quilloncloud/engine.h"
#include "quilloncloud/engine_settings.h"
#include "quilloncloud/progress_text.h"
#include "quilloncloud/status_codes.h"
#include "quilloncloud/transfer_rate.h"
#include "quilloncloud/upload_identity.h"
#include "quilloncloud/upload_token.h"
#include "stop_signals.h"

namespace uploader_cli {

namespace qcp = quilloncloudpublish;

namespace {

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

// What parse_options builds: the options, and what is read once every argument is in.
struct parsed {
    options& out;
    std::string secret_file;
};

// How an option's value is read.
enum class takes {
    nothing,  // a switch: "--json=yes" is refused
    text,     // any text
    number,   // a whole number from least to most
    rate,     // bytes a second, as valid_rate reads them
};

// One option of the command line: its names, its value, what it stores and its lines in --help.
struct option_row {
    std::string_view name;
    std::string_view short_name;  // empty: none
    takes value;
    int least;
    int most;
    // The error for a value the option does not take.
    std::string_view refused;
    // Takes the option in (number: the value of takes::number); returns an error, or "" when
    // taken.
    std::string (*store)(parsed& p, const std::string& text, int number);
    // Left in --help ("--settings FILE"); empty when a neighbour's line covers this option.
    std::string_view usage;
    // Right in --help; each line after the first starts under the first.
    std::string_view help;
};

const option_row kOptions[] = {
    {"--settings", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.settings_path = text;
         return std::string();
     },
     "--settings FILE", "read setting.ini from FILE"},
    {"--access-key", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.access_key = text;
         return std::string();
     },
     "--access-key AK", "the Access Key (default: UPLOADER_ACCESS_KEY)"},
    {"--secret-key-file", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.secret_file = text;
         return std::string();
     },
     "--secret-key-file FILE",
     "the Secret Key from the first line of FILE\n"
     "(default: UPLOADER_SECRET_KEY)"},
    {"--private", "", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.is_public = false;
         return std::string();
     },
     "--private, --public", "upload the files as private or public (default)"},
    {"--public", "", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.is_public = true;
         return std::string();
     },
     "", ""},
    {"--file-key", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.file_key = text;
         return std::string();
     },
     "--file-key K", "the file key sent with each upload"},
    {"--callback-url", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.callback_url = text;
         return std::string();
     },
     "--callback-url U", "the URL the service calls when a file is complete"},
    {"--retries", "", takes::number, 0, 100, "--retries takes a whole number from 0 to 100",
     [](parsed& p, const std::string&, int number) {
         p.out.retries = number;
         return std::string();
     },
     "--retries N",
     "try a failed transfer again up to N times (default:\n"
     "setting.ini's retry_count, else 3; 0 never)"},
    {"--limit-rate", "", takes::rate, 0, 0,
     "--limit-rate takes bytes a second: up to 12 digits, optionally followed by K or M (KiB, "
     "MiB); 0 means no limit",
     [](parsed& p, const std::string& text, int) {
         p.out.limit_rate = text;
         return std::string();
     },
     "--limit-rate RATE",
     "send at most RATE bytes a second over all connections;\n"
     "K and M mean KiB and MiB, 0 no limit (default:\n"
     "setting.ini's max_upload_rate)"},
    {"--files-from", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         std::vector<std::string>& lists = p.out.files_from;
         if (text == "-" && std::count(lists.begin(), lists.end(), "-") > 0)
             return std::string("standard input can be read as a list only once");
         lists.push_back(text);
         return std::string();
     },
     "--files-from LIST",
     "also upload the paths in LIST, one a line ('-': standard\n"
     "input); read as the uploads go"},
    {"--null", "-0", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.null_separated = true;
         return std::string();
     },
     "-0, --null", "the lists hold NUL-terminated names (find -print0)"},
    {"--recursive", "-r", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.recursive = true;
         return std::string();
     },
     "-r, --recursive",
     "walk folders to any depth (links to folders are not\n"
     "followed); without it, only the files directly inside"},
    {"--json", "", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.json = true;
         return std::string();
     },
     "--json", "print one JSON object a line (see uploader-cli(1))"},
    {"--quiet", "-q", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.quiet = true;
         return std::string();
     },
     "-q, --quiet", "print only the outcome of each file"},
    {"--progress", "", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.force_progress = true;
         return std::string();
     },
     "--progress",
     "show the progress bar on standard error even when it is\n"
     "not a terminal"},
    // main.cpp answers --version before the options are read.
    {"--help", "-h", takes::nothing, 0, 0, "",
     [](parsed&, const std::string&, int) { return std::string("help"); }, "--help, --version", ""},
};

const option_row* find_option(const std::string& arg) {
    for (const option_row& row : kOptions) {
        if (arg == row.name || (!row.short_name.empty() && arg == row.short_name))
            return &row;
    }
    return nullptr;
}

// Reads text as row takes it into number; false when it does not.
bool read_value(const option_row& row, const std::string& text, int& number) {
    switch (row.value) {
        case takes::nothing:
        case takes::text:
            return true;
        case takes::number:
            number = whole_number(text, row.least - 1);
            return number >= row.least && number <= row.most;
        case takes::rate:
            return valid_rate(text);
    }
    return false;
}

// The options' lines of --help: the usage column, then the help lines under one another.
std::string option_lines() {
    constexpr size_t help_column = 26;
    std::string lines;
    for (const option_row& row : kOptions) {
        if (row.usage.empty())
            continue;
        lines += "  ";
        lines += row.usage;
        std::string_view help = row.help;
        for (bool first = true; !help.empty(); first = false) {
            const size_t end = std::min(help.find('\n'), help.size());
            if (first)
                lines.append(help_column - 2 - row.usage.size(), ' ');
            else
                lines += "\n" + std::string(help_column, ' ');
            lines += help.substr(0, end);
            help.remove_prefix(std::min(end + 1, help.size()));
        }
        lines += "\n";
    }
    return lines;
}

}  // namespace

std::string usage_text() {
    return "usage: uploader-cli [OPTION]... PATH...\n"
           "       uploader-cli [OPTION]... --files-from LIST [PATH]...\n"
           "Uploads the files, and the files inside each folder, one after another.\n" +
           option_lines() +
           "A file named twice (or through a link) is uploaded once.\n"
           "Prints one line per file: OK <path> <url>, FAILED <path> <code> <message>, or\n"
           "STOPPED <path> when a signal stopped it (the next run resumes it).\n"
           "The first SIGINT or SIGTERM stops the current file and ends the run; a second\n"
           "SIGINT ends it at once.\n"
           "Exit status: 0 all uploaded, 1 some failed, 2 usage error, 130 or 143 stopped by\n"
           "SIGINT or SIGTERM.\n";
}

bool valid_rate(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 12)
        return false;
    if (digits == text.size())
        return true;
    return digits + 1 == text.size() && std::strchr("KkMm", text[digits]) != nullptr;
}

bool parse_options(int argc, char** argv, options& out, std::string& error) {
    parsed p{out, {}};
    if (const char* ak = std::getenv("UPLOADER_ACCESS_KEY"))
        out.access_key = ak;
    if (const char* sk = std::getenv("UPLOADER_SECRET_KEY"))
        out.secret_key = sk;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            out.paths.push_back(arg);
            continue;
        }
        // "--option=value" as well as "--option value", as scripts write either.
        std::optional<std::string> attached;
        if (arg.rfind("--", 0) == 0) {
            const size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                attached = arg.substr(equals + 1);
                arg.resize(equals);
            }
        }
        if (arg == "--" && !attached) {
            options_done = true;
            continue;
        }
        if (arg == "--") {
            error = arg + " takes no value";
            return false;
        }
        const option_row* row = find_option(arg);
        if (!row) {
            error = "unknown option " + arg;
            return false;
        }
        std::string text;
        if (row->value != takes::nothing) {
            if (attached) {
                text = *attached;
            } else if (i + 1 < argc) {
                text = argv[++i];
            } else {
                error = "missing value for " + arg;
                return false;
            }
        }
        int number = 0;
        if (!read_value(*row, text, number)) {
            error = row->refused;
            return false;
        }
        error = row->store(p, text, number);
        if (!error.empty())
            return false;
        if (attached && row->value == takes::nothing) {
            error = arg + " takes no value";
            return false;
        }
    }
    if (!p.secret_file.empty()) {
        std::ifstream in(p.secret_file);
        std::string line;
        if (!in || !std::getline(in, line)) {
            error = "cannot read the secret key file " + p.secret_file;
            return false;
        }
        out.secret_key = trimmed(line);
    }
    if (out.paths.empty() && out.files_from.empty()) {
        error = "no files given";
        return false;
    }
    if (out.null_separated && out.files_from.empty()) {
        error = "--null applies to --files-from lists, and none is given";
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

std::string trimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 0x20)
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20)
        --last;
    return text.substr(first, last - first);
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

// A wait before an automatic retry, as the engine announced it.
struct retry_wait {
    int32_t attempt = 0;
    int32_t max_attempts = 0;
    int64_t wait_ms = 0;
    int32_t status = 0;
    std::string reason;
};

// What the engine's callbacks hand over from the network thread.
struct upload_state {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t done = 0;
    uint64_t total = 0;
    // The first count reported: what the service held when the file started, plus what moved
    // before the first report.
    std::optional<uint64_t> first_done;
    bool finished = false;
    int32_t status = 0;
    std::string url;
    // Why the file failed or is retried, in the engine's words.
    std::string reason;
    // Retries announced and not yet reported.
    std::vector<retry_wait> new_retries;
    // The wait before an automatic retry, while there is one.
    int32_t retry = 0;
    int32_t max_retries = 0;
    std::chrono::steady_clock::time_point retry_at;
};

void on_progress(int32_t, uint64_t done, uint64_t total, void* user) {
    auto* state = static_cast<upload_state*>(user);
    std::lock_guard<std::mutex> guard(state->lock);
    if (!state->first_done)
        state->first_done = done;
    state->done = done;
    state->total = total;
}

void on_retry(int32_t, int32_t attempt, int32_t max_attempts, int64_t wait_ms, int32_t status,
              void* user) {
    auto* state = static_cast<upload_state*>(user);
    std::lock_guard<std::mutex> guard(state->lock);
    state->retry = attempt;
    state->max_retries = max_attempts;
    state->retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // The detail callback came just before with this retry's reason.
    state->new_retries.push_back({attempt, max_attempts, wait_ms, status, state->reason});
    state->reason.clear();
    state->changed.notify_all();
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

// How one file ended.
struct file_outcome {
    enum kind { ok, failed, stopped };
    kind how = failed;
    int32_t status = 0;
    std::string url;
    std::string reason;
    uint64_t sent = 0;
    double seconds = 0;
};

// Writes what the run has to say to standard output, as text lines or JSON lines, and notices
// when nobody reads it any more.
class reporter {
  public:
    reporter(FILE* out, bool json, bool quiet) : _out(out), _json(json), _quiet(quiet) {}

    void started(const std::string& path, std::optional<uint64_t> size) {
        if (!_json || _quiet)
            return;
        json_line line("start");
        line.path("path", path);
        if (size)
            line.unsigned_number("size", *size);
        else
            line.null("size");
        write(line.finish());
    }

    void progress(const std::string& path, uint64_t done, uint64_t total,
                  const qcp::transfer_rate& rate) {
        if (!_json || _quiet)
            return;
        json_line line("progress");
        line.path("path", path).unsigned_number("done", done).unsigned_number("total", total);
        line.unsigned_number("rate", static_cast<uint64_t>(rate.bytes_per_second() + 0.5));
        if (const std::optional<int64_t> left = rate.seconds_left(total))
            line.number("eta", *left);
        else
            line.null("eta");
        write(line.finish());
    }

    void retrying(const std::string& path, const retry_wait& wait) {
        if (!_json || _quiet)
            return;
        json_line line("retry");
        line.path("path", path).number("attempt", wait.attempt).number("max", wait.max_attempts);
        line.decimal("delay", static_cast<double>(wait.wait_ms) / 1000.0);
        line.number("status", wait.status).text("reason", wait.reason);
        write(line.finish());
    }

    void skipped(const std::string& path) {
        if (!_json || _quiet)
            return;
        write(json_line("skip").path("path", path).text("reason", "named before").finish());
    }

    void finished(const std::string& path, const file_outcome& outcome) {
        if (_json) {
            static const char* const kinds[] = {"ok", "failed", "stopped"};
            json_line line("result");
            line.path("path", path).text("outcome", kinds[outcome.how]);
            if (outcome.how == file_outcome::stopped) {
                line.null("status").text("message", "stopped by a signal");
            } else {
                line.number("status", outcome.status);
                line.text("message", qcp::status_message(outcome.status));
            }
            line.text("url", outcome.url);
            if (outcome.how == file_outcome::failed && !outcome.reason.empty())
                line.text("reason", outcome.reason);
            line.unsigned_number("sent", outcome.sent).decimal("seconds", outcome.seconds);
            write(line.finish());
            return;
        }
        // One line per file, whatever bytes a file name or the service's answer holds.
        const std::string shown = escape_text(path);
        switch (outcome.how) {
            case file_outcome::ok:
                write("OK " + shown + " " + escape_text(outcome.url) + "\n");
                break;
            case file_outcome::stopped:
                write("STOPPED " + shown + "\n");
                break;
            case file_outcome::failed:
                write("FAILED " + shown + " " + std::to_string(outcome.status) + " " +
                      qcp::status_message(outcome.status) + "\n");
                // The standard output keeps its one-line form; the why goes to the error output.
                if (!outcome.reason.empty()) {
                    std::fprintf(stderr, "uploader-cli: %s: %s\n", shown.c_str(),
                                 escape_text(outcome.reason).c_str());
                }
                break;
        }
    }

    // A write failed (EPIPE: the reader is gone; a full disk) or the reader of a pipe has gone
    // away.
    bool closed() {
        if (!_closed && output_reader_gone(::fileno(_out)))
            _closed = true;
        return _closed;
    }

    // Why the output ended, for the message on standard error.
    std::string why_closed() const {
        return _write_error != 0 && _write_error != EPIPE ? std::strerror(_write_error)
                                                          : "its reader went away";
    }

  private:
    void write(const std::string& line) {
        if (_closed)
            return;
        if (std::fwrite(line.data(), 1, line.size(), _out) != line.size() ||
            std::fflush(_out) != 0) {
            _write_error = errno;
            _closed = true;
        }
    }

    FILE* _out;
    bool _json;
    bool _quiet;
    bool _closed = false;
    int _write_error = 0;
};

class upload_run {
  public:
    upload_run(const options& opts, FILE* out, FILE* progress_out)
        : _opts(opts), _progress_out(progress_out), _report(out, opts.json, opts.quiet) {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd))
            _cwd = cwd;
    }

    // Whether the run is to end before its next file: a signal, or nobody reads the output.
    bool must_stop() { return stop_signal() != 0 || _report.closed(); }

    reporter& report() { return _report; }

    // Uploads one path as the user named it; false when it failed.
    bool upload(const std::string& given);

  private:
    std::string absolute_path(const std::string& path) const {
        if (!path.empty() && path[0] == '/')
            return path;
        if (_cwd.empty())
            return path;
        return _cwd + (_cwd.back() == '/' ? "" : "/") + path;
    }

    file_outcome wait_for_outcome(int32_t task_id, upload_state& state, const std::string& given,
                                  const std::string& name, uint64_t size);

    const options& _opts;
    FILE* _progress_out;
    reporter _report;
    seen_files _seen;
    std::string _cwd;
    begun_uploads _begun;
    bool _begun_warned = false;
};

bool upload_run::upload(const std::string& given) {
    const std::string path = absolute_path(given);
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && !_seen.insert(info.st_dev, info.st_ino)) {
        _report.skipped(given);
        return true;
    }
    const uint64_t size = exists && S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
    _report.started(given, exists ? std::optional<uint64_t>(size) : std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    // Under the user's file key an upload is remembered by the session it would resume, so that
    // an edited file, or another file sharing that session, is refused instead of finishing as a
    // mix of the two. Without one, the derived key already gives each version a session of its
    // own: nothing to remember.
    const bool keyed = !_opts.file_key.empty();
    const std::string session =
        keyed ? qcp::upload_session_name(_opts.access_key, path, size, _opts.file_key) : "";
    const qcp::upload_identity identity =
        qcp::upload_identity_for(path, _opts.file_key, keyed ? _begun.recall(session) : "");
    // A fresh token per file: its deadline starts now.
    const std::string token = qcp::build_upload_token(
        path, size, _opts.access_key, _opts.secret_key,
        identity.status == qcp::status_success ? identity.file_key : _opts.file_key,
        _opts.callback_url, _opts.is_public);
    if (token.empty() || identity.status != qcp::status_success) {
        // An over-long name or key is refused whole, and nothing is sent for this file; nor for
        // a file that is not the one its session began with.
        file_outcome outcome;
        outcome.status = token.empty() ? qcp::status_upload_request_failed : identity.status;
        outcome.reason = token.empty() ? std::string() : identity.reason;
        _report.finished(given, outcome);
        return false;
    }
    // Only an upload that starts is remembered.
    if (std::string error;
        keyed && !_begun.remember(session, identity.record, error) && !_begun_warned) {
        // The upload is still safe from a mix (the service refuses bytes that differ from those
        // it holds), but a later edit of this file could go unnoticed: say so once.
        _begun_warned = true;
        std::fprintf(stderr, "uploader-cli: uploads begun are not remembered: %s\n",
                     escape_text(error).c_str());
    }
    upload_state state;
    int32_t task_id = 0;
    {
        const stop_signals_blocked blocked;
        task_id = qcp::create_upload_task(path.c_str(), token.c_str(),
                                          {.progress = &on_progress,
                                           .state = &on_state,
                                           .retry = &on_retry,
                                           .detail = &on_detail,
                                           .user_data = &state});
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    file_outcome outcome = wait_for_outcome(task_id, state, given, name, size);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    _report.finished(given, outcome);
    return outcome.how == file_outcome::ok;
}

file_outcome upload_run::wait_for_outcome(int32_t task_id, upload_state& state,
                                          const std::string& given, const std::string& name,
                                          uint64_t size) {
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    qcp::transfer_rate rate;
    const auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started)
            .count();
    };
    auto next_json_progress = started + std::chrono::seconds(1);
    bool stopped = false;
    std::unique_lock<std::mutex> guard(state.lock);
    while (!state.finished) {
        // Short enough that a signal or a closed output stops the file promptly.
        state.changed.wait_for(guard, std::chrono::milliseconds(100));
        if (state.finished)
            break;  // its retries are reported below, before the outcome
        std::vector<retry_wait> retries;
        retries.swap(state.new_retries);
        const uint64_t total = state.total ? state.total : size;
        const uint64_t done = state.done;
        rate.add(elapsed_ms(), done);
        std::string waiting;
        const auto now = clock::now();
        if (state.retry > 0 && now < state.retry_at) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(state.retry_at - now);
            waiting = "retry " + std::to_string(state.retry) + "/" +
                      std::to_string(state.max_retries) + " in " +
                      std::to_string(static_cast<long long>(seconds.count())) + " s";
        }
        // Report with the lock released: a slow reader of the output must not hold up the
        // engine's callbacks.
        guard.unlock();
        for (const retry_wait& wait : retries)
            _report.retrying(given, wait);
        if (now >= next_json_progress && total > 0) {
            _report.progress(given, done, total, rate);
            next_json_progress = now + std::chrono::seconds(1);
        }
        if (_progress_out)
            draw_progress(_progress_out, name, done, total, rate, waiting);
        if (must_stop()) {
            // The service keeps the blocks it took; the next run asks for them and sends the
            // rest. A task that ended meanwhile reports its own outcome instead.
            qcp::stop_task(task_id);
            qcp::remove_task(task_id);
            guard.lock();
            stopped = !state.finished;
            break;
        }
        guard.lock();
    }
    std::vector<retry_wait> retries;
    retries.swap(state.new_retries);
    file_outcome outcome;
    outcome.how = stopped             ? file_outcome::stopped
                  : state.status == 0 ? file_outcome::ok
                                      : file_outcome::failed;
    outcome.status = state.status;
    outcome.url = stopped ? std::string() : state.url;
    outcome.reason = state.reason;
    const uint64_t total = state.total ? state.total : size;
    const uint64_t last = outcome.how == file_outcome::ok ? total : state.done;
    if (state.first_done && last > *state.first_done)
        outcome.sent = last - *state.first_done;
    guard.unlock();
    for (const retry_wait& wait : retries)
        _report.retrying(given, wait);
    if (_progress_out) {
        if (outcome.how == file_outcome::ok) {
            rate.add(elapsed_ms(), size);
            draw_progress(_progress_out, name, size, size, rate, {});
        }
        std::fputs("\n", _progress_out);
    }
    return outcome;
}

}  // namespace

int run_uploads(const options& opts, FILE* out, FILE* progress_out) {
    path_source::settings lists;
    lists.paths = opts.paths;
    lists.lists = opts.files_from;
    lists.null_separated = opts.null_separated;
    lists.recursive = opts.recursive;
    path_source source(std::move(lists));
    std::string error;
    if (!source.open(error)) {
        std::fprintf(stderr, "uploader-cli: %s\n", error.c_str());
        return usage_error;
    }
    source.set_interruption(stop_wake_fd(), ::fileno(out), [] { return stop_signal() != 0; });

    if (!opts.settings_path.empty())
        qcp::set_settings_file(opts.settings_path);
    std::map<std::string, std::string> overrides;
    if (opts.retries >= 0)
        overrides["retry_count"] = std::to_string(opts.retries);
    if (!opts.limit_rate.empty())
        overrides["max_upload_rate"] = opts.limit_rate;
    if (!overrides.empty())
        qcp::set_setting_overrides(overrides);
    {
        // The engine's threads start here and keep the block: the signals reach this thread.
        const stop_signals_blocked blocked;
        std::string failure;
        if (!qcp::init_engine(&failure)) {
            std::fprintf(stderr, "uploader-cli: %s\n", failure.c_str());
            qcp::uninit_engine();
            return some_failed;
        }
    }
    upload_run run(opts, out, progress_out);
    bool any_failed = false;
    std::string given;
    while (!run.must_stop()) {
        const path_source::result next = source.next(given);
        if (next != path_source::result::file)
            break;
        if (!run.upload(given))
            any_failed = true;
    }
    qcp::uninit_engine();
    if (const int signo = stop_signal())
        return 128 + signo;
    if (run.report().closed()) {
        std::fprintf(stderr, "uploader-cli: stopped: cannot write to standard output: %s\n",
                     run.report().why_closed().c_str());
        return some_failed;
    }
    return any_failed || source.had_errors() ? some_failed : all_succeeded;
}

}  // namespace uploader_cli
