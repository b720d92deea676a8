// The --verbose trace: a line on standard error for each request of the engine that ended,
// handed from the network thread to the main thread, which prints them between two drawings of
// the progress bar. Never a header or a body, and a URL without its credentials and query.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "quilloncloud/engine.h"

namespace uploader_cli {

// The --verbose lines of the requests that ended, handed from the network thread to the main
// thread, which prints them between two drawings of the bar.
struct request_lines {
    std::mutex lock;
    std::vector<std::string> lines;
};

// The observer for set_request_observer, with traced_requests() as its user_data: keeps the
// line of each request that ended. Network thread.
void on_request(const quilloncloudpublish::request_record& record, void* user);

// The lines kept and not yet printed.
request_lines& traced_requests();

// Prints the trace lines that came so far to standard error; over the bar, when one is drawn on
// progress_out, whose next drawing brings it back under them.
void print_traced_requests(FILE* progress_out);

}  // namespace uploader_cli
