// The command-line uploader: the engine and the upload token from a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace uploader_cli {

struct options {
    std::string settings_path;
    std::string access_key;
    std::string secret_key;
    std::string file_key;
    std::string callback_url;
    bool is_public = true;
    int retries = -1;  // -1: setting.ini's retry_count
    std::vector<std::string> paths;
};

// Exit codes of the program.
enum exit_code { all_succeeded = 0, some_failed = 1, usage_error = 2 };

// Reads the arguments and the environment (UPLOADER_ACCESS_KEY, UPLOADER_SECRET_KEY). On a usage
// error returns false and puts the reason in error.
bool parse_options(int argc, char** argv, options& out, std::string& error);

// The files to upload: each file path as given, and the regular files directly inside each
// folder, sorted by name. Paths that are neither stay in the list (they fail as missing files).
std::vector<std::string> expand_paths(const std::vector<std::string>& paths);

// Uploads the files one after another and prints one line per file to out:
// "OK <path> <url>" or "FAILED <path> <code> <message>". Progress goes to progress_out when it
// is not null (a terminal). Returns the exit code.
int run_uploads(const options& opts, FILE* out, FILE* progress_out);

std::string usage_text();

// Text as it may stand in one output line: control bytes and the backslash become "\xNN", so a
// file name or a service's answer can neither break the line nor drive the terminal.
std::string escape_text(const std::string& text);

}  // namespace uploader_cli
