#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli_uploader.h"
#include "progress_line.h"
#include "stop_signals.h"

#ifndef QCP_VERSION
#define QCP_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("uploader-cli " QCP_VERSION "\n", stdout);
            return uploader_cli::all_succeeded;
        }
    }
    uploader_cli::options opts;
    std::string error;
    if (!uploader_cli::parse_options(argc, argv, opts, error)) {
        if (error == "help") {
            std::fputs(uploader_cli::usage_text().c_str(), stdout);
            return uploader_cli::all_succeeded;
        }
        std::fprintf(stderr, "uploader-cli: %s\nTry 'uploader-cli --help'.\n", error.c_str());
        return uploader_cli::usage_error;
    }
    for (const std::string& warning : opts.warnings)
        std::fprintf(stderr, "uploader-cli: %s\n", warning.c_str());
    // Before the engine starts its threads, so that they inherit what the handlers need.
    uploader_cli::install_stop_signals();
    // The bar only where someone watches, unless asked for; never in a quiet run.
    const bool bar = !opts.quiet && (opts.force_progress || isatty(STDERR_FILENO));
    if (bar)
        uploader_cli::watch_terminal_width();
    FILE* progress = bar ? stderr : nullptr;
    return uploader_cli::run_uploads(opts, stdout, progress);
}
