// The command-line uploader's run: the engine and the upload token from a terminal or a script.
#pragma once

#include <cstdio>

#include "options.h"
#include "output_text.h"

namespace uploader_cli {

// Exit codes of the program. A run stopped by SIGINT or SIGTERM exits 128 + the signal.
// account_refused: the service refused what holds for every file (the keys, the clock, the
// account), so the run stopped after the first file.
enum exit_code { all_succeeded = 0, some_failed = 1, usage_error = 2, account_refused = 3 };

// Uploads the files one after another and prints their outcomes to out: one line per file,
// "OK <path> <url>", "FAILED <path> <code> <message>" or "STOPPED <path>", or with --json the
// events of each file. The progress bar goes to progress_out when it is not null. Stops after the
// current file when stop_signals.h reports a signal or out's reader goes away. Returns the exit
// code.
int run_uploads(const options& opts, FILE* out, FILE* progress_out);

}  // namespace uploader_cli
