/*
 * Turns the command line and the environment into an options value, driven by one table, kOptions,
 * whose rows hold an option's names, kind of value, bounds, store function and help.
 * option_table() restates the rows for the command-line parser, and parse_options maps each option
 * given back to its row by position, checks the value with read_value and lets the row's store
 * function write it. Environment keys go in first so that options override them, and checks that
 * depend on several options wait until the loop is done. The error string also carries the words
 * "help" and "version", which main.cpp answers with text on standard output and exit code 0. The
 * same table supplies the option part of usage_text().
 */
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>

#include "command_line.h"
#include "output_text.h"
#include "quilloncloud/engine_settings.h"
#include "quilloncloud/value_text.h"

namespace uploader_cli {

namespace qcp = quilloncloudpublish;

namespace {

// The checks of the desktop's settings dialog, for the same keys given on the command line.
// Each returns why text is refused, or "" when it is taken.

bool has_space_or_control(const std::string& text) {
    // The cast keeps bytes of 0x80 and above, as in UTF-8 names, out of the control range: where
    // plain char is signed they are negative and would compare as below 0x20.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

std::string lower(std::string text) {
    // std::tolower is defined for unsigned char values and EOF, so a negative char has to be cast
    // first.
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
    // Cut at the path, query or fragment before looking for '@' or ':', which may also occur in
    // those parts. With none of them find_first_of gives npos and substr keeps everything.
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the credentials, so a password that itself contains '@' does not leak into
    // the host.
    authority = authority.substr(authority.rfind('@') == std::string::npos
                                     ? 0
                                     : authority.rfind('@') + 1);  // user:password@
    // A bracketed IPv6 address has colons of its own, so it ends at ']' and not at the first ':'.
    // Without a ']' npos + 1 wraps to 0 and the host comes out empty, which is refused below.
    // Indexing an empty authority reads the terminating NUL, so it takes the second branch and is
    // refused as well.
    const std::string host = authority[0] == '[' ? authority.substr(0, authority.find(']') + 1)
                                                 : authority.substr(0, authority.find(':'));
    if (host.empty() || host == "[" || has_space_or_control(text))
        return false;
    // What follows the host, colon included: ":8080" for "host:8080", empty when no port is given.
    // A lone ":" fails the size test, and text right after a bracket, as in "[::1]x", fails the
    // colon test.
    const std::string port = authority.substr(std::min(authority.size(), host.size()));
    return port.empty() || (port.size() > 1 && port[0] == ':' &&
                            port.find_first_not_of("0123456789", 1) == std::string::npos);
}

// The scheme is required here (plain is false), so a bare "host/path" is refused.
std::string endpoint_problem(const std::string& text) {
    return url_with_host(text, {"http", "https"}, false)
               ? ""
               : "--endpoint takes the upload request URL: http:// or https://, a host, no "
                 "spaces";
}

// A bare "proxy:3128" passes because plain is true: it is read as scheme "http", host "proxy" and
// port ":3128".
std::string proxy_problem(const std::string& text) {
    // libcurl's proxy schemes; without one it speaks HTTP to the proxy.
    return url_with_host(text, {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}, true)
               ? ""
               : "--proxy takes a URL such as http://HOST:PORT (also https, socks4, socks4a, "
                 "socks5, socks5h)";
}

std::string ca_bundle_problem(const std::string& path) {
    // Only a regular file is opened: opening a FIFO would wait for a writer that never comes.
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return "cannot read the CA file " + escape_text(path);
    std::ifstream in(path);
    if (!in)
        return "cannot read the CA file " + escape_text(path);
    // The file the engine hands to the TLS library: PEM certificates, one or more.
    std::string line;
    // The line limit ends the search in a long file that holds no certificate. Text ahead of the
    // first certificate is allowed as long as the marker comes within the limit.
    for (int lines = 0; lines < 100000 && std::getline(in, line); ++lines) {
        // rfind with position 0 can match only at the start of the line, which makes this a prefix
        // test.
        if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0)
            return "";
    }
    return "the CA file " + escape_text(path) +
           " holds no PEM certificate (-----BEGIN CERTIFICATE-----)";
}

// Files at once: beyond this the connections, not the round trips, bound the rate.
constexpr int most_transfers = 64;
// The engine's bound, which the desktop's settings dialog offers too.
constexpr int most_connections = qcp::max_connections_per_task;
// Seconds: a day is longer than any link takes to answer.
constexpr int most_connect_timeout = 86400;

// What parse_options builds: the options, and what is read once every argument is in.
struct parsed {
    // The caller's object, written to directly: when parse_options returns false it may already
    // hold some of the values and must not be used.
    options& out;
    // Only the name is kept while options are read. The file is opened after the loop, so the last
    // --secret-key-file wins and a clash over standard input is found before anything is read from
    // it.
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
    // Spelled with its dashes, which option_table() strips by position: a name must start with
    // "--" and a short name must be '-' and one character.
    std::string_view name;
    std::string_view short_name;  // empty: none
    takes value;
    // The bounds, both inclusive, count for takes::number and takes::size; the other kinds leave
    // them at 0. read_value uses least - 1 as its mark for a refused value.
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

// A new option needs a row here and, if it stores something new, a field in options. The lambdas
// capture nothing, which lets them convert to the plain function pointer in store. Rows run in the
// order the options were given, so for those that assign, the last one wins. Limits that appear in
// the refusal and help texts are written out by hand and must follow the constants.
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
         p.secret_file = text;
         return std::string();
     },
     "--secret-key-file FILE",
     "the Secret Key from the first line of FILE ('-':\n"
     "standard input; default: UPLOADER_SECRET_KEY)"},
    {"--private", "", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         p.out.is_public = false;
         return std::string();
     },
     "--private, --public", "upload the files as private or public (default)"},
    {"--public", "", takes::nothing, 0, 0, "",
     [](parsed& p, const std::string&, int) {
         // Writes the same field as --private, so whichever of the two comes later decides.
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
         // Kept as typed: read_value has already checked it through valid_rate, and the number is
         // not needed here.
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
         // setting_overrides is keyed by setting.ini's names and holds text, as that file does.
         // The value is stored before it is checked; a non-empty answer makes parse_options return
         // false, so a refused one goes no further.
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
         // Declared as takes::text because "auto" is allowed beside numbers, so the range check
         // has to happen here. "auto" is compared without regard to case, while the text is stored
         // as typed.
         const int number = qcp::to_int(text, 0);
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
         // Stored as plain bytes whatever unit was typed: "64K" becomes "65536".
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
         // The lists add up over repeated options instead of replacing one another. The count is
         // taken before the push, so the first "-" finds none and is kept, and a second one is
         // refused.
         std::vector<std::string>& lists = p.out.files_from;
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
         // Whether there is a list for this to apply to is checked after the loop, so --null may
         // come before --files-from.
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
         // Replaces only the terminal test in main.cpp: --quiet or more than one transfer still
         // turns the bar off.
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
    // Built on the first call and then kept, since parse_options finds an option's index by
    // subtracting data() from a pointer to its entry. Every call must therefore return the same
    // storage.
    static const std::vector<qcp_command_line::option_entry> entries = [] {
        std::vector<qcp_command_line::option_entry> made;
        for (const option_row& row : kOptions) {
            qcp_command_line::option_entry entry;
            // "--json" becomes "json", and below it "-q" becomes 'q', with '\0' standing for no
            // short name.
            entry.name = row.name.substr(2);
            entry.short_name = row.short_name.empty() ? '\0' : row.short_name[1];
            entry.takes_value = row.value != takes::nothing;
            // "--settings FILE": the word after the last space names the value.
            if (entry.takes_value)
                entry.value_name = row.usage.substr(row.usage.rfind(' ') + 1);
            // --public and --version have no usage of their own, as the lines of --private and
            // --help speak for them.
            entry.help = row.usage.empty() ? std::string_view() : row.help;
            made.push_back(entry);
        }
        return made;
    }();
    return entries;
}

// Reads text as row takes it into number; false when it does not.
bool read_value(const option_row& row, const std::string& text, int& number) {
    // number is written only for takes::number and takes::size. The other kinds leave it as the
    // caller set it, and their store functions ignore it.
    switch (row.value) {
        case takes::nothing:
        case takes::text:
            return true;
        case takes::number:
            // least - 1 is what unreadable text should yield, a value the range test refuses: for
            // --retries, whose range starts at 0, that is -1.
            number = qcp::to_int(text, row.least - 1);
            return number >= row.least && number <= row.most;
        case takes::rate:
            return valid_rate(text);
        case takes::size: {
            // valid_rate comes first because parse_upload_rate alone would also take spaces around
            // the value.
            const std::optional<int64_t> bytes =
                valid_rate(text) ? qcp::parse_upload_rate(text) : std::nullopt;
            // The range is tested on the 64-bit value before the cast, so a huge size cannot wrap
            // into a valid int. For --block-size "4M" is 4194304 and passes, while "5M" is
            // 5242880, so number becomes 1023 and the value is refused.
            number = bytes && *bytes >= row.least && *bytes <= row.most ? static_cast<int>(*bytes)
                                                                        : row.least - 1;
            return number >= row.least;
        }
    }
    // Reached only by a kind without a case. Leaving out a default lets the compiler warn when a
    // new kind is added and not handled above.
    return false;
}

}  // namespace

