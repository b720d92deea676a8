#include "service.h"

#include "json_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <cJSON.h>
#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "digest_desk.h"
#include "session_store.h"

#ifndef QCP_VERSION
#define QCP_VERSION "unknown"
#endif

namespace vod_service {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// A client must send a whole request header this soon after the service starts waiting for it.
constexpr auto kHeaderTime = std::chrono::seconds(10);
// Bodies and answers must move at least kSpeedFloor bytes a second, judged over each window of
// kSpeedWindow: the floor of the uploader's own low-speed abort.
constexpr std::uint64_t kSpeedFloor = 1024;
constexpr auto kSpeedWindow = std::chrono::seconds(10);
// After an answer that leaves a body unread, what the client still sends is read and dropped this
// long: closing at once would reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
// At the connection cap, a client waiting to be accepted takes the place of a connection that has
// sent no whole request header (over TLS: no whole ClientHello) this long since it was accepted.
// A client that means to talk sends at once, so this only spares one whose first bytes are a little
// late; a longer grace would let fewer waiting clients in (a cap's worth per grace at most).
constexpr auto kSilentGrace = std::chrono::milliseconds(250);
// Pieces of a download, a discarded body or a lingering client's bytes.
constexpr std::size_t kPiece = 256 * 1024;

template <class Int>
std::optional<Int> parse_number(std::string_view text) {
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Control characters and backslashes written as \xNN: nothing a client sends can start a line
// of the log or pass for one of its escapes.
std::string printable(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string range;              // the Range header of a 308
    std::shared_ptr<Session> file;  // a download: the session's finished file is the body
    bool close = false;             // the request's body is left unread: nothing can follow it
};

Answer status_only(int status, bool close = false) {
    Answer answer;
    answer.status = status;
    answer.close = close;
    return answer;
}

Answer json_answer(std::optional<int> service_status, const std::string& url) {
    JsonPtr root(cJSON_CreateObject());
    if (service_status)
        cJSON_AddNumberToObject(root.get(), "status", *service_status);
    if (!url.empty())
        cJSON_AddStringToObject(root.get(), "url", url.c_str());
    JsonText text(cJSON_PrintUnformatted(root.get()));
    Answer answer;
    answer.content_type = "application/json";
    answer.body = text ? text.get() : "{}";
    return answer;
}

enum class Kind { kUpload, kSceneQuery, kBlock, kDiscard, kDownload, kRefused };

// What a request header asks for.
struct Request {
    Kind kind = Kind::kRefused;
    int refusal = 404;               // kRefused
    ContentRange range;              // kSceneQuery, kBlock
    std::string session_id;          // kSceneQuery, kBlock, kDownload
    std::uint64_t block_number = 0;  // kBlock, counted from 1
    std::string digest;              // kBlock: its Content-MD5
};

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
                         place of the oldest connection silent for 250 ms if there is one
  --max-body BYTES       largest request body except on /discard (default 8388608)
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
        const std::string& value = args[++i];
        if (name == "--listen") {
            const auto colon = value.rfind(':');
            const auto port = colon == std::string::npos
                                  ? std::nullopt
                                  : parse_number<int>(value.substr(colon + 1));
            if (!port || *port < 0 || *port > 65535 || colon == 0)
                return fail("bad --listen " + value);
            options.host = value.substr(0, colon);
            if (options.host.size() > 2 && options.host.front() == '[' &&
                options.host.back() == ']') {
                options.host = options.host.substr(1, options.host.size() - 2);
            }
            options.port = *port;
        } else if (name == "--data") {
            options.data_dir = value;
        } else if (name == "--accounts") {
            options.accounts_file = value;
        } else if (name == "--public-url") {
            options.public_url = value;
            while (!options.public_url.empty() && options.public_url.back() == '/') {
                options.public_url.pop_back();
            }
        } else if (name == "--tls-cert") {
            options.tls_cert = value;
        } else if (name == "--tls-key") {
            options.tls_key = value;
        } else if (name == "--threads") {
            const auto n = parse_number<int>(value);
            if (!n || *n < 1 || *n > 256)
                return fail("--threads wants 1 to 256");
            options.threads = *n;
        } else if (name == "--max-connections") {
            const auto n = parse_number<std::size_t>(value);
            if (!n || *n < 1 || *n > 1000000)
                return fail("--max-connections wants 1 to 1000000");
            options.max_connections = *n;
        } else if (name == "--max-body") {
            const auto n = parse_number<std::size_t>(value);
            if (!n || *n < 1 || *n > (std::size_t{1} << 30))
                return fail("bad --max-body " + value);
            options.max_body = *n;
        } else if (name == "--max-spans") {
            const auto n = parse_number<std::size_t>(value);
            if (!n || *n < 1 || *n > 1000000)
                return fail("bad --max-spans " + value);
            options.max_spans = *n;
        } else if (name == "--max-file-size") {
            const auto n = parse_number<std::uint64_t>(value);
            if (!n || *n < 1 || *n > (std::uint64_t{1} << 53))
                return fail("bad --max-file-size");
            options.max_file_size = *n;
        } else if (name == "--fail-block") {
            const auto colon = value.find(':');
            const auto n = parse_number<std::uint64_t>(value.substr(0, colon));
            std::optional<int> status;
            if (colon != std::string::npos)
                status = parse_number<int>(value.substr(colon + 1));
            if (!n || *n < 1 || !status || *status < 200 || *status > 599) {
                return fail("--fail-block wants N:STATUS, e.g. 3:500");
            }
            options.fail_blocks[*n] = *status;
        } else if (name == "--stall-block" || name == "--drop-block") {
            const auto n = parse_number<std::uint64_t>(value);
            if (!n || *n < 1)
                return fail(name + " wants a block number from 1");
            (name == "--stall-block" ? options.stall_blocks : options.drop_blocks).insert(*n);
        } else if (name == "--delay-ms") {
            const auto n = parse_number<int>(value);
            if (!n || *n < 0 || *n > 600000)
                return fail("--delay-ms wants 0 to 600000");
            options.delay_ms = *n;
        } else if (name == "--rate-limit") {
            const auto n = parse_number<std::uint64_t>(value);
            if (!n || *n < 1 || *n > (std::uint64_t{1} << 40))
                return fail("--rate-limit wants bytes a second, 1 to 1099511627776");
            options.rate_limit = *n;
        } else if (name == "--fail-scene") {
            const auto n = parse_number<int>(value);
            if (!n || *n < 200 || *n > 599)
                return fail("--fail-scene wants an HTTP status, 200 to 599");
            options.fail_scene = *n;
        } else if (name == "--upload-status") {
            const auto n = parse_number<int>(value);
            if (!n)
                return fail("--upload-status wants a number");
            options.upload_status = *n;
        } else {
            return fail("unknown option " + name);
        }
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

namespace {

// A server context that takes TLS 1.2 and newer only. Throws std::runtime_error naming the file
// that cannot be used (never its content).
net::ssl::context make_tls_context(const Options& options, SSL_client_hello_cb_fn on_hello) {
    net::ssl::context context(net::ssl::context::tls_server);
    context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                        net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                        net::ssl::context::no_tlsv1_1 | net::ssl::context::no_compression |
                        net::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_client_hello_cb(context.native_handle(), on_hello, nullptr);
    error_code ec;
    context.use_certificate_chain_file(options.tls_cert.string(), ec);
    if (ec) {
        throw std::runtime_error("cannot use certificate file " + options.tls_cert.string() + ": " +
                                 ec.message());
    }
    context.use_private_key_file(options.tls_key.string(), net::ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(context.native_handle()) != 1) {
        throw std::runtime_error(
            "cannot use private key file " + options.tls_key.string() +
            (ec ? ": " + ec.message() : ": it does not match the certificate"));
    }
    return context;
}

// What a connection reads and writes: the client's socket itself, or TLS over it. Beast's parser
// and the connection's own reads and writes go through it alike.
class ClientStream {
  public:
    using executor_type = tcp::socket::executor_type;

    ClientStream(tcp::socket socket, net::ssl::context* tls) {
        if (tls) {
            tls_.emplace(std::move(socket), *tls);
        } else {
            plain_.emplace(std::move(socket));
        }
    }

    executor_type get_executor() { return socket().get_executor(); }
    tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
    bool tls() const { return tls_.has_value(); }
    SSL* tls_handle() { return tls_ ? tls_->native_handle() : nullptr; }

    template <class Handler>
    void async_handshake(Handler&& handler) {
        tls_->async_handshake(net::ssl::stream_base::server, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (tls_)
            return tls_->async_read_some(buffers, std::forward<Handler>(handler));
        plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (tls_)
            return tls_->async_write_some(buffers, std::forward<Handler>(handler));
        plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    std::optional<tcp::socket> plain_;
    std::optional<beast::ssl_stream<tcp::socket>> tls_;
};

// The --rate-limit budget: one bucket of bytes for every connection's body reads, so they share
// the rate as connections share a link. A connection reads at most piece() bytes at a time, counts
// them with charge(), and waits until the time it returns before it reads again; the socket's
// buffers fill meanwhile and TCP holds the client back, as a slow link would.
class RatePacer {
  public:
    using clock = std::chrono::steady_clock;

    explicit RatePacer(std::uint64_t bytes_per_second)
        : seconds_per_byte_(1.0 / static_cast<double>(bytes_per_second)),
          // A hundredth of a second's worth: fine steps, yet few timer wake-ups at high rates.
          piece_(std::clamp<std::uint64_t>(bytes_per_second / 100, 16 * 1024, kPiece)) {}

    std::size_t piece() const { return piece_; }

    // Counts n bytes just read; returns when the bytes counted so far have passed at the rate.
    // An idle service lets one piece through at once, like a link's queue that has drained.
    clock::time_point charge(std::size_t n) {
        const auto now = clock::now();
        const auto cost = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(seconds_per_byte_ * static_cast<double>(n)));
        const auto burst = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(seconds_per_byte_ * static_cast<double>(piece_)));
        std::lock_guard lock(mutex_);
        passed_at_ = std::max(passed_at_, now - burst) + cost;
        return passed_at_;
    }

  private:
    const double seconds_per_byte_;
    const std::size_t piece_;
    std::mutex mutex_;
    clock::time_point passed_at_{};
};

class Connection;

}  // namespace

// The event loop: a fixed number of threads run every connection, each a chain of asynchronous
// reads and writes with a timer that ends it when the client stalls.
class Server {
  public:
    Server(Options options, std::unordered_map<std::string, std::string> accounts);
    ~Server();

    int bind();
    bool run();
    void stop();

    // The server's TLS context, or null when it serves plain HTTP.
    net::ssl::context* tls() { return tls_ ? &*tls_ : nullptr; }

    Request classify(http::verb method, const std::string& path, const http::fields& fields);
    bool drops(const Request& request) const {
        return request.kind == Kind::kBlock && options.drop_blocks.count(request.block_number) != 0;
    }
    bool stalls(const Request& request) const {
        return request.kind == Kind::kBlock &&
               options.stall_blocks.count(request.block_number) != 0;
    }
    Answer answer_upload(std::string_view body);
    Answer answer_scene(const Request& request, std::string_view body);
    Answer answer_block(const Request& request, std::string_view body, const std::string& md5);
    Answer answer_download(const Request& request);
    void connection_closed();
    // A connection that has sent its first request header or ClientHello is no longer one that
    // can be closed to make room. Any thread.
    void spoke(std::uint64_t silent_id);
    // Block buffers outlive their bodies in a small pool, so a busy service does not fault in
    // fresh pages for every block while an idle connection holds none.
    BlockBuffer take_buffer();
    void give_back(BlockBuffer buffer);

    const Options options;
    std::string base_url;
    // Paces every body read under --rate-limit; null without it.
    const std::unique_ptr<RatePacer> pacer;
    // The digests of the blocks being received, on every connection.
    DigestDesk desk;

  private:
    void accept();
    // At the cap with a client waiting: closes the oldest silent connection past its grace, or
    // waits until one is past it or a client comes. On accept_strand_.
    void make_way();
    std::string download_url(const Session& session) const;

    const std::unordered_map<std::string, std::string> accounts_;
    std::optional<net::ssl::context> tls_;
    SessionStore store_;
    std::atomic<std::uint64_t> block_requests_{0};
    std::uint64_t max_open_ = 1;
    std::atomic<std::uint64_t> open_{0};
    std::atomic<bool> stopping_{false};
    std::unique_ptr<net::io_context> io_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::optional<net::strand<net::io_context::executor_type>> accept_strand_;
    std::optional<tcp::acceptor> acceptor_;
    std::optional<net::steady_timer> retry_;
    bool accept_paused_ = false;  // on accept_strand_ only
    bool queue_watched_ = false;  // on accept_strand_ only: a wait for a client is pending
    // Connections that have not spoken yet, by when they were accepted (ids count up).
    struct Silent {
        std::weak_ptr<Connection> connection;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex silent_mutex_;
    std::map<std::uint64_t, Silent> silent_;
    std::uint64_t next_silent_id_ = 1;  // on accept_strand_ only
    std::mutex pool_mutex_;
    std::vector<BlockBuffer> pool_;
};

namespace {

// One client connection. Every handler runs on the connection's strand, and each holds the
// connection alive; when the socket closes, the pending handlers end and the connection with them.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server& server, tcp::socket socket, std::uint64_t silent_id)
        : server_(server),
          stream_(std::move(socket), server.tls()),
          socket_(stream_.socket()),
          timer_(stream_.get_executor()),
          pace_timer_(stream_.get_executor()),
          silent_id_(silent_id) {
        if (SSL* tls = stream_.tls_handle())
            SSL_set_ex_data(tls, connection_index(), this);
    }
    ~Connection() {
        drop_lane();
        speak();
        server_.connection_closed();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();
    // Closes the connection to make room for another; any thread.
    void evict() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->abort(); });
    }
    // Called inside the TLS handshake once the whole ClientHello is in.
    static int on_client_hello(SSL* tls, int*, void*) {
        if (auto* connection = static_cast<Connection*>(SSL_get_ex_data(tls, connection_index())))
            connection->speak();
        return SSL_CLIENT_HELLO_SUCCESS;
    }

  private:
    enum class Phase { kHeader, kBody, kBusy, kAnswer, kLinger, kStalled };

    // Where an SSL object points back at its connection (Asio keeps its own data in the app-data
    // slot and deletes it with the stream).
    static int connection_index() {
        static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return index;
    }

    void wait_for_request();
    void read_header();
    void on_header(error_code ec);
    void start_body();
    void read_body();
    void on_body(error_code ec, std::size_t room, bool probe);
    void read_raw();
    void on_raw(std::size_t n);
    // Under --rate-limit: when the bytes read so far have not yet passed at the service's rate,
    // schedules `next` for when they have and returns true.
    bool held_back(void (Connection::*next)());
    // The largest read the pace allows (all of `room` without --rate-limit).
    std::size_t paced(std::size_t room) const;
    // Counts `n` body bytes just read to block_.tail() (or dropped, for a discarded body).
    void took(std::size_t n);
    void finish_request();
    // Answers a block once its digest is complete; runs again (`waited`) when it had to wait.
    void finish_block(bool waited);
    // Takes a block's body off the desk when it ends without being answered.
    void drop_lane();
    // Sends the answer, under --delay-ms that long after `ready` (when the request was read).
    void reply(Answer answer,
               std::chrono::steady_clock::time_point ready = std::chrono::steady_clock::now());
    void send(Answer answer);
    void write_out(const char* data, std::size_t size);
    void on_written();
    void linger();
    void drain();
    // One line per request: METHOD PATH STATUS BODY_BYTES; status 0 for no answer.
    void log(int status);
    void abort();
    void speak() {
        if (std::exchange(silent_, false))
            server_.spoke(silent_id_);
    }
    void enter(Phase phase);
    void watch(std::uint64_t generation);
    char* scratch();

    Server& server_;
    ClientStream stream_;
    tcp::socket& socket_;  // under any TLS: waits, shutdowns and dropped bytes
    net::steady_timer timer_;
    net::steady_timer pace_timer_;
    RatePacer::clock::time_point paced_until_{};  // the next body read waits until then
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    Phase phase_ = Phase::kHeader;
    std::uint64_t generation_ = 0;  // of the phase; a timer armed in an earlier phase is ignored
    std::uint64_t moved_ = 0;       // bytes read or written in the current speed window

    Request request_;
    std::string method_, path_;  // for the log
    bool keep_alive_ = true;
    bool close_after_ = false;
    std::uint64_t body_bytes_ = 0;
    bool held_body_ = false;      // the body goes to block_ (else it is dropped)
    std::uint64_t raw_left_ = 0;  // bytes of a body of known length still to come
    BlockBuffer block_;
    std::shared_ptr<DigestDesk::Lane> lane_;  // a block's body on the desk while it arrives
    std::chrono::steady_clock::time_point body_read_{};  // when the block's body was complete
    char overflow_ = 0;  // where a byte past the largest body allowed would land
    std::unique_ptr<char[]> scratch_;

    std::string out_;  // the answer's header and body
    UniqueFd file_;    // a download's file, open only while it is sent
    std::uint64_t file_offset_ = 0;
    std::uint64_t file_end_ = 0;
    const std::uint64_t silent_id_;  // in the server's silent connections until it speaks
    bool silent_ = true;
};

char* Connection::scratch() {
    if (!scratch_)
        scratch_ = std::make_unique<char[]>(kPiece);
    return scratch_.get();
}

void Connection::enter(Phase phase) {
    phase_ = phase;
    ++generation_;
    moved_ = 0;
    if (phase == Phase::kBusy || phase == Phase::kStalled) {
        timer_.cancel();
        return;
    }
    timer_.expires_after(phase == Phase::kHeader   ? kHeaderTime
                         : phase == Phase::kLinger ? kLingerTime
                                                   : kSpeedWindow);
    watch(generation_);
}

void Connection::watch(std::uint64_t generation) {
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
        if (ec || generation != self->generation_)
            return;
        const bool moving = self->phase_ == Phase::kBody || self->phase_ == Phase::kAnswer;
        const auto floor = kSpeedFloor * static_cast<std::uint64_t>(kSpeedWindow.count());
        if (moving && self->moved_ >= floor) {
            self->moved_ = 0;
            self->timer_.expires_after(kSpeedWindow);
            return self->watch(generation);
        }
        self->abort();
    });
}

