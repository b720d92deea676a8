#include "request_trace.h"

#include <algorithm>

#include "progress_line.h"

namespace uploader_cli {

namespace qcp = quilloncloudpublish;

namespace {

// A URL as a trace shows it: without the user and password before its host, and without its
// query and fragment, where a service may put a signature or a session's secret.
std::string shown_url(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const size_t host = shown.find("://") == std::string::npos ? 0 : shown.find("://") + 3;
    const size_t at = shown.find('@', host);
    if (at != std::string::npos && at < shown.find('/', host))
        shown.erase(host, at + 1 - host);
    if (shown.size() < url.size())
        shown += "?...";
    return display_text(shown);
}

}  // namespace

void on_request(const qcp::request_record& record, void* user) {
    auto* traced = static_cast<request_lines*>(user);
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, ", sent %llu B, received %llu B, %.3f s",
                  static_cast<unsigned long long>(record.bytes_sent),
                  static_cast<unsigned long long>(record.bytes_received), record.seconds);
    std::string line = std::string("uploader-cli: ") + record.method + " " +
                       shown_url(record.url ? record.url : "") + " ";
    line += record.http_status != 0
                ? std::to_string(record.http_status)
                : "failed (" + display_text(record.error ? record.error : "") + ")";
    line += numbers;
    std::lock_guard<std::mutex> guard(traced->lock);
    traced->lines.push_back(std::move(line));
}

request_lines& traced_requests() {
    // Never destroyed: the network thread may still report while the process exits.
    static auto* const lines = new request_lines;
    return *lines;
}

// Prints the trace lines that came so far to standard error; over the bar, when one is drawn on
// progress_out, whose next drawing brings it back under them.
void print_traced_requests(FILE* progress_out) {
    std::vector<std::string> lines;
    {
        request_lines& traced = traced_requests();
        std::lock_guard<std::mutex> guard(traced.lock);
        lines.swap(traced.lines);
    }
    for (const std::string& line : lines) {
        std::string shown = line;
        if (progress_out) {
            const size_t usable = terminal_columns(progress_out) - 1;
            shown = "\r" + shown + std::string(usable - std::min(usable, display_width(line)), ' ');
        }
        std::fprintf(stderr, "%s\n", shown.c_str());
    }
}

}  // namespace uploader_cli
