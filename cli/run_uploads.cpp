#include "run_uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "begun_uploads.h"
#include "command_line.h"
#include "json_line.h"
#include "path_source.h"
#include "progress_line.h"
#include "quilloncloud/engine.h"
#include "quilloncloud/engine_settings.h"
#include "quilloncloud/error_log.h"
#include "quilloncloud/progress_text.h"
#include "quilloncloud/status_codes.h"
#include "quilloncloud/transfer_rate.h"
#include "quilloncloud/upload_identity.h"
#include "quilloncloud/upload_token.h"
#include "request_trace.h"
#include "run_report.h"
#include "stop_signals.h"

namespace uploader_cli {

namespace qcp = quilloncloudpublish;

namespace {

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
// seconds and the time left at it, or the wait before a retry; as wide as the terminal lets it.
void draw_progress(FILE* out, const std::string& name, uint64_t done, uint64_t total,
                   const qcp::transfer_rate& rate, const std::string& waiting) {
    progress_view view;
    view.name = display_text(name);
    view.percent = qcp::progress_percent(done, total);
    view.filled = static_cast<size_t>(qcp::progress_share(done, total, bar_cells));
    view.rate = human_size(rate.bytes_per_second()) + "/s";
    view.tail = waiting;
    if (view.tail.empty()) {
        const std::optional<int64_t> left = rate.seconds_left(total);
        char eta[48] = "ETA --:--";
        if (left) {
            std::snprintf(eta, sizeof eta, "ETA %02lld:%02lld", static_cast<long long>(*left / 60),
                          static_cast<long long>(*left % 60));
        }
        view.tail = eta;
    }
    std::fprintf(out, "\r%s", progress_line(view, terminal_columns(out)).c_str());
    std::fflush(out);
}

// Why a service status refuses every file of the run, not just this one, and what to do; nullptr
// for a status that may hold for one file alone (a size, a format, a quota a smaller file fits).
const char* account_advice(int32_t status) {
    switch (status) {
        case 132:
            return "the service does not know the Access Key or the Secret Key does not match it "
                   "(132 invalid user); check both";
        case 137:
            return "the service found the upload token's time stamp expired (137 request "
                   "timestamp expired); check this computer's clock and time zone";
        case 104:
            return "the account has not bought the service (104 service not purchased)";
        case 131:
            return "the endpoint does not take upload requests (131 request not supported); "
                   "check --endpoint or upload_request_url";
        default:
            return nullptr;
    }
}

// What a run would make of the file at path (info: its stat, null when there is none), found
// without sending anything: the engine's own refusals of a file it cannot upload.
file_outcome dry_run_outcome(const std::string& path, const struct stat* info) {
    file_outcome outcome;
    outcome.how = file_outcome::failed;
    outcome.status = qcp::status_local_file_not_found;
    if (!info) {
        outcome.reason = "the local file is missing or out of reach";
    } else if (!S_ISREG(info->st_mode)) {
        outcome.reason = "the path is not a regular file";
    } else if (info->st_size <= 0) {
        outcome.reason = "the local file is empty";
    } else if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
        outcome.status = qcp::status_read_local_file_failed;
        outcome.reason = std::string("cannot open the file: ") + std::strerror(errno);
    } else {
        ::close(fd);
        outcome.how = file_outcome::dry_run;
        outcome.status = 0;
        outcome.size = static_cast<uint64_t>(info->st_size);
    }
    return outcome;
}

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

    // The status of a file the service refused for a reason that holds for every file, or 0.
    int32_t refused_account() const { return _refused_account.load(); }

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
    std::atomic<int32_t> _refused_account{0};
    std::mutex _seen_lock;  // files run side by side with --transfers
    // Held from recalling a session to remembering it, so that two files run side by side under
    // one key cannot both find the session unused.
    std::mutex _begun_lock;
    begun_uploads _begun;
    bool _begun_warned = false;
};

