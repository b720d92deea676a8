#include "cli_uploader.h"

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
#include "quilloncloud/progress_text.h"
#include "quilloncloud/status_codes.h"
#include "quilloncloud/transfer_rate.h"
#include "quilloncloud/upload_identity.h"
#include "quilloncloud/upload_token.h"
#include "stop_signals.h"

namespace uploader_cli {

namespace qcp = quilloncloudpublish;

namespace {

// A whole decimal number, with an optional sign and nothing else, clamped to 32 bits; fallback
// for any other text.
int whole_number(const std::string& text, int fallback) {
    // Index of the first digit: 1 after a sign, else 0. A lone sign or an empty text leaves no
    // digits, so both get the fallback on the next line.
    const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return fallback;
    long long value = 0;
    // The cap at 2^32 in each round keeps the product within 64 bits however long the text is.
    // "99999999999" stops at 4294967296, which the last line then clamps to 2147483647.
    for (size_t i = digits; i < text.size(); ++i)
        value = std::min(value * 10 + (text[i] - '0'), 1LL << 32);
    // The sign is applied after the digits, so the cap above only has to deal with positive
    // values.
    if (text[0] == '-')
        value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// The checks of the desktop's settings dialog, for the same keys given on the command line.
// Each returns why text is refused, or "" when it is taken.

bool has_space_or_control(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A URL as SCHEME://HOST[:PORT][/...]: the scheme one of schemes (or none, when plain is given,
// which stands for "http"), a host, no space.
bool url_with_host(const std::string& text, std::initializer_list<std::string_view> schemes,
                   bool plain) {
    const size_t mark = text.find("://");
    if (mark == std::string::npos && !plain)
        return false;
    const std::string scheme = mark == std::string::npos ? "http" : lower(text.substr(0, mark));
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
        return false;
    const std::string rest = mark == std::string::npos ? text : text.substr(mark + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    authority = authority.substr(authority.rfind('@') == std::string::npos
                                     ? 0
                                     : authority.rfind('@') + 1);  // user:password@
    const std::string host = authority[0] == '[' ? authority.substr(0, authority.find(']') + 1)
                                                 : authority.substr(0, authority.find(':'));
    if (host.empty() || host == "[" || has_space_or_control(text))
        return false;
    const std::string port = authority.substr(std::min(authority.size(), host.size()));
    return port.empty() || (port.size() > 1 && port[0] == ':' &&
                            port.find_first_not_of("0123456789", 1) == std::string::npos);
}

std::string endpoint_problem(const std::string& text) {
    return url_with_host(text, {"http", "https"}, false)
               ? ""
               : "--endpoint takes the upload request URL: http:// or https://, a host, no "
                 "spaces";
}

std::string proxy_problem(const std::string& text) {
    // libcurl's proxy schemes; without one it speaks HTTP to the proxy.
    return url_with_host(text, {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}, true)
               ? ""
               : "--proxy takes a URL such as http://HOST:PORT (also https, socks4, socks4a, "
                 "socks5, socks5h)";
}

std::string ca_bundle_problem(const std::string& path) {
    std::ifstream in(path);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !in)
        return "cannot read the CA file " + escape_text(path);
    // The file the engine hands to the TLS library: PEM certificates, one or more.
    std::string line;
    for (int lines = 0; lines < 100000 && std::getline(in, line); ++lines) {
        if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0)
            return "";
    }
    return "the CA file " + escape_text(path) +
           " holds no PEM certificate (-----BEGIN CERTIFICATE-----)";
}

// Files at once: beyond this the connections, not the round trips, bound the rate.
constexpr int most_transfers = 64;
// As many as the desktop's settings dialog offers.
constexpr int most_connections = 32;
// Seconds: a day is longer than any link takes to answer.
constexpr int most_connect_timeout = 86400;

// What parse_options builds: the options, and what is read once every argument is in.
struct parsed {
    // A reference to the caller's options: each store function writes straight into them, so a
    // parse that fails later leaves the earlier options set.
    options& out;
    std::string secret_file;
};

// How an option's value is read.
enum class takes {
    nothing,  // a switch: "--json=yes" is refused
    text,     // any text
    number,   // a whole number from least to most
    rate,     // bytes a second, as valid_rate reads them
    size,     // bytes from least to most, with an optional unit as for a rate
};

// One option of the command line: its names, its value, what it stores and its lines in --help.
struct option_row {
    // Compared as a whole with the argument, dashes included.
    std::string_view name;
    std::string_view short_name;  // empty: none
    takes value;
    // The inclusive range for takes::number; the other kinds leave both at 0 and read_value does
    // not look at them.
    int least;
    int most;
    // The error for a value the option does not take.
    std::string_view refused;
    // Takes the option in (number: the value of takes::number); returns an error, or "" when
    // taken.
    std::string (*store)(parsed& p, const std::string& text, int number);
    // Left in --help ("--settings FILE"); empty when a neighbour's line covers this option.
    std::string_view usage;
    // Right in --help; each line after the first starts under the first.
    std::string_view help;
};

const option_row kOptions[] = {
    {"--settings", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.settings_path = text;
         return std::string();
     },
     "--settings FILE", "read setting.ini from FILE (default:\nUPLOADER_SETTINGS)"},
    {"--access-key", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.access_key = text;
         return std::string();
     },
     "--access-key AK", "the Access Key (default: UPLOADER_ACCESS_KEY)"},
    {"--secret-key-file", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         // Only the name is kept here. The file is read after all arguments are in, so when the
         // option is repeated just the last file is opened.
         p.secret_file = text;
         return std::string();
     },
     "--secret-key-file FILE",
     "the Secret Key from the first line of FILE ('-':\n"
     "standard input; default: UPLOADER_SECRET_KEY)"},
    {"--private", "", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         // Shares one flag with --public, so the later of the two on the command line wins.
         p.out.is_public = false;
         return std::string();
     },
     "--private, --public", "upload the files as private or public (default)"},
    {"--public", "", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.is_public = true;
         return std::string();
     },
     "", ""},
    {"--file-key", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.file_key = text;
         return std::string();
     },
     "--file-key K", "the file key sent with each upload"},
    {"--callback-url", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.callback_url = text;
         return std::string();
     },
     "--callback-url U", "the URL the service calls when a file is complete"},
    {"--retries", "", takes::number, 0, 100, "--retries takes a whole number from 0 to 100",
     [](parsed& p, const std::string&, int number) {
         p.out.retries = number;
         return std::string();
     },
     "--retries N",
     "try a failed transfer again up to N times\n"
     "(default: setting.ini's retry_count, else 3;\n"
     "0 never)"},
    {"--limit-rate", "", takes::rate, 0, 0,
     "--limit-rate takes bytes a second: up to 12 digits, optionally followed by K, KB, KiB, M, "
     "MB or MiB (powers of 1024); 0 means no limit",
     [](parsed& p, const std::string& text, int) {
         p.out.limit_rate = text;
         return std::string();
     },
     "--limit-rate RATE",
     "send at most RATE bytes a second over all\n"
     "connections; K, KB, KiB mean 1024 bytes and\n"
     "M, MB, MiB 1024*1024 (5M, 5MB, '5 MiB'), 0\n"
     "no limit (default: setting.ini's\n"
     "max_upload_rate)"},
    {"--endpoint", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.setting_overrides["upload_request_url"] = text;
         return endpoint_problem(text);
     },
     "--endpoint URL", "send the upload requests to URL (setting.ini's\nupload_request_url)"},
    {"--ca-bundle", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.setting_overrides["ca_bundle"] = text;
         return ca_bundle_problem(text);
     },
     "--ca-bundle FILE", "also trust the PEM certificates in FILE\n(ca_bundle)"},
    {"--proxy", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         p.out.setting_overrides["proxy"] = text;
         return proxy_problem(text);
     },
     "--proxy URL", "send every request through the proxy at URL\n(proxy)"},
    {"--connect-timeout", "", takes::number, 1, most_connect_timeout,
     "--connect-timeout takes whole seconds from 1 to 86400",
     [](parsed& p, const std::string&, int number) {
         p.out.setting_overrides["connect_timeout"] = std::to_string(number);
         return std::string();
     },
     "--connect-timeout S", "give up a connection not made in S seconds\n(connect_timeout)"},
    {"--connections", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         const int number = whole_number(text, 0);
         if (lower(text) != qcp::connections_per_task_auto &&
             (number < qcp::min_connections_per_task || number > most_connections))
             return std::string("--connections takes a whole number from 1 to 32, or auto");
         p.out.setting_overrides["connections_per_task"] = text;
         return std::string();
     },
     "--connections N|auto",
     "N connections for each file, or as many as\nits link takes (connections_per_task)"},
    {"--block-size", "", takes::size, qcp::min_upload_block_size, qcp::max_upload_block_size,
     "--block-size takes bytes from 1024 to 4194304, optionally as K or M (KiB, MiB)",
     [](parsed& p, const std::string&, int number) {
         p.out.setting_overrides["upload_block_size"] = std::to_string(number);
         return std::string();
     },
     "--block-size SIZE", "send the files in blocks of SIZE bytes\n(upload_block_size)"},
    {"--transfers", "", takes::number, 1, most_transfers,
     "--transfers takes a whole number from 1 to 64",
     [](parsed& p, const std::string&, int number) {
         p.out.transfers = number;
         return std::string();
     },
     "--transfers N",
     "upload up to N files at once, each on its own\n"
     "connections (default 1); no bar above 1"},
    {"--files-from", "", takes::text, 0, 0, "",
     [](parsed& p, const std::string& text, int) {
         std::vector<std::string>& lists = p.out.files_from;
         // The first reader would use standard input up, so a second "-" is refused, while a named
         // list may be repeated.
         if (text == "-" && std::count(lists.begin(), lists.end(), "-") > 0)
             return std::string("standard input can be read as a list only once");
         lists.push_back(text);
         return std::string();
     },
     "--files-from LIST",
     "also upload the paths in LIST, one a line\n"
     "('-': standard input); read as the uploads go"},
    {"--null", "-0", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.null_separated = true;
         return std::string();
     },
     "-0, --null", "the lists hold NUL-terminated names (find -print0)"},
    {"--recursive", "-r", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.recursive = true;
         return std::string();
     },
     "-r, --recursive",
     "walk folders to any depth (links to folders\n"
     "are not followed); without it, only the files\n"
     "directly inside"},
    {"--json", "", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.json = true;
         return std::string();
     },
     "--json", "print one JSON object a line (see uploader-cli(1))"},
    {"--quiet", "-q", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.quiet = true;
         return std::string();
     },
     "-q, --quiet", "print only the outcome of each file"},
    {"--dry-run", "-n", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.dry_run = true;
         return std::string();
     },
     "-n, --dry-run",
     "check every file and print what would be uploaded\n"
     "(DRY-RUN <path> <size>); send nothing"},
    {"--verbose", "-v", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.verbose = true;
         return std::string();
     },
     "-v, --verbose",
     "one line on standard error per request:\n"
     "method, URL (without its query), status,\n"
     "bytes, seconds"},
    {"--progress", "", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.force_progress = true;
         return std::string();
     },
     "--progress",
     "show the progress bar on standard error even\n"
     "when it is not a terminal"},
    {"--help", "-h", takes::nothing, 0, 0, "",
     [](parsed&, const std::string&, int) { return std::string("help"); }, "-h, --help",
     "print this summary (or the version) and exit"},
    {"--version", "", takes::nothing, 0, 0, "",
     [](parsed&, const std::string&, int) { return std::string("version"); }, "", ""},
};