void Connection::log(int status) {
    std::fprintf(stderr, "%s %s %d %llu\n", printable(method_).c_str(), printable(path_).c_str(),
                 status, static_cast<unsigned long long>(body_bytes_));
}

void Connection::abort() {
    error_code ignored;
    timer_.cancel();
    pace_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void Connection::start() {
    if (!stream_.tls())
        return wait_for_request();
    // The handshake has the time of a request header; one that fails just ends the connection.
    enter(Phase::kHeader);
    stream_.async_handshake([self = shared_from_this()](error_code ec) {
        if (ec)
            return self->abort();
        self->wait_for_request();
    });
}

void Connection::wait_for_request() {
    enter(Phase::kHeader);
    parser_.emplace();
    // Each kind of request bounds its own body. (Boost 1.74 compares a length with boost::none as
    // over the limit, so "no limit" is the largest one.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Under TLS the next request may already sit decrypted or undecrypted inside the TLS layer,
    // where a wait on the socket does not see it.
    if (buffer_.size() > 0 || stream_.tls())
        return read_header();
    // A pipelined request is already in the buffer; otherwise wait until the client has something
    // to say before reading, so an idle connection holds no read buffer.
    buffer_.shrink_to_fit();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (ec)
            return self->abort();
        self->read_header();
    });
}

