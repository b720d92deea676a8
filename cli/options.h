// uploader-cli's command line: the options, their table, and how they are read and checked.
#pragma once

#include <map>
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
    // max_upload_rate as given ("4M"), checked; empty: setting.ini's.
    std::string limit_rate;
    std::vector<std::string> paths;
    // --files-from lists, in order; "-" is standard input.
    std::vector<std::string> files_from;
    bool null_separated = false;
    bool recursive = false;
    // One JSON object a line on standard output instead of the OK/FAILED lines.
    bool json = false;
    // Only the outcome of each file: no progress bar, and with --json no other events.
    bool quiet = false;
    // The progress bar on standard error even when it is not a terminal.
    bool force_progress = false;
    // Walk and check every path, print what would be uploaded, send nothing.
    bool dry_run = false;
    // One line on standard error per request and answer.
    bool verbose = false;
    // Files uploaded at once; their outcomes come in the order they end.
    int transfers = 1;
    // setting.ini keys given on the command line (--endpoint, --proxy, ...), checked; they win
    // over the file's for this run.
    std::map<std::string, std::string> setting_overrides;
    // What the user should hear about before the run (a secret key file others can read).
    std::vector<std::string> warnings;
};

// Reads the arguments and the environment (UPLOADER_ACCESS_KEY, UPLOADER_SECRET_KEY,
// UPLOADER_SETTINGS; the secret key from standard input for "--secret-key-file -"). On a usage
// error returns false and puts the reason in error ("help" for --help).
bool parse_options(int argc, char** argv, options& out, std::string& error);

// The --help text, from the option table.
std::string usage_text();

// Whether text is a rate --limit-rate takes: 1 to 12 digits and an optional unit, as
// qcp::parse_upload_rate reads it (K, KB, KiB, M, MB, MiB: powers of 1024).
bool valid_rate(const std::string& text);

}  // namespace uploader_cli
