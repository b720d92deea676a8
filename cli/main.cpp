#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "progress_line.h"
#include "quilloncloud/error_log.h"
#include "run_uploads.h"
#include "stop_signals.h"

#ifndef QCP_VERSION
// Has to be a string literal, since it is joined to its neighbours below.
#define QCP_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    uploader_cli::options opts;
    std::string error;
    if (!uploader_cli::parse_options(argc, argv, opts, error)) {
        if (error == "help" || error == "version") {
            std::fputs(error == "help" ? uploader_cli::usage_text().c_str()
                                       : "uploader-cli " QCP_VERSION "\n",
                       stdout);
            return uploader_cli::all_succeeded;
        }
        std::fputs(qcp_command_line::usage_error("uploader-cli", error).c_str(), stderr);
        return uploader_cli::usage_error;
    }
    for (const std::string& warning : opts.warnings)
        quilloncloudpublish::log_error("uploader-cli", "%s", warning.c_str());
    // Before the engine starts its threads, so that they inherit what the handlers need.
    uploader_cli::install_stop_signals();
    // The bar only where someone watches, unless asked for; never in a quiet run.
    // One row cannot stand for several files at once.
    const bool bar =
        !opts.quiet && opts.transfers <= 1 && (opts.force_progress || isatty(STDERR_FILENO));
    if (bar)
        uploader_cli::watch_terminal_width();
    FILE* progress = bar ? stderr : nullptr;
    return uploader_cli::run_uploads(opts, stdout, progress);
}