void Connection::read_header() {
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
}

void Connection::on_header(error_code ec) {
    speak();
    if (ec) {
        // A header that is not HTTP gets an answer; a client that went away does not.
        const bool malformed =
            ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (!malformed || !socket_.is_open())
            return abort();
        method_ = "-";
        path_ = "-";
        keep_alive_ = false;
        return reply(status_only(400, true));
    }
    const auto& header = parser_->get();
    method_ = std::string(header.method_string());
    const std::string_view target = header.target();
    path_ = percent_decode(target.substr(0, target.find('?')));
    keep_alive_ = header.keep_alive();
    body_bytes_ = 0;
    const bool has_body =
        parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
    request_ = server_.classify(header.method(), path_, header);
    switch (request_.kind) {
        case Kind::kRefused:
            return reply(status_only(request_.refusal, has_body));
        case Kind::kDownload: {
            Answer answer = server_.answer_download(request_);
            answer.close = answer.close || has_body;
            return reply(std::move(answer));
        }
        case Kind::kBlock:
            if (server_.drops(request_)) {
                log(0);
                return abort();
            }
            break;
        default:
            break;
    }
    start_body();
}

void Connection::start_body() {
    held_body_ = request_.kind != Kind::kDiscard;
    if (held_body_) {
        const auto length = parser_->content_length();
        if (length && *length > server_.options.max_body)
            return reply(status_only(413, true));
        block_ = server_.take_buffer();
        block_.place_at(request_.kind == Kind::kBlock ? request_.range.first : 0);
        try {
            block_.reserve(length ? static_cast<std::size_t>(*length)
                                  : (parser_->chunked() ? server_.options.max_body : 0));
        } catch (const std::bad_alloc&) {
            return reply(status_only(503, true));
        }
        if (request_.kind == Kind::kBlock)
            lane_ = server_.desk.open(block_.tail(), this);
    }
    // A body of known length is read straight from the socket into where it goes; the parser
    // only takes chunked bodies apart.
    raw_left_ = parser_->chunked() ? 0 : parser_->content_length().value_or(0);
    if (parser_->chunked())
        buffer_.reserve(kPiece);
    enter(Phase::kBody);
    const auto expect = parser_->get()[http::field::expect];
    if (parser_->is_done() || !beast::iequals(expect, "100-continue"))
        return read_body();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec)
                             return self->abort();
                         self->read_body();
                     });
}

