// The command line and the accounts file.
#include "service.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#ifndef QCP_VERSION
#define QCP_VERSION "unknown"
#endif

namespace vod_service {
namespace {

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
    void (*store)(Options& options, const OptionValue& value);
};

constexpr std::int64_t kLargestBlockNumber = std::numeric_limits<std::int64_t>::max();

const OptionRule kRules[] = {
    {"--listen", Takes::kHostPort, 0, 65535, "HOST:PORT, the port 0 to 65535",
     [](Options& o, const OptionValue& v) {
         o.host = v.text;
         o.port = static_cast<int>(v.number);
     }},
    {"--data", Takes::kText, 0, 0, "",
     [](Options& o, const OptionValue& v) { o.data_dir = v.text; }},
    {"--accounts", Takes::kText, 0, 0, "",
     [](Options& o, const OptionValue& v) { o.accounts_file = v.text; }},
    {"--public-url", Takes::kText, 0, 0, "",
     [](Options& o, const OptionValue& v) {
         o.public_url = v.text;
         while (!o.public_url.empty() && o.public_url.back() == '/')
             o.public_url.pop_back();
     }},
    {"--tls-cert", Takes::kText, 0, 0, "",
     [](Options& o, const OptionValue& v) { o.tls_cert = v.text; }},
    {"--tls-key", Takes::kText, 0, 0, "",
     [](Options& o, const OptionValue& v) { o.tls_key = v.text; }},
    {"--threads", Takes::kNumber, 1, 256, "1 to 256",
     [](Options& o, const OptionValue& v) { o.threads = static_cast<int>(v.number); }},
    {"--max-connections", Takes::kNumber, 1, 1000000, "1 to 1000000",
     [](Options& o, const OptionValue& v) {
         o.max_connections = static_cast<std::size_t>(v.number);
     }},
    {"--max-body", Takes::kNumber, 1, std::int64_t{1} << 30, "bytes, 1 to 1073741824",
     [](Options& o, const OptionValue& v) { o.max_body = static_cast<std::size_t>(v.number); }},
    {"--body-memory", Takes::kNumber, 1, std::int64_t{1} << 40, "bytes, 1 to 1099511627776",
     [](Options& o, const OptionValue& v) { o.body_memory = static_cast<std::size_t>(v.number); }},
    {"--max-spans", Takes::kNumber, 1, 1000000, "1 to 1000000",
     [](Options& o, const OptionValue& v) { o.max_spans = static_cast<std::size_t>(v.number); }},
    {"--max-file-size", Takes::kNumber, 1, std::int64_t{1} << 53, "bytes, 1 to 9007199254740992",
     [](Options& o, const OptionValue& v) {
         o.max_file_size = static_cast<std::uint64_t>(v.number);
     }},
    {"--fail-block", Takes::kPair, 200, 599, "N:STATUS, e.g. 3:500",
     [](Options& o, const OptionValue& v) {
         o.fail_blocks[static_cast<std::uint64_t>(v.number)] = static_cast<int>(v.second);
     }},
    {"--stall-block", Takes::kNumber, 1, kLargestBlockNumber, "a block number from 1",
     [](Options& o, const OptionValue& v) {
         o.stall_blocks.insert(static_cast<std::uint64_t>(v.number));
     }},
    {"--drop-block", Takes::kNumber, 1, kLargestBlockNumber, "a block number from 1",
     [](Options& o, const OptionValue& v) {
         o.drop_blocks.insert(static_cast<std::uint64_t>(v.number));
     }},
    {"--delay-ms", Takes::kNumber, 0, 600000, "0 to 600000",
     [](Options& o, const OptionValue& v) { o.delay_ms = static_cast<int>(v.number); }},
    {"--rate-limit", Takes::kNumber, 1, std::int64_t{1} << 40, "bytes a second, 1 to 1099511627776",
     [](Options& o, const OptionValue& v) { o.rate_limit = static_cast<std::uint64_t>(v.number); }},
    {"--fail-scene", Takes::kNumber, 200, 599, "an HTTP status, 200 to 599",
     [](Options& o, const OptionValue& v) { o.fail_scene = static_cast<int>(v.number); }},
    {"--upload-status", Takes::kNumber, INT_MIN, INT_MAX, "a number",
     [](Options& o, const OptionValue& v) { o.upload_status = static_cast<int>(v.number); }},
};

// Reads `text` as `rule` takes it; nullopt when it does not.
std::optional<OptionValue> read_value(const OptionRule& rule, const std::string& text) {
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
            const auto colon = text.rfind(':');
            if (colon == std::string::npos || colon == 0)
                return std::nullopt;
            const auto port = parse_number<std::int64_t>(std::string_view(text).substr(colon + 1));
            if (!within(port))
                return std::nullopt;
            value.text = text.substr(0, colon);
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
            if (!n || *n < 1 || !within(m))
                return std::nullopt;
            value.number = *n;
            value.second = *m;
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string usage_text() {
    return R"(Usage: vod-service --data DIR --accounts FILE [options]

A local upload service: upload requests, scene queries, blocks, and downloads of finished files.

  --listen HOST:PORT     address to listen on (default 127.0.0.1:0; port 0 picks a free port).
                         The first line on standard output is the base URL actually listened on.
  --data DIR             folder for sessions and uploaded files (created when missing)
  --accounts FILE        lines "ACCESS_KEY SECRET_KEY"; '#' starts a comment line
  --public-url URL       base of the upload and download URLs handed out (default the listen URL)
  --tls-cert FILE        serve HTTPS with this certificate (PEM; the chain, server's first)
  --tls-key FILE         and this private key (PEM); the URLs handed out start with https://
  --threads N            threads that serve every connection (default 4)
  --max-connections N    most connections open at once (default 10000, and never more than the
                         descriptor limit allows); further clients wait to be accepted, each in
                         place of the oldest connection silent for 250 ms if there is one,
                         else of the one idle longest between requests
  --max-body BYTES       largest request body except on /discard (default 8388608)
  --body-memory BYTES    memory all request bodies in progress may take together (default
                         536870912, never less than --max-body); a body beyond it is answered 503
                         with Retry-After: 1
  --max-spans N          most separate held spans per file (default 4096)
  --max-file-size BYTES  largest file a policy may announce (default 1099511627776)
  --version              print the program's name and version, then exit

Fault options, for tests. Block requests are numbered from 1 in the order they arrive, over the
life of the process; scene queries and upload requests are not counted. Each may be repeated.
  --fail-block N:STATUS  answer block request N with HTTP STATUS (200-599); the block is not taken
  --stall-block N        read block request N, then never answer; the connection stays open until
                         the client gives up or the service stops
  --drop-block N         close the connection of block request N without answering
  --delay-ms M           wait M milliseconds (0-600000) before every answer
  --rate-limit BYTES     read request bodies at most BYTES a second (1-1099511627776), all
                         connections together, so clients are slowed as on a link of that rate
  --upload-status S      answer every upload request with {"status":S} (token not checked)
  --fail-scene STATUS    answer every scene query with HTTP STATUS (200-599), session not checked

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
}

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& message,
                                     bool& help) {
    Options options;
    help = false;
    auto fail = [&](std::string text) -> std::optional<Options> {
        message = std::move(text);
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            help = true;
            return fail(usage_text());
        }
        if (name == "--version") {
            help = true;
            return fail("vod-service " QCP_VERSION "\n");
        }
        if (i + 1 >= args.size())
            return fail("missing value after " + name);
        const OptionRule* rule = nullptr;
        for (const OptionRule& candidate : kRules) {
            if (candidate.name == name)
                rule = &candidate;
        }
        if (rule == nullptr)
            return fail("unknown option " + name);
        const auto value = read_value(*rule, args[++i]);
        if (!value)
            return fail(name + " wants " + std::string(rule->wants));
        rule->store(options, *value);
    }
    if (options.data_dir.empty())
        return fail("--data is required");
    if (options.accounts_file.empty())
        return fail("--accounts is required");
    if (options.tls_cert.empty() != options.tls_key.empty())
        return fail("--tls-cert and --tls-key go together");
    return options;
}

std::unordered_map<std::string, std::string> load_accounts(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read accounts file " + path.string());
    std::unordered_map<std::string, std::string> accounts;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream fields(line);
        std::string access_key, secret_key, extra;
        if (!(fields >> access_key) || access_key.front() == '#')
            continue;
        if (!(fields >> secret_key) || (fields >> extra)) {
            throw std::runtime_error("accounts file " + path.string() + ": line " +
                                     std::to_string(number) + " is not \"ACCESS_KEY SECRET_KEY\"");
        }
        accounts[access_key] = secret_key;
    }
    return accounts;
}

}  // namespace vod_service
