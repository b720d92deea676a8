// The command line and the accounts file.
#include "service.h"

#include "command_line.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#ifndef QCP_VERSION
// Must be a string literal: parse_options() joins it to the text around it at compile time, giving
// "vod-service unknown" when the build sets no QCP_VERSION.
#define QCP_VERSION "unknown"
#endif

namespace vod_service {
namespace {

// The whole text must be the number. from_chars skips no blanks and takes no plus sign, and `end`
// must reach the end of the text, so "12" is read while "", " 12", "+12" and "12x" give nullopt. A
// number too large for Int sets `ec` and is refused rather than wrapped.
template <class Int>
std::optional<Int> parse_number(std::string_view text) {
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// How an option's value is read.
enum class Takes {
    kText,      // any text
    kNumber,    // a whole number from `least` to `most`
    kHostPort,  // HOST:PORT (HOST may be [IPv6]), the port from `least` to `most`
    kPair,      // N:M, N a block number from 1, M from `least` to `most`
};

// An option's value once read: the text (the host of kHostPort) and its numbers.
struct OptionValue {
    std::string text;
    std::int64_t number = 0;  // kNumber; the port; N
    std::int64_t second = 0;  // M
};

// One option that takes a value. Options may be repeated; the last one counts, except for those
// that add to a set.
struct OptionRule {
    std::string_view name;
    Takes takes;
    std::int64_t least;
    std::int64_t most;
    std::string_view wants;  // a refused value is told "NAME wants WANTS"
    // Called only with a value read_value() has accepted, so the casts in the kRules lambdas work
    // on numbers already checked for range.
    void (*store)(Options& options, const OptionValue& value);
    std::string_view value_name;  // in --help: "--listen HOST:PORT"
    std::string_view help;        // in --help; lines apart by '\n'
};

constexpr std::int64_t kLargestBlockNumber = std::numeric_limits<std::int64_t>::max();

// The order matters: option_table() copies the rules index for index, parse_options() finds a rule
// by that index, and usage_text() lists the first kServiceRules as general options and the rest as
// fault options. A new general option therefore goes before --fail-block and raises kServiceRules
// by one.
const OptionRule kRules[] = {
    {"--listen", Takes::kHostPort, 0, 65535, "HOST:PORT, the port 0 to 65535",
     [](Options& o, const OptionValue& v) {
         o.host = v.text;
         o.port = static_cast<int>(v.number);
     },
     "HOST:PORT",
     "address to listen on (default 127.0.0.1:0;\nport 0 picks a free port). The first line "
     "on\nstandard output is the base URL listened on"},
    {"--data", Takes::kText, 0, 0, "",
     [](Options& o, const OptionValue& v) { o.data_dir = v.text; }, "DIR",
     "folder for sessions and uploaded files\n(created when missing)"},
    {"--accounts", Takes::kText, 0, 0, "",
     [](Options& o, const OptionValue& v) { o.accounts_file = v.text; }, "FILE",
     "lines \"ACCESS_KEY SECRET_KEY\"; '#' starts a\ncomment line"},
    {"--public-url", Takes::kText, 0, 0, "",
     [](Options& o, const OptionValue& v) {
         o.public_url = v.text;
         // Takes off every trailing slash, so a value ending in "/v//" is kept ending in "/v"; the
         // empty test keeps back() off an empty string when the value was nothing but slashes.
         while (!o.public_url.empty() && o.public_url.back() == '/')
             o.public_url.pop_back();
     },
     "URL", "base of the upload and download URLs handed\nout (default the listen URL)"},
    {"--tls-cert", Takes::kText, 0, 0, "",
     [](Options& o, const OptionValue& v) { o.tls_cert = v.text; }, "FILE",
     "serve HTTPS with this certificate (PEM; the\nchain, server's first)"},
    {"--tls-key", Takes::kText, 0, 0, "",
     [](Options& o, const OptionValue& v) { o.tls_key = v.text; }, "FILE",
     "and this private key (PEM); the URLs handed\nout start with https://"},
    {"--threads", Takes::kNumber, 1, 256, "1 to 256",
     [](Options& o, const OptionValue& v) { o.threads = static_cast<int>(v.number); }, "N",
     "threads that serve every connection (default 4)"},
    {"--max-connections", Takes::kNumber, 1, 1000000, "1 to 1000000",
     [](Options& o, const OptionValue& v) {
         o.max_connections = static_cast<std::size_t>(v.number);
     },
     "N",
     "most connections open at once (default 10000,\nand never more than the descriptor "
     "limit\nallows); further clients wait to be accepted,\neach in place of the oldest connection "
     "silent\nfor 250 ms if there is one, else of the one\nidle longest between requests"},
    {"--max-body", Takes::kNumber, 1, std::int64_t{1} << 30, "bytes, 1 to 1073741824",
     [](Options& o, const OptionValue& v) { o.max_body = static_cast<std::size_t>(v.number); },
     "BYTES", "largest request body except on /discard\n(default 8388608)"},
    {"--body-memory", Takes::kNumber, 1, std::int64_t{1} << 40, "bytes, 1 to 1099511627776",
     [](Options& o, const OptionValue& v) { o.body_memory = static_cast<std::size_t>(v.number); },
     "BYTES",
     "memory all request bodies in progress may take\ntogether (default 536870912, never less "
     "than\n--max-body); a body beyond it is answered 503\nwith Retry-After: 1"},
    {"--max-spans", Takes::kNumber, 1, 1000000, "1 to 1000000",
     [](Options& o, const OptionValue& v) { o.max_spans = static_cast<std::size_t>(v.number); },
     "N", "most separate held spans per file (default\n4096)"},
    {"--max-file-size", Takes::kNumber, 1, std::int64_t{1} << 53, "bytes, 1 to 9007199254740992",
     [](Options& o, const OptionValue& v) {
         o.max_file_size = static_cast<std::uint64_t>(v.number);
     },
     "BYTES", "largest file a policy may announce (default\n1099511627776)"},
    {"--fail-block", Takes::kPair, 200, 599, "N:STATUS, e.g. 3:500",
     [](Options& o, const OptionValue& v) {
         // Different block numbers add up, while a repeated one takes the latest status: 3:500
         // followed by 3:503 leaves 503 for block 3.
         o.fail_blocks[static_cast<std::uint64_t>(v.number)] = static_cast<int>(v.second);
     },
     "N:STATUS", "answer block request N with HTTP STATUS\n(200-599); the block is not taken"},
    {"--stall-block", Takes::kNumber, 1, kLargestBlockNumber, "a block number from 1",
     [](Options& o, const OptionValue& v) {
         o.stall_blocks.insert(static_cast<std::uint64_t>(v.number));
     },
     "N",
     "read block request N, then never answer; the\nconnection stays open until the client "
     "gives\nup or the service stops"},
    {"--drop-block", Takes::kNumber, 1, kLargestBlockNumber, "a block number from 1",
     [](Options& o, const OptionValue& v) {
         o.drop_blocks.insert(static_cast<std::uint64_t>(v.number));
     },
     "N", "close the connection of block request N\nwithout answering"},
    {"--delay-ms", Takes::kNumber, 0, 600000, "0 to 600000",
     [](Options& o, const OptionValue& v) { o.delay_ms = static_cast<int>(v.number); }, "M",
     "wait M milliseconds (0-600000) before every\nanswer"},
    {"--rate-limit", Takes::kNumber, 1, std::int64_t{1} << 40, "bytes a second, 1 to 1099511627776",
     [](Options& o, const OptionValue& v) { o.rate_limit = static_cast<std::uint64_t>(v.number); },
     "BYTES",
     "read request bodies at most BYTES a second\n(1-1099511627776), all connections together,\nso "
     "clients are slowed as on a link of that rate"},
    {"--fail-scene", Takes::kNumber, 200, 599, "an HTTP status, 200 to 599",
     [](Options& o, const OptionValue& v) { o.fail_scene = static_cast<int>(v.number); }, "STATUS",
     "answer every scene query with HTTP STATUS\n(200-599), session not checked"},
    {"--upload-status", Takes::kNumber, INT_MIN, INT_MAX, "a number",
     [](Options& o, const OptionValue& v) { o.upload_status = static_cast<int>(v.number); }, "S",
     "answer every upload request with {\"status\":S}\n(token not checked)"},
};

// Reads `text` as `rule` takes it; nullopt when it does not.
std::optional<OptionValue> read_value(const OptionRule& rule, const std::string& text) {
    // Takes the optional itself, so a text that is no number and a number out of range are refused
    // by one test; both bounds are included.
    const auto within = [&](std::optional<std::int64_t> n) {
        return n && *n >= rule.least && *n <= rule.most;
    };
    OptionValue value;
    switch (rule.takes) {
        case Takes::kText:
            value.text = text;
            return value;
        case Takes::kNumber: {
            const auto n = parse_number<std::int64_t>(text);
            if (!within(n))
                return std::nullopt;
            value.number = *n;
            return value;
        }
        case Takes::kHostPort: {
            // The last colon splits off the port, since an IPv6 host has colons of its own:
            // "[::1]:8080" gives the host "[::1]" and the port 8080.
            const auto colon = text.rfind(':');
            if (colon == std::string::npos || colon == 0)
                return std::nullopt;
            const auto port = parse_number<std::int64_t>(std::string_view(text).substr(colon + 1));
            if (!within(port))
                return std::nullopt;
            value.text = text.substr(0, colon);
            // The brackets only set an IPv6 host apart from the port, so "[::1]" is stored as
            // "::1"; the size test asks for at least one character between them.
            if (value.text.size() > 2 && value.text.front() == '[' && value.text.back() == ']')
                value.text = value.text.substr(1, value.text.size() - 2);
            value.number = *port;
            return value;
        }
        case Takes::kPair: {
            const auto colon = text.find(':');
            if (colon == std::string::npos)
                return std::nullopt;
            const auto n = parse_number<std::int64_t>(std::string_view(text).substr(0, colon));
            const auto m = parse_number<std::int64_t>(std::string_view(text).substr(colon + 1));
            // `least` and `most` bound M alone, so N is held to its own minimum of 1. With 200 to
            // 599, "3:500" gives number 3 and second 500, while "0:500", "3:600" and "3:500:1" are
            // refused, the last because "500:1" is no whole number.
            if (!n || *n < 1 || !within(m))
                return std::nullopt;
            value.number = *n;
            value.second = *m;
            return value;
        }
    }
    return std::nullopt;
}

// The rules as the command-line parser reads them, in the same order, then --help and --version.
const std::vector<qcp_command_line::option_entry>& option_table() {
    // Built on first use and not changed afterwards, so the entries keep their addresses: the
    // parser's results point into this vector, and parse_options() subtracts its data() from them.
    static const std::vector<qcp_command_line::option_entry> entries = [] {
        std::vector<qcp_command_line::option_entry> made;
        for (const OptionRule& rule : kRules)
            made.push_back({rule.name.substr(2), '\0', true, rule.value_name, rule.help});
        // These two must come last: usage_text() picks them with last(2), and as they have no rule
        // in kRules they must not shift the indexes of those that do.
        made.push_back({"help", 'h', false, "", "print this summary and exit"});
        made.push_back({"version", '\0', false, "", "print the name and version, then exit"});
        return made;
    }();
    return entries;
}

// How many of kRules come before the fault options.
constexpr std::size_t kServiceRules = 12;

}  // namespace

std::string usage_text() {
    // With 19 rules and the two entries after them the table has 21: the first 12 and the last 2
    // are printed together, and the 7 between them go under the fault heading.
    const std::span<const qcp_command_line::option_entry> entries = option_table();
    std::string text =
        "Usage: vod-service --data DIR --accounts FILE [OPTION]...\n"
        "\n"
        "A local upload service: upload requests, scene queries, blocks, and downloads of "
        "finished files.\n"
        "\n";
    text += qcp_command_line::option_help(entries.first(kServiceRules));
    text += qcp_command_line::option_help(entries.last(2));
    text += R"(
Fault options, for tests. Block requests are numbered from 1 in the order they arrive, over the
life of the process; scene queries and upload requests are not counted. Each may be repeated.
)";
    text += qcp_command_line::option_help(
        entries.subspan(kServiceRules, entries.size() - kServiceRules - 2));
    text += R"(
Endpoints:
  POST /upload           {"token":"..."} -> {"status":0,"url":UPLOAD_URL} or {"status":CODE}
  POST UPLOAD_URL        "Content-Range: bytes */SIZE", empty body -> 308 with Range, or 200
  POST UPLOAD_URL        a block: Content-Range, Content-MD5 (hex) -> 206, 200 {"url":...}, 400, 401
  GET  FILE_URL          the finished file
  POST /discard          reads and drops any body, answers 200 (for measuring plain posts)

A connection that sends no whole request header within 10 s, or a body (or takes an answer)
slower than 1 KiB/s over 10 s, is closed. Requests may be pipelined; answers come in order.
Stops cleanly on SIGINT or SIGTERM. Logs one line per request to standard error, control
characters in it written as \xNN.
)";
    return text;
}