bool Connection::held_back(void (Connection::*next)()) {
    if (!server_.pacer || RatePacer::clock::now() >= paced_until_)
        return false;
    pace_timer_.expires_at(paced_until_);
    pace_timer_.async_wait([self = shared_from_this(), next](error_code ec) {
        if (ec || !self->socket_.is_open())
            return;
        ((*self).*next)();
    });
    return true;
}

std::size_t Connection::paced(std::size_t room) const {
    return server_.pacer ? std::min(room, server_.pacer->piece()) : room;
}

void Connection::read_body() {
    if (!parser_->chunked())
        return read_raw();
    if (parser_->is_done())
        return finish_request();
    if (held_back(&Connection::read_body))
        return;
    auto& body = parser_->get().body();
    std::size_t room = kPiece;
    bool probe = false;
    if (!held_body_) {
        body.data = scratch();
    } else if (block_.room() > 0) {
        body.data = block_.tail();
        room = block_.room();
    } else {
        // Full, yet the body goes on (a chunked body has no length to refuse up front): one byte
        // more tells whether it is longer than allowed.
        body.data = &overflow_;
        room = 1;
        probe = true;
    }
    room = paced(room);
    body.size = room;
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this(), room, probe](error_code ec, std::size_t) {
                              self->on_body(ec, room, probe);
                          });
}