std::string usage_text() {
    // Only the option lines come from kOptions. The text around them is written by hand and has to
    // be kept in step with the output words and exit codes it names.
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

// The empty test must stay first, since front() and back() are undefined on an empty string.
// read_value applies this to sizes as well as rates.
bool valid_rate(const std::string& text) {
    // The engine's own reading, so that the option takes what setting.ini takes; only spaces
    // around the value, which the file's reader trims, are refused here.
    return !text.empty() && text.front() != ' ' && text.back() != ' ' &&
           qcp::parse_upload_rate(text).has_value();
}

bool parse_options(int argc, char** argv, options& out, std::string& error) {
    parsed p{out, {}};
    // Read before the options, so --access-key replaces this value and --secret-key-file the one
    // below. A variable that is set but empty is caught by the checks for missing keys near the
    // end.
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
        // The distance of the entry from the start of the table is its row number: a pointer to
        // the third entry gives 2, hence kOptions[2]. This holds only while option_table() makes
        // exactly one entry per row, in order.
        const option_row& row = kOptions[given.entry - option_table().data()];
        int number = 0;
        if (!read_value(row, given.value, number)) {
            error = row.refused;
            return false;
        }
        // --help and --version end the loop here through their non-empty answers, so options after
        // them are not examined, but a mistake before them is reported first: "--retries x --help"
        // gives the --retries error. A successful store leaves error empty.
        error = row.store(p, given.value, number);
        if (!error.empty())
            return false;
    }
    out.paths = line.operands;
    // Both would draw on the same standard input, and the key's line would be taken from the list.
    // Tested before the key is read, whichever order the options came in.
    if (p.secret_file == "-" && std::count(out.files_from.begin(), out.files_from.end(), "-") > 0) {
        error = "--secret-key-file - and --files-from - cannot both read standard input";
        return false;
    }
    if (!p.secret_file.empty()) {
        std::ifstream file;
        if (p.secret_file != "-")
            file.open(p.secret_file);
        // For "-" the ifstream stays unopened and unused. A file that could not be opened leaves
        // its stream in a failed state, which !in catches below.
        std::istream& in = p.secret_file == "-" ? std::cin : file;
        std::string line;
        // getline fails on an empty input. A blank first line succeeds instead, and then replaces
        // a key from the environment with an empty one, which ends in the "no Secret Key" error.
        if (!in || !std::getline(in, line)) {
            error = "cannot read the secret key file " + escape_text(p.secret_file);
            return false;
        }
        out.secret_key = qcp::trim(line);
        // As ssh does with a private key: whoever else can read the file has the key too.
        struct stat info {};
        // Tests the group and other permission bits: mode 0640 leaves 040 and warns, 0600 leaves 0
        // and does not. This is a warning and not an error, so the run goes on and main.cpp logs
        // it.
        if (p.secret_file != "-" && ::stat(p.secret_file.c_str(), &info) == 0 &&
            (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            char mode[8];
            // The mask leaves at most four octal digits, so the text and its NUL fit in the eight
            // bytes.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            out.warnings.push_back("warning: the secret key file " + escape_text(p.secret_file) +
                                   " can be read by others (mode " + mode +
                                   "); make it private with chmod 600");
        }
    }
    // A list alone is enough. Its content is not looked at here, so an empty list still passes.
    if (out.paths.empty() && out.files_from.empty()) {
        error = "no files given";
        return false;
    }
    if (out.null_separated && out.files_from.empty()) {
        error = "--null applies to --files-from lists, and none is given";
        return false;
    }
    // Both keys are required whatever the other options say, --dry-run included.
    if (out.access_key.empty()) {
        error = "no Access Key (use --access-key or UPLOADER_ACCESS_KEY)";
        return false;
    }
    if (out.secret_key.empty()) {
        error = "no Secret Key (use UPLOADER_SECRET_KEY or --secret-key-file)";
        return false;
    }
    // The variable counts only when --settings gave no path, and an empty one is treated as unset.
    // With neither, settings_path stays empty and the check below is skipped.
    if (out.settings_path.empty()) {
        if (const char* named = std::getenv("UPLOADER_SETTINGS"); named && *named)
            out.settings_path = named;
    }
    if (!out.settings_path.empty()) {
        // A run toward the built-in endpoint because a name was mistyped would upload the files
        // somewhere the user never meant.
        struct stat info {};
        // Stays empty when the file is usable. The type is tested before opening, since opening a
        // FIFO could block. errno is cleared before the open because a stream need not set it on
        // failure; if it is still 0 afterwards, EACCES supplies the message. The stream is a
        // temporary that closes at once, as only the ability to open the file is tested.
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

}  // namespace uploader_cli
