/*
 * Turns the events of a run into single lines on one stream, as JSON objects or plain text, and
 * keeps the counts that the closing summary prints. Each public method holds the one lock for its
 * whole body, so lines and counts from files running side by side cannot mix. Lines go out through
 * write, which gives up on the stream for good at the first failure. In text mode only finished
 * prints; quiet drops the start, progress, retry and skip lines but keeps results and the summary.
 */
#include "run_report.h"

#include <cerrno>
#include <cstring>

#include "json_line.h"
#include "output_text.h"
#include "quilloncloud/error_log.h"
#include "quilloncloud/status_codes.h"
#include "stop_signals.h"

namespace uploader_cli {

namespace qcp = quilloncloudpublish;

void reporter::started(const std::string& path, std::optional<uint64_t> size) {
    const std::lock_guard<std::mutex> guard(_lock);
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

void reporter::progress(const std::string& path, uint64_t done, uint64_t total,
                        const qcp::transfer_rate& rate) {
    const std::lock_guard<std::mutex> guard(_lock);
    if (!_json || _quiet)
        return;
    json_line line("progress");
    line.path("path", path).unsigned_number("done", done).unsigned_number("total", total);
    // Adding 0.5 before the cast, which truncates, rounds to the nearest whole byte: 1536.7
    // becomes 1537.
    line.unsigned_number("rate", static_cast<uint64_t>(rate.bytes_per_second() + 0.5));
    if (const std::optional<int64_t> left = rate.seconds_left(total))
        line.number("eta", *left);
    else
        line.null("eta");
    write(line.finish());
}

void reporter::retrying(const std::string& path, const retry_wait& wait) {
    const std::lock_guard<std::mutex> guard(_lock);
    if (!_json || _quiet)
        return;
    json_line line("retry");
    line.path("path", path).number("attempt", wait.attempt).number("max", wait.max_attempts);
    // Divided as a double to keep the fraction: 2500 ms is written as 2.5 seconds.
    line.decimal("delay", static_cast<double>(wait.wait_ms) / 1000.0);
    line.number("status", wait.status).text("reason", wait.reason);
    write(line.finish());
}

void reporter::skipped(const std::string& path) {
    const std::lock_guard<std::mutex> guard(_lock);
    // Counted before the mode check, so the summary's number holds under quiet too.
    ++_skipped;
    if (!_json || _quiet)
        return;
    write(json_line("skip").path("path", path).text("reason", "named before").finish());
}

void reporter::finished(const std::string& path, const file_outcome& outcome) {
    const std::lock_guard<std::mutex> guard(_lock);
    // The outcome's enum value indexes both _count and kinds below, so a new kind needs a place in
    // each, in the enum's order.
    ++_count[outcome.how];
    // Failed and stopped files add what they moved as well.
    _sent += outcome.sent;
    if (_json) {
        static const char* const kinds[] = {"ok", "failed", "stopped", "dry-run"};
        json_line line("result");
        line.path("path", path).text("outcome", kinds[outcome.how]);
        if (outcome.how == file_outcome::stopped) {
            line.null("status").text("message", "stopped by a signal");
        } else if (outcome.how == file_outcome::dry_run) {
            line.null("status").text("message", "not sent: a dry run");
        } else {
            line.number("status", outcome.status);
            line.text("message", qcp::status_message(outcome.status));
        }
        line.text("url", outcome.url);
        // A stopped file may still carry the reason of an earlier retry, which did not end it, so
        // only a failure shows one.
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
        case file_outcome::dry_run:
            write("DRY-RUN " + shown + " " + std::to_string(outcome.size) + "\n");
            break;
        case file_outcome::failed:
            write("FAILED " + shown + " " + std::to_string(outcome.status) + " " +
                  qcp::status_message(outcome.status) + "\n");
            // The standard output keeps its one-line form; the why goes to the error output.
            if (!outcome.reason.empty()) {
                quilloncloudpublish::log_error("uploader-cli", "%s: %s", shown.c_str(),
                                               escape_text(outcome.reason).c_str());
            }
            break;
    }
}

// Reads the totals that finished and skipped build up, so it must come after the last file has
// ended.
void reporter::summary(double seconds, int exit_code) {
    const std::lock_guard<std::mutex> guard(_lock);
    if (!_json)
        return;
    json_line line("summary");
    line.unsigned_number("ok", _count[file_outcome::ok]);
    line.unsigned_number("failed", _count[file_outcome::failed]);
    line.unsigned_number("stopped", _count[file_outcome::stopped]);
    line.unsigned_number("skipped", _skipped);
    line.unsigned_number("dry_run", _count[file_outcome::dry_run]);
    line.unsigned_number("sent", _sent).decimal("seconds", seconds);
    line.number("exit", exit_code);
    write(line.finish());
}

bool reporter::closed() {
    const std::lock_guard<std::mutex> guard(_lock);
    // Once closed, the stream stays closed and its reader is not checked again.
    if (!_closed && output_reader_gone(::fileno(_out)))
        _closed = true;
    return _closed;
}

std::string reporter::why_closed() {
    const std::lock_guard<std::mutex> guard(_lock);
    // The error is still 0 when closed noticed the missing reader before any write failed; EPIPE
    // means the same thing. Other errors, such as a full disk, are named by the system's text.
    return _write_error != 0 && _write_error != EPIPE ? std::strerror(_write_error)
                                                      : "its reader went away";
}

// The caller must hold _lock; taking it here again would deadlock, since std::mutex is not
// recursive.
void reporter::write(const std::string& line) {
    if (_closed)
        return;
    // Flushing each line lets a reader on a pipe see it at once and makes a failure show up here,
    // not at some later line.
    if (std::fwrite(line.data(), 1, line.size(), _out) != line.size() || std::fflush(_out) != 0) {
        _write_error = errno;
        _closed = true;
    }
}

}  // namespace uploader_cli