void Connection::on_body(error_code ec, std::size_t room, bool probe) {
    if (ec == http::error::need_buffer)
        ec = {};
    if (ec)
        return abort();
    const std::size_t got = room - parser_->get().body().size;
    if (probe && got > 0) {
        drop_lane();
        return reply(status_only(413, true));
    }
    took(got);
    read_body();
}

void Connection::read_raw() {
    if (raw_left_ == 0)
        return finish_request();
    if (held_back(&Connection::read_raw))
        return;
    char* into = held_body_ ? block_.tail() : scratch();
    const auto room = paced(static_cast<std::size_t>(
        std::min<std::uint64_t>(held_body_ ? block_.room() : kPiece, raw_left_)));
    // What came in behind the header is taken first.
    if (buffer_.size() > 0) {
        const std::size_t n = net::buffer_copy(net::buffer(into, room), buffer_.data());
        buffer_.consume(n);
        return on_raw(n);
    }
    stream_.async_read_some(net::buffer(into, room),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                                if (ec)
                                    return self->abort();
                                self->on_raw(n);
                            });
}

void Connection::on_raw(std::size_t n) {
    raw_left_ -= n;
    took(n);
    read_raw();
}

void Connection::took(std::size_t n) {
    moved_ += n;
    body_bytes_ += n;
    if (server_.pacer && n > 0)
        paced_until_ = server_.pacer->charge(n);
    if (held_body_) {
        block_.commit(n);
        if (lane_)
            server_.desk.add(lane_, n);
    }
}

void Connection::finish_request() {
    enter(Phase::kBusy);
    if (server_.stalls(request_)) {
        log(0);
        drop_lane();
        server_.give_back(std::move(block_));
        // Never answered: what the client sends is dropped until it gives up or the service stops.
        enter(Phase::kStalled);
        return drain();
    }
    if (request_.kind == Kind::kBlock) {
        body_read_ = std::chrono::steady_clock::now();
        return finish_block(false);
    }
    const std::string_view body = block_.view();
    Answer answer = status_only(200);
    if (request_.kind == Kind::kUpload) {
        answer = server_.answer_upload(body);
    } else if (request_.kind == Kind::kSceneQuery) {
        answer = server_.answer_scene(request_, body);
    }
    server_.give_back(std::move(block_));
    reply(std::move(answer));
}