// The rows as the command-line parser reads them, in the same order.
const std::vector<qcp_command_line::option_entry>& option_table() {
    static const std::vector<qcp_command_line::option_entry> entries = [] {
        std::vector<qcp_command_line::option_entry> made;
        for (const option_row& row : kOptions) {
            qcp_command_line::option_entry entry;
            entry.name = row.name.substr(2);
            entry.short_name = row.short_name.empty() ? '\0' : row.short_name[1];
            entry.takes_value = row.value != takes::nothing;
            // "--settings FILE": the word after the last space names the value.
            if (entry.takes_value)
                entry.value_name = row.usage.substr(row.usage.rfind(' ') + 1);
            entry.help = row.usage.empty() ? std::string_view() : row.help;
            made.push_back(entry);
        }
        return made;
    }();
    return entries;
}

// Reads text as row takes it into number; false when it does not.
bool read_value(const option_row& row, const std::string& text, int& number) {
    switch (row.value) {
        case takes::nothing:
        case takes::text:
            return true;
        case takes::number:
            number = whole_number(text, row.least - 1);
            return number >= row.least && number <= row.most;
        case takes::rate:
            return valid_rate(text);
        case takes::size: {
            const std::optional<int64_t> bytes =
                valid_rate(text) ? qcp::parse_upload_rate(text) : std::nullopt;
            number = bytes && *bytes >= row.least && *bytes <= row.most ? static_cast<int>(*bytes)
                                                                        : row.least - 1;
            return number >= row.least;
        }
    }
    return false;
}

}  // namespace