// nullopt covers both a refused command line and a request for help or version. `help` tells them
// apart: main() prints the message to standard output and exits with 0 when it is true, else to
// standard error and exits with 2. The first problem found is the one reported.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& message,
                                     bool& help) {
    Options options;
    help = false;
    auto fail = [&](std::string text) -> std::optional<Options> {
        message = std::move(text);
        return std::nullopt;
    };
    std::vector<std::string> line_args = {"vod-service"};
    line_args.insert(line_args.end(), args.begin(), args.end());
    const qcp_command_line::parsed_line line = qcp_command_line::parse(line_args, option_table());
    // Errors the parser reports and stray operands are answered before the loop looks for --help,
    // so they win wherever --help stands on the line.
    if (!line.error.empty())
        return fail(line.error);
    if (!line.operands.empty())
        return fail("unexpected argument " + line.operands.front());
    // Options are taken in the order given, so "--threads 0 --help" is refused for its value while
    // "--help --threads 0" prints the summary.
    for (const qcp_command_line::given_option& given : line.options) {
        if (given.entry->name == "help") {
            help = true;
            return fail(usage_text());
        }
        if (given.entry->name == "version") {
            help = true;
            return fail("vod-service " QCP_VERSION "\n");
        }
        // given.entry points into option_table(), so its distance from the start is also the index
        // in kRules: --data, second in both, gives 1. The two entries past the last rule have
        // already returned above, which keeps the index in bounds.
        const OptionRule& rule =
            kRules[static_cast<std::size_t>(given.entry - option_table().data())];
        const auto value = read_value(rule, given.value);
        if (!value)
            return fail(std::string(rule.name) + " wants " + std::string(rule.wants));
        rule.store(options, *value);
    }
    // Checked after the loop, so the options may come in any order; an empty value counts as none
    // given.
    if (options.data_dir.empty())
        return fail("--data is required");
    if (options.accounts_file.empty())
        return fail("--accounts is required");
    if (options.tls_cert.empty() != options.tls_key.empty())
        return fail("--tls-cert and --tls-key go together");
    return options;
}

// Throws when the file cannot be opened or a line is malformed, which main() logs before exiting
// with status 1. A file with no account lines gives an empty map and no error.
std::unordered_map<std::string, std::string> load_accounts(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read accounts file " + path.string());
    std::unordered_map<std::string, std::string> accounts;
    std::string line;
    // Blank and comment lines are counted too, so the number in an error is the line's place in
    // the file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream fields(line);
        std::string access_key, secret_key, extra;
        // A blank line yields no first field and is skipped before front() could be called on an
        // empty string. Leading blanks are passed over, so an indented '#' also starts a comment,
        // and an access key cannot begin with '#'.
        if (!(fields >> access_key) || access_key.front() == '#')
            continue;
        // Exactly two fields are wanted, so a missing secret and a trailing "# note" are both
        // errors. The message names the line but not its text, which keeps the keys out of the
        // log.
        if (!(fields >> secret_key) || (fields >> extra)) {
            throw std::runtime_error("accounts file " + path.string() + ": line " +
                                     std::to_string(number) + " is not \"ACCESS_KEY SECRET_KEY\"");
        }
        // An access key listed twice keeps the secret of its last line.
        accounts[access_key] = secret_key;
    }
    return accounts;
}

}  // namespace vod_service