void Connection::finish_block(bool waited) {
    // The desk calls back from another thread when the digest can be had: when the body's last
    // bytes have been digested alongside another body, or when a thread doing that lets go. It
    // holds the connection weakly; the timer below keeps it alive. A call back that comes after
    // the timer has had the block answered finds another lane, or none, and is ignored.
    const auto resume = [weak = weak_from_this(), lane = std::weak_ptr(lane_),
                         executor = stream_.get_executor()] {
        net::post(executor, [weak, lane] {
            const auto self = weak.lock();
            if (self && self->lane_ && self->lane_ == lane.lock())
                self->finish_block(true);
        });
    };
    auto digest = server_.desk.finish(lane_, !waited, resume);
    if (!digest) {
        // A wait for a partner has its limit, after which the rest is digested alone; a wait for
        // another thread to let go is short, and this only catches a call back that never came.
        timer_.expires_after(DigestDesk::kPartnerWindow);
        timer_.async_wait([self = shared_from_this(), generation = generation_](error_code ec) {
            if (!ec && generation == self->generation_ && self->lane_)
                self->finish_block(true);
        });
        return;
    }
    lane_.reset();
    Answer answer = server_.answer_block(request_, block_.view(), *digest);
    server_.give_back(std::move(block_));
    // The delay counts from the body's end: a wait for a partner's bytes is part of it.
    reply(std::move(answer), body_read_);
}

void Connection::drop_lane() {
    // Another thread may still be reading the body: the desk then keeps its memory until it is
    // done, and block_ is left empty.
    if (lane_)
        server_.desk.close(lane_, block_);
    lane_.reset();
}

void Connection::reply(Answer answer, std::chrono::steady_clock::time_point ready) {
    if (server_.options.delay_ms <= 0)
        return send(std::move(answer));
    enter(Phase::kBusy);
    timer_.expires_at(ready + std::chrono::milliseconds(server_.options.delay_ms));
    timer_.async_wait([self = shared_from_this(), generation = generation_,
                       answer = std::make_shared<Answer>(std::move(answer))](error_code ec) {
        if (ec || generation != self->generation_)
            return;
        self->send(std::move(*answer));
    });
}

void Connection::send(Answer answer) {
    std::uint64_t length = answer.body.size();
    if (answer.file) {
        file_ = UniqueFd(::open(answer.file->data_path().c_str(), O_RDONLY | O_CLOEXEC));
        if (file_) {
            file_offset_ = 0;
            file_end_ = answer.file->info().size;
            length = file_end_;
            answer.content_type = "application/octet-stream";
        } else {
            answer = status_only(500, answer.close);
            length = 0;
        }
    }
    log(answer.status);

    close_after_ = answer.close || !keep_alive_;
    std::string_view reason = http::obsolete_reason(http::int_to_status(answer.status));
    if (reason.empty() || reason.front() == '<')
        reason = "Status";
    out_ = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason) + "\r\n";
    if (!answer.content_type.empty())
        out_ += "Content-Type: " + answer.content_type + "\r\n";
    if (!answer.range.empty())
        out_ += "Range: " + answer.range + "\r\n";
    out_ += "Content-Length: " + std::to_string(length) + "\r\n";
    if (close_after_) {
        out_ += "Connection: close\r\n";
    } else if (parser_->get().version() < 11) {
        out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    out_ += answer.body;
    enter(Phase::kAnswer);
    write_out(out_.data(), out_.size());
}

void Connection::write_out(const char* data, std::size_t size) {
    // Piece by piece rather than in one composed write, so the timer sees a slow reader's progress.
    stream_.async_write_some(net::buffer(data, size),
                             [self = shared_from_this(), data, size](error_code ec, std::size_t n) {
                                 if (ec)
                                     return self->abort();
                                 self->moved_ += n;
                                 if (n < size)
                                     return self->write_out(data + n, size - n);
                                 self->on_written();
                             });
}

void Connection::on_written() {
    if (file_ && file_offset_ < file_end_) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file_end_ - file_offset_));
        ssize_t got;
        do {
            got = ::pread(file_.get(), scratch(), want, static_cast<off_t>(file_offset_));
        } while (got < 0 && errno == EINTR);
        // A file that ends early cannot finish an answer whose length is already sent.
        if (got <= 0)
            return abort();
        file_offset_ += static_cast<std::uint64_t>(got);
        return write_out(scratch(), static_cast<std::size_t>(got));
    }
    file_ = UniqueFd();
    out_.clear();
    if (close_after_)
        return linger();
    wait_for_request();
}

void Connection::linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    enter(Phase::kLinger);
    drain();
}

void Connection::drain() {
    socket_.async_read_some(net::buffer(scratch(), kPiece),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                                if (ec)
                                    return self->abort();
                                self->drain();
                            });
}

}  // namespace