std::string usage_text() {
    return "usage: uploader-cli [OPTION]... PATH...\n"
           "       uploader-cli [OPTION]... --files-from LIST [PATH]...\n"
           "Uploads the files, and the files inside each folder, one after another (with\n"
           "--transfers, several at once).\n" +
           qcp_command_line::option_help(option_table()) +
           "A file named twice (or through a link) is uploaded once.\n"
           "Prints one line per file: OK <path> <url>, FAILED <path> <code> <message>, or\n"
           "STOPPED <path> when a signal stopped it (the next run resumes it).\n"
           "The first SIGINT or SIGTERM stops the current file and ends the run; a second\n"
           "SIGINT ends it at once.\n"
           "A refused account (wrong keys, a wrong clock) stops the run after one file.\n"
           "Exit status: 0 all uploaded, 1 some failed, 2 usage error, 3 the service refused\n"
           "the account, 130 or 143 stopped by SIGINT or SIGTERM.\n";
}

bool valid_rate(const std::string& text) {
    // The engine's own reading, so that the option takes what setting.ini takes; only spaces
    // around the value, which the file's reader trims, are refused here.
    return !text.empty() && text.front() != ' ' && text.back() != ' ' &&
           qcp::parse_upload_rate(text).has_value();
}

bool parse_options(int argc, char** argv, options& out, std::string& error) {
    parsed p{out, {}};
    if (const char* ak = std::getenv("UPLOADER_ACCESS_KEY"))
        out.access_key = ak;
    if (const char* sk = std::getenv("UPLOADER_SECRET_KEY"))
        out.secret_key = sk;
    const qcp_command_line::parsed_line line =
        qcp_command_line::parse(std::vector<std::string>(argv, argv + argc), option_table());
    if (!line.error.empty()) {
        error = line.error;
        return false;
    }
    for (const qcp_command_line::given_option& given : line.options) {
        const option_row& row = kOptions[given.entry - option_table().data()];
        int number = 0;
        if (!read_value(row, given.value, number)) {
            error = row.refused;
            return false;
        }
        error = row.store(p, given.value, number);
        if (!error.empty())
            return false;
    }
    out.paths = line.operands;
    if (p.secret_file == "-" && std::count(out.files_from.begin(), out.files_from.end(), "-") > 0) {
        error = "--secret-key-file - and --files-from - cannot both read standard input";
        return false;
    }
    if (!p.secret_file.empty()) {
        std::ifstream file;
        if (p.secret_file != "-")
            file.open(p.secret_file);
        std::istream& in = p.secret_file == "-" ? std::cin : file;
        std::string line;
        if (!in || !std::getline(in, line)) {
            error = "cannot read the secret key file " + escape_text(p.secret_file);
            return false;
        }
        out.secret_key = trimmed(line);
        // As ssh does with a private key: whoever else can read the file has the key too.
        struct stat info {};
        if (p.secret_file != "-" && ::stat(p.secret_file.c_str(), &info) == 0 &&
            (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            out.warnings.push_back("warning: the secret key file " + escape_text(p.secret_file) +
                                   " can be read by others (mode " + mode +
                                   "); make it private with chmod 600");
        }
    }
    if (out.paths.empty() && out.files_from.empty()) {
        error = "no files given";
        return false;
    }
    if (out.null_separated && out.files_from.empty()) {
        error = "--null applies to --files-from lists, and none is given";
        return false;
    }
    if (out.access_key.empty()) {
        error = "no Access Key (use --access-key or UPLOADER_ACCESS_KEY)";
        return false;
    }
    if (out.secret_key.empty()) {
        error = "no Secret Key (use UPLOADER_SECRET_KEY or --secret-key-file)";
        return false;
    }
    if (out.settings_path.empty()) {
        if (const char* named = std::getenv("UPLOADER_SETTINGS"); named && *named)
            out.settings_path = named;
    }
    if (!out.settings_path.empty()) {
        // A run toward the built-in endpoint because a name was mistyped would upload the files
        // somewhere the user never meant.
        struct stat info {};
        std::string why;
        if (::stat(out.settings_path.c_str(), &info) != 0)
            why = std::strerror(errno);
        else if (!S_ISREG(info.st_mode))
            why = "not a regular file";
        else if (errno = 0; !std::ifstream(out.settings_path))
            why = std::strerror(errno != 0 ? errno : EACCES);
        if (!why.empty()) {
            error = "cannot read the settings file " + escape_text(out.settings_path) + ": " + why;
            return false;
        }
    }
    return true;
}

// Cuts spaces and control characters from both ends and leaves those in the middle alone. A text
// of nothing else gives an empty string, as first then meets last.
std::string trimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    // Without the cast, a signed char would make the bytes of a UTF-8 name negative, and they
    // would be cut as if they were control characters.
    while (first < last && static_cast<unsigned char>(text[first]) <= 0x20)
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20)
        --last;
    return text.substr(first, last - first);
}