bool upload_run::upload(const std::string& given) {
    const std::string path = absolute_path(given);
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    bool first_time = true;
    if (exists) {
        const std::lock_guard<std::mutex> guard(_seen_lock);
        first_time = _seen.insert(info.st_dev, info.st_ino);
    }
    if (!first_time) {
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
    std::unique_lock<std::mutex> begun_guard(_begun_lock, std::defer_lock);
    if (keyed)
        begun_guard.lock();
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
    if (_opts.dry_run) {
        const file_outcome outcome = dry_run_outcome(path, exists ? &info : nullptr);
        _report.finished(given, outcome);
        return outcome.how == file_outcome::dry_run;
    }
    // Only an upload that starts is remembered.
    if (std::string error;
        keyed && !_begun.remember(session, identity.record, error) && !_begun_warned) {
        // The upload is still safe from a mix (the service refuses bytes that differ from those
        // it holds), but a later edit of this file could go unnoticed: say so once.
        _begun_warned = true;
        quilloncloudpublish::log_error("uploader-cli", "uploads begun are not remembered: %s",
                                       escape_text(error).c_str());
    }
    if (begun_guard.owns_lock())
        begun_guard.unlock();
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
    if (outcome.how == file_outcome::failed && account_advice(outcome.status))
        _refused_account = outcome.status;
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
        print_traced_requests(_progress_out);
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
    print_traced_requests(nullptr);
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
        std::fputs(qcp_command_line::usage_error("uploader-cli", error).c_str(), stderr);
        return usage_error;
    }
    source.set_interruption(stop_wake_fd(), ::fileno(out), [] { return stop_signal() != 0; });

    if (!opts.settings_path.empty())
        qcp::set_settings_file(opts.settings_path);
    std::map<std::string, std::string> overrides = opts.setting_overrides;
    if (opts.retries >= 0)
        overrides["retry_count"] = std::to_string(opts.retries);
    if (!opts.limit_rate.empty())
        overrides["max_upload_rate"] = opts.limit_rate;
    if (!overrides.empty())
        qcp::set_setting_overrides(overrides);
    for (const std::string& problem : qcp::settings_problems()) {
        quilloncloudpublish::log_error("uploader-cli", "%s: %s",
                                       escape_text(qcp::settings_file_path()).c_str(),
                                       escape_text(problem).c_str());
    }
    if (opts.verbose)
        qcp::set_request_observer(&on_request, &traced_requests());
    if (!opts.dry_run) {
        // The engine's threads start here and keep the block: the signals reach this thread.
        const stop_signals_blocked blocked;
        std::string failure;
        if (!qcp::init_engine(&failure)) {
            quilloncloudpublish::log_error("uploader-cli", "%s", failure.c_str());
            qcp::uninit_engine();
            return some_failed;
        }
    }
    const auto started = std::chrono::steady_clock::now();
    upload_run run(opts, out, progress_out);
    std::atomic<bool> any_failed{false};
    std::mutex source_lock;
    // Takes the next path and uploads it, until the paths end or the run is to stop.
    const auto work = [&] {
        std::string given;
        while (!run.must_stop() && run.refused_account() == 0) {
            path_source::result next;
            {
                const std::lock_guard<std::mutex> guard(source_lock);
                if (run.must_stop() || run.refused_account() != 0)
                    break;
                next = source.next(given);
            }
            if (next != path_source::result::file)
                break;
            if (!run.upload(given))
                any_failed = true;
        }
    };
    if (opts.transfers <= 1) {
        work();
    } else {
        std::vector<std::thread> workers;
        {
            // The signals stay with this thread, which only waits; each worker sees a stop
            // within its wait for its file, as a single run does.
            const stop_signals_blocked blocked;
            for (int i = 0; i < opts.transfers; ++i)
                workers.emplace_back(work);
        }
        for (std::thread& worker : workers)
            worker.join();
    }
    const int32_t refused = run.refused_account();
    qcp::uninit_engine();
    print_traced_requests(nullptr);
    int exit_code = any_failed || source.had_errors() ? some_failed : all_succeeded;
    if (refused != 0) {
        quilloncloudpublish::log_error("uploader-cli", "stopped after the first refused file: %s",
                                       account_advice(refused));
        exit_code = account_refused;
    } else if (const int signo = stop_signal()) {
        exit_code = 128 + signo;
    } else if (run.report().closed()) {
        quilloncloudpublish::log_error("uploader-cli",
                                       "stopped: cannot write to standard output: %s",
                                       run.report().why_closed().c_str());
        exit_code = some_failed;
    }
    run.report().summary(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
        exit_code);
    return exit_code;
}

}  // namespace uploader_cli