Server::Server(Options options_in, std::unordered_map<std::string, std::string> accounts)
    : options(std::move(options_in)),
      pacer(options.rate_limit > 0 ? std::make_unique<RatePacer>(options.rate_limit) : nullptr),
      accounts_(std::move(accounts)),
      tls_(options.tls_cert.empty()
               ? std::nullopt
               : std::make_optional(make_tls_context(options, &Connection::on_client_hello))),
      store_(options.data_dir, options.max_spans),
      io_(std::make_unique<net::io_context>(options.threads)),
      accept_strand_(net::make_strand(*io_)) {
    work_.emplace(io_->get_executor());
    retry_.emplace(*accept_strand_);
    // Every connection may hold a socket and a downloaded file; the rest of the descriptors are
    // kept for the listener, the event loop and the files each thread writes (data, direct,
    // record).
    rlimit limit{};
    std::uint64_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        descriptors = limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
    }
    const std::uint64_t reserved = 16 + 3 * static_cast<std::uint64_t>(options.threads);
    const std::uint64_t allowed = descriptors > reserved + 2 ? (descriptors - reserved) / 2 : 1;
    max_open_ = std::min<std::uint64_t>(options.max_connections, allowed);
}

Server::~Server() {
    // Dropping the event loop drops the connections still open; they must not ask for more.
    stopping_ = true;
    work_.reset();
    retry_.reset();
    acceptor_.reset();
    accept_strand_.reset();
    io_.reset();
}

int Server::bind() {
    error_code ec;
    tcp::resolver resolver(*io_);
    const auto endpoints = resolver.resolve(options.host, std::to_string(options.port),
                                            tcp::resolver::numeric_service, ec);
    if (ec)
        return -1;
    for (const auto& entry : endpoints) {
        tcp::acceptor acceptor(*accept_strand_);
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec)
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(entry.endpoint(), ec);
        if (!ec)
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec)
            continue;
        const int port = acceptor.local_endpoint(ec).port();
        if (ec)
            continue;
        acceptor_.emplace(std::move(acceptor));
        return port;
    }
    return -1;
}

bool Server::run() {
    if (!acceptor_)
        return false;
    net::post(*accept_strand_, [this] { accept(); });
    const auto serve = [this] {
        while (true) {
            try {
                io_->run();
                return;
            } catch (const std::exception& error) {
                // Only the connection whose handler threw is lost.
                std::fprintf(stderr, "vod-service: %s\n", error.what());
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < options.threads; ++i)
        threads.emplace_back(serve);
    serve();
    for (std::thread& thread : threads)
        thread.join();
    return true;
}

void Server::stop() {
    stopping_ = true;
    io_->stop();
}

void Server::accept() {
    if (stopping_)
        return;
    if (open_ >= max_open_) {
        // Further clients wait in the listen queue until a connection ends or is closed to make
        // room for them.
        accept_paused_ = true;
        return make_way();
    }
    acceptor_->async_accept(net::make_strand(*io_), [this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || stopping_)
            return;
        if (ec) {
            // Out of descriptors or memory, or a client that left before it was taken: try again
            // shortly rather than spin on a failure that persists.
            retry_->expires_after(std::chrono::milliseconds(100));
            retry_->async_wait([this](error_code wait_error) {
                if (!wait_error)
                    accept();
            });
            return;
        }
        error_code ignored;
        // Without it every keep-alive answer waits for a delayed ACK.
        socket.set_option(tcp::no_delay(true), ignored);
        ++open_;
        const auto executor = socket.get_executor();
        const std::uint64_t silent_id = next_silent_id_++;
        auto connection = std::make_shared<Connection>(*this, std::move(socket), silent_id);
        {
            std::lock_guard lock(silent_mutex_);
            silent_.emplace(silent_id, Silent{connection, std::chrono::steady_clock::now()});
        }
        net::dispatch(executor, [connection] { connection->start(); });
        accept();
    });
}

void Server::make_way() {
    if (stopping_ || !accept_paused_)
        return;
    // Only for a client that is there: the listening socket is readable while one waits.
    pollfd waiting{acceptor_->native_handle(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0) {
        if (queue_watched_)
            return;
        queue_watched_ = true;
        acceptor_->async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
            queue_watched_ = false;
            if (!ec)
                make_way();
        });
        return;
    }
    std::shared_ptr<Connection> oldest;
    std::chrono::steady_clock::duration wait{};
    {
        std::lock_guard lock(silent_mutex_);
        if (silent_.empty())
            return;  // every connection has spoken: the next one to end lets a client in
        const auto first = silent_.begin();
        wait = first->second.since + kSilentGrace - std::chrono::steady_clock::now();
        if (wait <= wait.zero()) {
            oldest = first->second.connection.lock();
            silent_.erase(first);
        }
    }
    if (wait > wait.zero()) {
        retry_->expires_after(wait);
        retry_->async_wait([this](error_code ec) {
            if (!ec)
                make_way();
        });
        return;
    }
    // A connection already on its way out frees its place without help; either way the place
    // is taken up in connection_closed().
    if (oldest)
        oldest->evict();
}

void Server::spoke(std::uint64_t silent_id) {
    std::lock_guard lock(silent_mutex_);
    silent_.erase(silent_id);
}

void Server::connection_closed() {
    --open_;
    if (stopping_)
        return;
    net::post(*accept_strand_, [this] {
        if (accept_paused_ && open_ < max_open_) {
            accept_paused_ = false;
            accept();
        }
    });
}