// Makes any text fit on one line of output. The backslash is escaped as well, so a real newline,
// written as \x0a, cannot be confused with a name that contains those four characters. Bytes from
// 0x80 up pass through, which keeps UTF-8 readable.
std::string escape_text(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            static const char hex[] = "0123456789abcdef";
            escaped += "\\x";
            // The high half of the byte first, then the low half: a tab, 9, gives "0" and "9".
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0F];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

namespace {

// A wait before an automatic retry, as the engine announced it.
struct retry_wait {
    int32_t attempt = 0;
    int32_t max_attempts = 0;
    int64_t wait_ms = 0;
    int32_t status = 0;
    std::string reason;
};

// What the engine's callbacks hand over from the network thread.
struct upload_state {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t done = 0;
    uint64_t total = 0;
    // The first count reported: what the service held when the file started, plus what moved
    // before the first report.
    std::optional<uint64_t> first_done;
    // Goes from false to true once; each file gets a fresh upload_state, so it is not reset.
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

// Does not wake the waiting thread: that one looks every 100 ms anyway, and frequent reports would
// otherwise wake it for each count.
void on_progress(int32_t, uint64_t done, uint64_t total, void* user) {
    auto* state = static_cast<upload_state*>(user);
    std::lock_guard<std::mutex> guard(state->lock);
    // Set once per file and kept through retries, since wait_for_outcome measures the bytes sent
    // from it.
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
    // Stored as a point in time, so the countdown needs no further callback; once it has passed,
    // the waiting text disappears by itself.
    state->retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // The detail callback came just before with this retry's reason.
    state->new_retries.push_back({attempt, max_attempts, wait_ms, status, state->reason});
    // The reason now belongs to the queued retry. Left here, it would also turn up as the reason
    // of a later outcome that brought none.
    state->reason.clear();
    state->changed.notify_all();
}

void on_detail(int32_t, int32_t, const char* reason, void* user) {
    auto* state = static_cast<upload_state*>(user);
    std::lock_guard<std::mutex> guard(state->lock);
    // Copied under the lock and left for on_retry, which moves it into its queue, or for the
    // outcome of the file.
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

// Divides by 1024 until the number is below that or TiB is reached: 1536 gives "1.5 KiB", 512
// gives "512 B". Plain bytes are shown without decimals.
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

// How one file ended.
struct file_outcome {
    enum kind { ok, failed, stopped, dry_run };
    kind how = failed;
    int32_t status = 0;
    std::string url;
    std::string reason;
    uint64_t sent = 0;
    double seconds = 0;
    uint64_t size = 0;  // of the file, for a dry run's line
};

// The --verbose lines of the requests that ended, handed from the network thread to the main
// thread, which prints them between two drawings of the bar.
struct request_lines {
    std::mutex lock;
    std::vector<std::string> lines;
};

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

// Writes what the run has to say to standard output, as text lines or JSON lines, and notices
// when nobody reads it any more.
class reporter {
  public:
    reporter(FILE* out, bool json, bool quiet) : _out(out), _json(json), _quiet(quiet) {}

    void started(const std::string& path, std::optional<uint64_t> size) {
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

    void progress(const std::string& path, uint64_t done, uint64_t total,
                  const qcp::transfer_rate& rate) {
        const std::lock_guard<std::mutex> guard(_lock);
        if (!_json || _quiet)
            return;
        json_line line("progress");
        line.path("path", path).unsigned_number("done", done).unsigned_number("total", total);
        line.unsigned_number("rate", static_cast<uint64_t>(rate.bytes_per_second() + 0.5));
        if (const std::optional<int64_t> left = rate.seconds_left(total))
            line.number("eta", *left);
        else
            line.null("eta");
        write(line.finish());
    }

    void retrying(const std::string& path, const retry_wait& wait) {
        const std::lock_guard<std::mutex> guard(_lock);
        if (!_json || _quiet)
            return;
        json_line line("retry");
        line.path("path", path).number("attempt", wait.attempt).number("max", wait.max_attempts);
        line.decimal("delay", static_cast<double>(wait.wait_ms) / 1000.0);
        line.number("status", wait.status).text("reason", wait.reason);
        write(line.finish());
    }

    void skipped(const std::string& path) {
        const std::lock_guard<std::mutex> guard(_lock);
        ++_skipped;
        if (!_json || _quiet)
            return;
        write(json_line("skip").path("path", path).text("reason", "named before").finish());
    }

    void finished(const std::string& path, const file_outcome& outcome) {
        const std::lock_guard<std::mutex> guard(_lock);
        ++_count[outcome.how];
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
                    std::fprintf(stderr, "uploader-cli: %s: %s\n", shown.c_str(),
                                 escape_text(outcome.reason).c_str());
                }
                break;
        }
    }

    // With --json, the last line of the run: what became of its files, and how long it took.
    void summary(double seconds, int exit_code) {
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

    // A write failed (EPIPE: the reader is gone; a full disk) or the reader of a pipe has gone
    // away.
    bool closed() {
        const std::lock_guard<std::mutex> guard(_lock);
        if (!_closed && output_reader_gone(::fileno(_out)))
            _closed = true;
        return _closed;
    }

    // Why the output ended, for the message on standard error.
    std::string why_closed() {
        const std::lock_guard<std::mutex> guard(_lock);
        return _write_error != 0 && _write_error != EPIPE ? std::strerror(_write_error)
                                                          : "its reader went away";
    }

  private:
    void write(const std::string& line) {
        if (_closed)
            return;
        // Flushing after each line lets a reader follow the run live and brings a write error to
        // light now, not at exit, when no upload could be stopped for it.
        if (std::fwrite(line.data(), 1, line.size(), _out) != line.size() ||
            std::fflush(_out) != 0) {
            // Saved at once, because later library calls may change errno.
            _write_error = errno;
            _closed = true;
        }
    }

    FILE* _out;
    bool _json;
    bool _quiet;
    bool _closed = false;
    int _write_error = 0;
    // Several files may end at once (--transfers): one line and one count at a time.
    std::mutex _lock;
    // Files by outcome, files named again, and the bytes the run moved, for the summary.
    uint64_t _count[4] = {};
    uint64_t _skipped = 0;
    uint64_t _sent = 0;
};

class upload_run {
  public:
    upload_run(const options& opts, FILE* out, FILE* progress_out)
        : _opts(opts), _progress_out(progress_out), _report(out, opts.json, opts.quiet) {
        char cwd[4096];
        // If the folder cannot be determined, _cwd stays empty and absolute_path returns relative
        // paths unchanged.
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
        // The test for a final slash matters in the root folder, where "a" has to become "/a" and
        // not "//a".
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
        std::fprintf(stderr, "uploader-cli: uploads begun are not remembered: %s\n",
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
        std::fprintf(stderr, "uploader-cli: %s: %s\n",
                     escape_text(qcp::settings_file_path()).c_str(), escape_text(problem).c_str());
    }
    if (opts.verbose)
        qcp::set_request_observer(&on_request, &traced_requests());
    if (!opts.dry_run) {
        // The engine's threads start here and keep the block: the signals reach this thread.
        const stop_signals_blocked blocked;
        std::string failure;
        if (!qcp::init_engine(&failure)) {
            std::fprintf(stderr, "uploader-cli: %s\n", failure.c_str());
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
        std::fprintf(stderr, "uploader-cli: stopped after the first refused file: %s\n",
                     account_advice(refused));
        exit_code = account_refused;
    } else if (const int signo = stop_signal()) {
        exit_code = 128 + signo;
    } else if (run.report().closed()) {
        std::fprintf(stderr, "uploader-cli: stopped: cannot write to standard output: %s\n",
                     run.report().why_closed().c_str());
        exit_code = some_failed;
    }
    run.report().summary(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
        exit_code);
    return exit_code;
}

}  // namespace uploader_cli
