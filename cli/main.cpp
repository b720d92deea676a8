/*
 * Answers --version and --help on standard output, turns a usage error into exit code 2 with the
 * reason on standard error, and otherwise hands the parsed options to run_uploads, whose result
 * becomes the exit code.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli_uploader.h"
#include "stop_signals.h"

#ifndef QCP_VERSION
// Has to be a string literal, since it is joined to its neighbours below.
#define QCP_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    // The scan ends at "--", so a --version after it is not taken as the option.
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
        std::fprintf(stderr, "uploader-cli: %s\n%s", error.c_str(),
                     uploader_cli::usage_text().c_str());
        return uploader_cli::usage_error;
    }
    // Before the engine starts its threads, so that they inherit what the handlers need.
    uploader_cli::install_stop_signals();
    // The bar only where someone watches, unless asked for.
    const bool bar = opts.force_progress || (!opts.quiet && isatty(STDERR_FILENO));
    FILE* progress = bar ? stderr : nullptr;
    return uploader_cli::run_uploads(opts, stdout, progress);
}