Request Server::classify(http::verb method, const std::string& path, const http::fields& fields) {
    Request request;
    constexpr std::string_view kFiles = "/files/";
    constexpr std::string_view kUploads = "/u/";
    const std::string_view view = path;
    if (method == http::verb::get) {
        if (view.substr(0, kFiles.size()) == kFiles) {
            const std::string_view rest = view.substr(kFiles.size());
            if (rest.size() > 40 && rest[40] == '/' &&
                SessionStore::well_formed_id(rest.substr(0, 40))) {
                request.kind = Kind::kDownload;
                request.session_id = rest.substr(0, 40);
            }
        }
        return request;
    }
    if (method != http::verb::post)
        return request;
    if (path == "/upload") {
        request.kind = Kind::kUpload;
    } else if (path == "/discard") {
        request.kind = Kind::kDiscard;
    } else if (view.substr(0, kUploads.size()) == kUploads &&
               SessionStore::well_formed_id(view.substr(kUploads.size()))) {
        const auto range = parse_content_range(fields["Content-Range"]);
        if (!range) {
            request.refusal = 400;
            return request;
        }
        request.range = *range;
        request.session_id = view.substr(kUploads.size());
        if (range->query) {
            request.kind = Kind::kSceneQuery;
        } else {
            request.kind = Kind::kBlock;
            request.block_number = ++block_requests_;
            request.digest = std::string(fields["Content-MD5"]);
        }
    }
    return request;
}

Answer Server::answer_upload(std::string_view body) {
    if (options.upload_status)
        return json_answer(*options.upload_status, {});
    const SecretLookup secrets = [this](std::string_view access_key) -> std::optional<std::string> {
        const auto it = accounts_.find(std::string(access_key));
        if (it == accounts_.end())
            return std::nullopt;
        return it->second;
    };
    const TokenVerdict verdict =
        verify_upload_request(body, secrets, now_seconds(), options.max_file_size);
    if (verdict.status != kStatusSuccess)
        return json_answer(verdict.status, {});

    const SessionInfo info{verdict.access_key, verdict.policy.filename, verdict.policy.filekey,
                           verdict.policy.filesize};
    const auto session = store_.open(info);
    if (!session)
        return json_answer(kStatusSystemError, {});
    return json_answer(kStatusSuccess, base_url + "/u/" + session->id());
}

Answer Server::answer_scene(const Request& request, std::string_view body) {
    if (!body.empty())
        return status_only(400);
    if (options.fail_scene)
        return status_only(*options.fail_scene);
    const auto session = store_.find(request.session_id);
    if (!session)
        return status_only(404);
    if (request.range.total != session->info().size)
        return status_only(400);
    if (session->complete())
        return json_answer(std::nullopt, download_url(*session));
    Answer answer = status_only(308);
    answer.range = session->held().to_range_header();
    return answer;
}

Answer Server::answer_block(const Request& request, std::string_view body, const std::string& md5) {
    if (const auto fault = options.fail_blocks.find(request.block_number);
        fault != options.fail_blocks.end()) {
        return status_only(fault->second);
    }
    const auto session = store_.find(request.session_id);
    if (!session)
        return status_only(404);
    const ContentRange& range = request.range;
    if (range.total != session->info().size || range.last - range.first + 1 != body.size()) {
        return status_only(400);
    }
    const auto digest = parse_content_md5(request.digest);
    if (!digest)
        return status_only(400);
    if (*digest != md5)
        return status_only(401);
    switch (session->write_block(range.first, body)) {
        case BlockOutcome::kTaken:
            return status_only(206);
        case BlockOutcome::kCompleted:
            return json_answer(std::nullopt, download_url(*session));
        case BlockOutcome::kTooManySpans: {
            Answer answer = status_only(400);
            answer.content_type = "text/plain";
            answer.body = "too many separate spans";
            return answer;
        }
        case BlockOutcome::kStorageFailed:
            break;
    }
    return status_only(500);
}

Answer Server::answer_download(const Request& request) {
    const auto session = store_.find(request.session_id);
    if (!session || !session->complete())
        return status_only(404);
    Answer answer;
    answer.file = session;
    return answer;
}

BlockBuffer Server::take_buffer() {
    std::lock_guard lock(pool_mutex_);
    if (pool_.empty())
        return {};
    BlockBuffer buffer = std::move(pool_.back());
    pool_.pop_back();
    return buffer;
}

void Server::give_back(BlockBuffer buffer) {
    std::lock_guard lock(pool_mutex_);
    if (buffer.allocated() > 0 && pool_.size() < 2 * static_cast<std::size_t>(options.threads))
        pool_.push_back(std::move(buffer));
}

std::string Server::download_url(const Session& session) const {
    return base_url + "/files/" + session.id() + "/" + url_escape(session.info().filename);
}

Service::Service(Options options, std::unordered_map<std::string, std::string> accounts)
    : server_(std::make_unique<Server>(std::move(options), std::move(accounts))) {}

Service::~Service() = default;

int Service::bind() {
    const int port = server_->bind();
    if (port <= 0)
        return -1;
    const std::string& host = server_->options.host;
    listen_url_ = std::string(server_->tls() ? "https://" : "http://") +
                  (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                  std::to_string(port);
    server_->base_url =
        server_->options.public_url.empty() ? listen_url_ : server_->options.public_url;
    return port;
}

bool Service::run() {
    return server_->run();
}

void Service::stop() {
    server_->stop();
}

}  // namespace vod_service
