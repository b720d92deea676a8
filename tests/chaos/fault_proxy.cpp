// fault-proxy: an HTTP/1.1 relay for chaos tests that stands between uploader-cli and
// vod-service on loopback and breaks exchanges on purpose, as a flaky network and gateway would.
//
//   fault-proxy --upstream 127.0.0.1:PORT [--listen 127.0.0.1:0] [--seed N] [--stats FILE]
//               [--log FILE]
//               [--reset-body P] [--drop P] [--stall P] [--stall-ms M] [--delay P]
//               [--delay-ms M] [--truncate P] [--truncate-head P] [--gateway-error P]
//               [--max-connections N]
//
// The first line on standard output is the URL it listens on. Each request draws at most one
// fault, from a generator seeded with --seed and the request's number (requests are numbered in
// the order their headers arrive), so a seed gives the same faults to the same sequence of
// requests. Faults:
//   reset-body     forward part of the request body, then reset both connections
//   drop           forward the whole request, take the service's answer, close without answering
//   stall          the same, but hold the connection for --stall-ms first
//   delay          hold the answer for --delay-ms, then send it
//   truncate       send the head and only a leading part of the body, then close (answers
//                  without a body pass whole)
//   truncate-head  send only a leading part of the head, then close. libcurl takes a head cut
//                  after its status line for a whole answer with an empty body
//   gateway-error  answer 502 or 503 itself; the request never reaches the service
// When the service cannot be reached (it was killed), a request is answered 502 or reset.
//
// Counters (faults per kind, request body bytes read from clients and forwarded) go to --stats
// as "name value" lines, rewritten atomically every 100 ms and on exit, and to standard error
// on SIGTERM or SIGINT; --log FILE gets one line per request saying what became of it.
// Loopback only; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace {

// The order of these values matters. They index config.chance, stats.injected and fault_names, and
// choose_fault walks from fault_reset_body up to fault_gateway_502. A new kind with its own chance
// has to go before fault_gateway_502, or the walk misses it; fault_kinds is the array size and
// stays last.
enum fault_kind {
    fault_none,
    fault_reset_body,
    fault_drop,
    fault_stall,
    fault_delay,
    fault_truncate,
    fault_truncate_head,
    fault_gateway_502,
    fault_gateway_503,
    fault_kinds
};

// Same order as the enum. A name appears as it stands in the log and with "fault_" in front in the
// counters, so the drop entry becomes the line "fault_drop N".
const char* const fault_names[fault_kinds] = {"none",          "reset_body",  "drop",
                                              "stall",         "delay",       "truncate",
                                              "truncate_head", "gateway_502", "gateway_503"};

// Filled by parse_options before the first connection thread starts and only read afterwards,
// which is why the threads use it without a lock. A listen_port of 0 lets the kernel pick a free
// port, which main then prints.
struct options {
    std::string listen_host = "127.0.0.1";
    int listen_port = 0;
    int upstream_port = 0;
    uint64_t seed = 1;
    double chance[fault_kinds] = {};  // [fault_gateway_502] stands for both gateway errors
    int stall_ms = 3000;
    int delay_ms = 300;
    std::string stats_path;
    std::string log_path;
    int max_connections = 128;
};

// Connection threads raise these while main reads them, hence the atomics. Each counter is
// independent: a snapshot taken in the middle of an exchange may show one of two related counters
// raised and the other not yet.
struct counters {
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> injected[fault_kinds] = {};
    // The two upstream_down counters are for requests whose connection to the service could not be
    // opened. upstream_lost is for exchanges where the connection opened and then failed before
    // the service had done its part.
    std::atomic<uint64_t> upstream_down_502{0};
    std::atomic<uint64_t> upstream_down_reset{0};
    std::atomic<uint64_t> upstream_lost{0};
    // Bytes taken from clients include those thrown away for an answer made by the proxy. The
    // forwarded pair grows only after a send to the service succeeds, so it can lag behind this
    // one. The "block" counters cover the subset belonging to requests with a concrete
    // Content-Range.
    std::atomic<uint64_t> client_body_bytes{0};
    std::atomic<uint64_t> client_block_bytes{0};
    std::atomic<uint64_t> forwarded_body_bytes{0};
    std::atomic<uint64_t> forwarded_block_bytes{0};
};

options config;
counters stats;
// Raised by main before a connection's thread starts and lowered by that thread after serve
// returns. Main stops watching the listener while this is at config.max_connections.
std::atomic<int> active_connections{0};
std::FILE* log_file = nullptr;  // open for the life of the process
std::mutex log_lock;
const auto started = std::chrono::steady_clock::now();
// Lock-free, so the signal handler may set it.
std::atomic<int> stop_signal{0};

// Tested only while no blank line has been found and before another read, so the buffer can pass
// this limit by one read of up to 64 KiB.
constexpr std::size_t max_head_bytes = 64 * 1024;
// Answers up to this size are taken whole before a fault decides their fate; larger ones (a
// download through the proxy) pass straight through.
constexpr uint64_t max_held_answer = 8 * 1024 * 1024;
// Applies to each single send or receive, not to a whole exchange. It also ends a kept-alive
// connection on which no further request arrives.
constexpr int client_timeout_s = 30;
constexpr int upstream_timeout_s = 60;

// Does nothing but set the flag, as little else is allowed in a signal handler. The accept loop,
// serve and pause_for each poll it and wind down by themselves.
void on_signal(int signal_number) {
    stop_signal.store(signal_number);
}

// splitmix64: the per-request stream of draws.
struct draws {
    // Set by serve from the seed and the request number, so a request's draws do not depend on
    // which thread runs it or on what other requests draw.
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them into 0 up to but
    // not including 1. A chance of 1 therefore hits on every draw and a chance of 0 on none.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Gives 0 to n - 1. With n == 0 it returns 0 without using up a draw.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};

// Sole owner of a descriptor, with -1 meaning none. Declaring the moves removes the copies, so two
// owners can't close the same number. Any return from serve thus closes both of its connections.
class socket_owner {
  public:
    socket_owner() = default;
    explicit socket_owner(int fd) : _fd(fd) {}
    ~socket_owner() { close(); }
    // The source is left at -1. Otherwise its destructor would close a descriptor that now belongs
    // to this object, or one the kernel has since handed out again.
    socket_owner(socket_owner&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    socket_owner& operator=(socket_owner&& other) noexcept {
        if (this != &other) {
            close();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    void close() {
        if (_fd >= 0)
            ::close(_fd);
        // Clearing the number makes a second close, such as the destructor's after an explicit
        // one, do nothing.
        _fd = -1;
    }
    // Closes with a TCP reset instead of an orderly end.
    void reset() {
        if (_fd < 0)
            return;
        // Lingering switched on with a time of zero makes close discard unsent data and send a
        // reset, so the peer sees an error rather than the end of the stream.
        linger hard{1, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

  private:
    int _fd = -1;
};

void set_timeouts(int fd, int seconds) {
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Heads and bodies go out in separate sends. Without this option a small later send could wait
    // for the peer to acknowledge the earlier one, adding delays that no fault asked for.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of SIGPIPE. After a failure some bytes may already
        // have gone out, so callers give up the connection rather than try again.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads more bytes into `buffer`; false at the end of the stream, an error or a timeout.
bool read_more(int fd, std::string& buffer, std::size_t most = 64 * 1024) {
    char chunk[64 * 1024];
    // Repeats only when a signal interrupts the call; one successful receive ends it, however few
    // bytes it brought.
    while (true) {
        const ssize_t n = ::recv(fd, chunk, std::min(most, sizeof chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

// Takes one message head (up to the blank line) out of `pending`, reading as needed.
std::optional<std::string> read_head(int fd, std::string& pending) {
    while (true) {
        // The buffer is searched before any read, because the previous read may already have
        // brought this head. Whatever follows the blank line, body bytes or a further request,
        // stays in `pending` for the next step.
        const std::size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The four bytes of the blank line stay with the head, so it can be forwarded exactly
            // as received.
            std::string head = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            return head;
        }
        if (pending.size() > max_head_bytes || !read_more(fd, pending))
            return std::nullopt;
    }
}

// The value of a header in a head, any letter case; nullopt when absent.
std::optional<std::string> header_value(const std::string& head, const char* name) {
    const std::size_t name_size = std::strlen(name);
    // Starting at the first line break skips the request or status line, so that line is never
    // taken for a header.
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
        const std::size_t start = line + 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start)
            break;
        // The length test keeps the index inside the line, and the colon must follow the name
        // directly, so "Content-Length" does not match a longer name that begins the same way. The
        // first matching line wins.
        if (end - start > name_size && head[start + name_size] == ':' &&
            ::strncasecmp(head.c_str() + start, name, name_size) == 0) {
            std::string value = head.substr(start + name_size + 1, end - start - name_size - 1);
            const std::size_t first = value.find_first_not_of(" \t");
            const std::size_t last = value.find_last_not_of(" \t");
            // A header that is present but blank gives an empty string, not nullopt. serve relies
            // on this difference to tell an unusable Content-Length from a missing one.
            return first == std::string::npos ? std::string()
                                              : value.substr(first, last - first + 1);
        }
        line = end;
    }
    return std::nullopt;
}

// The value is lowered but `token` is not, so callers pass it in lower case. It is a substring
// search: "gzip, Chunked" contains "chunked".
bool contains_token(const std::optional<std::string>& value, const char* token) {
    if (!value)
        return false;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(token) != std::string::npos;
}

// nullopt means either absent or unusable; a caller that must tell them apart asks header_value as
// well.
std::optional<uint64_t> content_length(const std::string& head) {
    const auto value = header_value(head, "Content-Length");
    if (!value)
        return std::nullopt;
    // At most 15 digits keeps the value below 10^15, so stoull cannot overflow and the body_size +
    // 1 in serve cannot wrap.
    if (value->empty() || value->size() > 15 ||
        value->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(*value);
}

// Opens a fresh connection for each request that is forwarded. Failure comes back as an empty
// owner, which serve treats as the service being down.
socket_owner connect_upstream() {
    socket_owner fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(config.upstream_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Set before connecting because on Linux the send timeout also bounds connect.
    set_timeouts(fd.get(), upstream_timeout_s);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fd.close();
    return fd;
}

// Sleeps up to `ms`, waking early when the proxy is told to stop.
void pause_for(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Sleeps in 20 ms steps, so a stop signal is noticed within about that time even during a long
    // stall.
    while (stop_signal == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// One line in --log per request, written when the exchange ends: the time since the start, its
// number, request line and Content-Range, the fault drawn and what became of the exchange.
struct exchange_record {
    uint64_t number = 0;
    std::string request;
    std::string range;
    fault_kind fault = fault_none;
    // Stands whenever serve returns without setting another outcome, for instance when the client
    // disappears while its body is being read.
    std::string outcome = "client went away";

    exchange_record() = default;
    // A copy would write a second line for the same request when destroyed.
    exchange_record(const exchange_record&) = delete;
    exchange_record& operator=(const exchange_record&) = delete;
    // Writing from the destructor gives every way out of an iteration in serve its line, early
    // returns and `continue` included, with the outcome last set.
    ~exchange_record() {
        if (log_file == nullptr)
            return;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        std::lock_guard<std::mutex> guard(log_lock);
        std::fprintf(log_file, "%lld ms: %llu %s [%s] fault=%s: %s\n", static_cast<long long>(ms),
                     static_cast<unsigned long long>(number), request.c_str(), range.c_str(),
                     fault_names[fault], outcome.c_str());
        // Flushed line by line because the process ends through _exit, which does not write out
        // stdio buffers.
        std::fflush(log_file);
    }
};

// Lays the chances end to end on the range 0 to 1 and finds the one the draw lands in. With
// reset-body 0.1 and drop 0.2, a draw of 0.25 misses the first, leaves 0.15, and hits drop. A draw
// beyond their sum means no fault.
fault_kind choose_fault(draws& d) {
    double r = d.unit();
    for (int kind = fault_reset_body; kind <= fault_gateway_502; ++kind) {
        if (r < config.chance[kind]) {
            // Only a gateway error uses a second draw, splitting evenly between 502 and 503. Later
            // draws for the same request continue this stream, so adding or removing one changes
            // what a given seed produces.
            if (kind == fault_gateway_502 && d.below(2) == 1)
                return fault_gateway_503;
            return static_cast<fault_kind>(kind);
        }
        r -= config.chance[kind];
    }
    return fault_none;
}

// Any status other than 502 gives the 503 text. The exact Content-Length lets the client keep its
// connection when `close` is false.
std::string gateway_answer(int status, bool close) {
    const std::string body = status == 502 ? "bad gateway\n" : "service unavailable\n";
    return "HTTP/1.1 " + std::to_string(status) +
           (status == 502 ? " Bad Gateway" : " Service Unavailable") +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// Moves up to `count` request body bytes from the client (what `pending` holds first) to
// `upstream`, or drops them when there is none. Counts both sides. False when the client
// went away (`client_lost`) or the service did.
bool pass_body(int client, std::string& pending, int upstream, uint64_t count, bool block,
               bool& client_lost) {
    client_lost = false;
    while (count > 0) {
        // Reads only when nothing is buffered, and asks for no more than this body still needs.
        if (pending.empty() && !read_more(client, pending, std::min<uint64_t>(count, 64 * 1024))) {
            client_lost = true;
            return false;
        }
        // `pending` may already hold the start of the next request, so no more than `count` bytes
        // are taken from it.
        const std::size_t take =
            static_cast<std::size_t>(std::min<uint64_t>(count, pending.size()));
        stats.client_body_bytes += take;
        if (block)
            stats.client_block_bytes += take;
        // A negative `upstream` means read and discard. The body still has to be consumed, or its
        // bytes would be parsed as the next request's head on a kept-alive connection.
        if (upstream >= 0) {
            if (!send_all(upstream, pending.data(), take))
                return false;
            stats.forwarded_body_bytes += take;
            if (block)
                stats.forwarded_block_bytes += take;
        }
        pending.erase(0, take);
        count -= take;
    }
    return true;
}

// Runs one client connection on its own thread, one request at a time. Each round reads a head,
// draws a fault, forwards head and body, collects the answer and then applies the fault to it.
// `pending` lives outside the loop because it can carry bytes from one request to the next.
void serve(socket_owner client) {
    set_timeouts(client.get(), client_timeout_s);
    std::string pending;
    while (stop_signal == 0) {
        const std::optional<std::string> head = read_head(client.get(), pending);
        if (!head)
            return;
        // The atomic increment gives each request its own number even when several connections
        // deliver heads at once.
        const uint64_t number = ++stats.requests;
        draws d{config.seed * 0xD1B54A32D192ED03ULL + number};
        const fault_kind fault = choose_fault(d);
        // Declared inside the loop so that it is destroyed, and its line written, at the end of
        // each request rather than of the connection.
        exchange_record record;
        record.number = number;
        record.request = head->substr(0, head->find("\r\n"));
        record.fault = fault;

        const bool chunked = contains_token(header_value(*head, "Transfer-Encoding"), "chunked");
        const std::optional<uint64_t> length = content_length(*head);
        // pass_body needs a byte count, so a chunked body or an unreadable length is refused. The
        // connection closes as well, since where the next request would start is unknown.
        if (chunked || (!length && header_value(*head, "Content-Length"))) {
            const std::string refusal =
                "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(client.get(), refusal.data(), refusal.size());
            record.outcome = "refused: no length";
            return;
        }
        const uint64_t body_size = length.value_or(0);
        // A block carries "bytes FIRST-LAST/SIZE"; the scene query "bytes */SIZE".
        const auto range = header_value(*head, "Content-Range");
        const bool block = range && range->find('*') == std::string::npos;
        record.range = range.value_or("");
        // HTTP/1.0 is treated as closing after one answer, whatever its Connection header says.
        const bool client_closes = contains_token(header_value(*head, "Connection"), "close") ||
                                   head->find(" HTTP/1.0\r\n") != std::string::npos;
        bool client_lost = false;

        if (fault == fault_gateway_502 || fault == fault_gateway_503) {
            // A fault is counted where it takes effect, not where it is drawn. The log can
            // therefore name a fault that the counters lack, for instance when the service was
            // down or the answer was too long to hold.
            stats.injected[fault]++;
            if (!pass_body(client.get(), pending, -1, body_size, block, client_lost))
                return;
            const std::string answer =
                gateway_answer(fault == fault_gateway_502 ? 502 : 503, client_closes);
            record.outcome = "answered by the proxy";
            if (!send_all(client.get(), answer.data(), answer.size()) || client_closes)
                return;
            continue;
        }

        socket_owner upstream = connect_upstream();
        if (!upstream) {
            // An even choice between a reset and a 502, drawn from the request's own stream so
            // that it also follows the seed.
            if (d.below(2) == 0) {
                stats.upstream_down_reset++;
                record.outcome = "service down: reset";
                client.reset();
                return;
            }
            stats.upstream_down_502++;
            if (!pass_body(client.get(), pending, -1, body_size, block, client_lost))
                return;
            // Announces the close because the return below ends the connection.
            const std::string answer = gateway_answer(502, true);
            record.outcome = "service down: 502";
            send_all(client.get(), answer.data(), answer.size());
            return;
        }
        if (!send_all(upstream.get(), head->data(), head->size())) {
            stats.upstream_lost++;
            record.outcome = "service lost before the body";
            client.reset();
            return;
        }
        // Gives 0 to body_size inclusive: for a body of 10 bytes, below(11) yields 0 to 10. At 10
        // the service has the entire request, yet the client still sees a reset.
        const uint64_t forward = fault == fault_reset_body ? d.below(body_size + 1) : body_size;
        if (!pass_body(client.get(), pending, upstream.get(), forward, block, client_lost)) {
            // Only a failure on the service's side counts as a loss; if the client left, the
            // default outcome stands. Both connections are reset in either case, because the
            // request was cut partway.
            if (!client_lost) {
                stats.upstream_lost++;
                record.outcome = "service lost during the body";
            }
            upstream.reset();
            client.reset();
            return;
        }
        if (fault == fault_reset_body) {
            stats.injected[fault]++;
            record.outcome = "reset after " + std::to_string(forward) + " of " +
                             std::to_string(body_size) + " body bytes";
            upstream.reset();
            client.reset();
            return;
        }

        std::string from_service;
        const std::optional<std::string> answer_head = read_head(upstream.get(), from_service);
        if (!answer_head) {
            // The service went away (killed) or never answered: the client hears a reset.
            stats.upstream_lost++;
            record.outcome = "service lost before its answer";
            client.reset();
            return;
        }
        // An answer to HEAD may state a Content-Length but carries no body. Taking it as 0 keeps
        // the code below from waiting for bytes that will not come.
        const bool head_request = head->rfind("HEAD ", 0) == 0;
        const std::optional<uint64_t> answer_length =
            head_request ? std::optional<uint64_t>(0) : content_length(*answer_head);
        const std::string status_line = answer_head->substr(0, answer_head->find("\r\n"));
        record.outcome = "passed " + status_line;
        // Without a length the end of the connection marks the end of the body, so the client's
        // connection has to close too.
        const bool service_closes =
            contains_token(header_value(*answer_head, "Connection"), "close") || !answer_length;

        if (!answer_length || *answer_length > max_held_answer) {
            // Passed through as it comes, untouched: no fault for long answers.
            if (!send_all(client.get(), answer_head->data(), answer_head->size()))
                return;
            // With no stated length the count is effectively unlimited and the loop runs until the
            // service closes. Running dry before a stated length is counted as a loss below.
            uint64_t left = answer_length.value_or(UINT64_MAX);
            while (left > 0) {
                if (from_service.empty() && !read_more(upstream.get(), from_service))
                    break;
                const std::size_t take =
                    static_cast<std::size_t>(std::min<uint64_t>(left, from_service.size()));
                if (!send_all(client.get(), from_service.data(), take))
                    return;
                from_service.erase(0, take);
                left -= take;
            }
            if (left > 0 && answer_length)
                stats.upstream_lost++;
            return;
        }
        while (from_service.size() < *answer_length) {
            if (!read_more(upstream.get(), from_service)) {
                stats.upstream_lost++;
                record.outcome = "service lost during its answer";
                // Nothing of the answer has been sent yet, as it is held until complete, so the
                // client sees a reset and not a partial answer.
                client.reset();
                return;
            }
        }
        // Released before any stall or delay, so the service's connection is not held open while
        // the client waits.
        upstream.close();
        // Bytes beyond the stated length are left out of what the client gets.
        const std::string answer = *answer_head + from_service.substr(0, *answer_length);

        switch (fault) {
            case fault_drop:
                stats.injected[fault]++;
                record.outcome = "dropped " + status_line;
                // Returning closes the client's connection without a byte of the answer, though
                // the service has already handled the request.
                return;
            case fault_stall:
                stats.injected[fault]++;
                record.outcome = "stalled " + status_line;
                pause_for(config.stall_ms);
                return;
            case fault_truncate:
            case fault_truncate_head: {
                const std::size_t head_size = answer_head->size();
                const std::size_t body_size = answer.size() - head_size;
                // With no body there is nothing to cut, so the answer goes out whole below and no
                // fault is counted.
                if (fault == fault_truncate && body_size == 0)
                    break;
                stats.injected[fault]++;
                // At least one byte is always missing. With a 200-byte head and a 50-byte body,
                // truncate keeps 200 to 249 bytes and truncate-head 1 to 199. A head includes its
                // blank line, so head_size - 1 is above zero.
                const std::size_t keep =
                    fault == fault_truncate
                        ? head_size + static_cast<std::size_t>(d.below(body_size))
                        : 1 + static_cast<std::size_t>(d.below(head_size - 1));
                send_all(client.get(), answer.data(), keep);
                record.outcome = "truncated " + status_line + " to " + std::to_string(keep) +
                                 " of " + std::to_string(answer.size()) + " bytes";
                return;
            }
            case fault_delay:
                stats.injected[fault]++;
                record.outcome = "delayed " + status_line;
                pause_for(config.delay_ms);
                // Unlike a stall, a delay goes on to the normal send below.
                break;
            default:
                break;
        }
        // The loop continues only if neither side asked to close; otherwise the client's
        // connection ends after its complete answer.
        if (!send_all(client.get(), answer.data(), answer.size()) || client_closes ||
            service_closes)
            return;
    }
}

std::string stats_text() {
    std::string text;
    auto line = [&text](const std::string& name, uint64_t value) {
        text += name + " " + std::to_string(value) + "\n";
    };
    line("connections", stats.connections);
    line("requests", stats.requests);
    uint64_t injected = 0;
    // Starts after fault_none, so requests without a fault are neither listed nor part of the
    // total.
    for (int kind = fault_reset_body; kind < fault_kinds; ++kind) {
        line(std::string("fault_") + fault_names[kind], stats.injected[kind]);
        injected += stats.injected[kind];
    }
    line("faults_injected", injected);
    line("upstream_down_502", stats.upstream_down_502);
    line("upstream_down_reset", stats.upstream_down_reset);
    line("upstream_lost", stats.upstream_lost);
    line("client_body_bytes", stats.client_body_bytes);
    line("client_block_bytes", stats.client_block_bytes);
    line("forwarded_body_bytes", stats.forwarded_body_bytes);
    line("forwarded_block_bytes", stats.forwarded_block_bytes);
    return text;
}

void write_stats() {
    if (config.stats_path.empty())
        return;
    const std::string text = stats_text();
    // The temporary file sits beside the target so that rename can replace it in one step; a
    // reader finds either the old counters or the new ones.
    const std::string temporary = config.stats_path + ".tmp";
    if (std::FILE* file = std::fopen(temporary.c_str(), "w")) {
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // fclose writes out what is still buffered, so its result counts as much as fwrite's. If
        // either fails, the previous file stays in place.
        if (std::fclose(file) == 0 && written)
            std::rename(temporary.c_str(), config.stats_path.c_str());
    }
}

const char* usage =
    "usage: fault-proxy --upstream HOST:PORT [--listen HOST:PORT] [--seed N] [--stats FILE]\n"
    "                   [--log FILE]\n"
    "                   [--reset-body P] [--drop P] [--stall P] [--stall-ms M] [--delay P]\n"
    "                   [--delay-ms M] [--truncate P] [--truncate-head P] [--gateway-error P]\n"
    "                   [--max-connections N]\n"
    "P are chances per request (0 to 1, together at most 1). Loopback addresses only.\n";

// The host is checked and then dropped, because both sockets use the loopback address regardless.
// Port 0 is accepted here; --upstream rejects it itself.
std::optional<int> port_of(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const std::string host = address.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost")
        return std::nullopt;
    char* end = nullptr;
    const long port = std::strtol(address.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || end == address.c_str() + colon + 1 || port < 0 || port > 65535)
        return std::nullopt;
    return static_cast<int>(port);
}

// Writes straight into config, so after a failure config may be partly changed; main exits in that
// case. A repeated option overrides its earlier value.
bool parse_options(int argc, char** argv, std::string& error) {
    bool have_upstream = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            error = "missing value after " + name;
            return false;
        }
        const std::string value = argv[++i];
        char* end = nullptr;
        // Parsed once for all options; those that take text ignore the result.
        const double number = std::strtod(value.c_str(), &end);
        const bool numeric = !value.empty() && *end == '\0';
        auto chance = [&](fault_kind kind) {
            if (!numeric || number < 0 || number > 1) {
                error = name + " wants a chance from 0 to 1";
                return false;
            }
            config.chance[kind] = number;
            return true;
        };
        auto whole = [&](int& target, int most) {
            // The range test comes first so that the conversion to int stays within range. The
            // last comparison refuses fractions: "2.5" becomes 2 and differs, while "3e3" passes
            // as 3000.
            if (!numeric || number < 0 || number > most || number != static_cast<int>(number)) {
                error = name + " wants a whole number from 0 to " + std::to_string(most);
                return false;
            }
            target = static_cast<int>(number);
            return true;
        };
        bool ok = true;
        if (name == "--upstream") {
            const auto port = port_of(value);
            ok = port && *port > 0;
            config.upstream_port = port.value_or(0);
            have_upstream = true;
            if (!ok)
                error = "--upstream wants 127.0.0.1:PORT";
        } else if (name == "--listen") {
            const auto port = port_of(value);
            ok = port.has_value();
            config.listen_port = port.value_or(0);
            if (!ok)
                error = "--listen wants 127.0.0.1:PORT";
        } else if (name == "--seed") {
            // Digits only, because strtod would also accept forms such as "-1" or "1e3" that are
            // no plain whole number.
            ok = numeric && value.find_first_not_of("0123456789") == std::string::npos;
            if (ok)
                config.seed = std::stoull(value);
            else
                error = "--seed wants a whole number";
        } else if (name == "--stats") {
            config.stats_path = value;
        } else if (name == "--log") {
            config.log_path = value;
        } else if (name == "--reset-body") {
            ok = chance(fault_reset_body);
        } else if (name == "--drop") {
            ok = chance(fault_drop);
        } else if (name == "--stall") {
            ok = chance(fault_stall);
        } else if (name == "--delay") {
            ok = chance(fault_delay);
        } else if (name == "--truncate") {
            ok = chance(fault_truncate);
        } else if (name == "--truncate-head") {
            ok = chance(fault_truncate_head);
        } else if (name == "--gateway-error") {
            ok = chance(fault_gateway_502);
        } else if (name == "--stall-ms") {
            ok = whole(config.stall_ms, 120000);
        } else if (name == "--delay-ms") {
            ok = whole(config.delay_ms, 60000);
        } else if (name == "--max-connections") {
            // Zero passes the range test but is refused here, as with it the accept loop would
            // never take a connection.
            ok = whole(config.max_connections, 4096) && config.max_connections > 0;
            if (!ok)
                error = "--max-connections wants 1 to 4096";
        } else {
            error = "unknown option " + name;
            return false;
        }
        if (!ok)
            return false;
    }
    double total = 0;
    for (double c : config.chance)
        total += c;
    // Decimal chances such as 0.1 have no exact double, so a sum meant to be 1 can come out
    // slightly above it; the small margin allows for that.
    if (total > 1.0 + 1e-9) {
        error = "the chances add up to more than 1";
        return false;
    }
    if (!have_upstream) {
        error = "--upstream is required";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    std::string error;
    if (!parse_options(argc, argv, error)) {
        std::fprintf(stderr, "fault-proxy: %s\n%s", error.c_str(), usage);
        // Exit status 2 marks a bad command line; 1 is used for a log file or port that cannot be
        // opened.
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    if (!config.log_path.empty()) {
        // Opened for appending, so lines from earlier runs remain.
        log_file = std::fopen(config.log_path.c_str(), "a");
        if (log_file == nullptr) {
            std::fprintf(stderr, "fault-proxy: cannot write %s\n", config.log_path.c_str());
            return 1;
        }
    }

    socket_owner listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Lets a restarted proxy bind the same port while old connections still linger in the kernel.
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(config.listen_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener.get(), 128) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::fprintf(stderr, "fault-proxy: cannot listen on 127.0.0.1:%d: %s\n", config.listen_port,
                     std::strerror(errno));
        return 1;
    }
    // Printed only once the socket is listening, so whoever reads the line can connect at once.
    // getsockname has put the real port into `address`. The flush matters because output to a pipe
    // is buffered.
    std::printf("http://127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    // Puts a file with zero counters in place before any connection is accepted.
    write_stats();

    auto last_write = std::chrono::steady_clock::now();
    std::string last_text;
    while (stop_signal == 0) {
        pollfd readable{listener.get(), POLLIN, 0};
        // At the limit poll watches nothing and merely waits its 100 ms; new connections queue in
        // the listen backlog. The short timeout also lets the loop notice a stop signal and write
        // the counters.
        const bool room = active_connections < config.max_connections;
        if (::poll(&readable, room ? 1 : 0, 100) > 0 && (readable.revents & POLLIN)) {
            socket_owner client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client) {
                stats.connections++;
                // Raised here rather than in the thread, or the loop could accept beyond the limit
                // before a new thread got to run.
                active_connections++;
                // The socket moves into the lambda, and `mutable` allows it to be moved on into
                // serve. When serve returns it is already closed, and only then is the place given
                // back.
                std::thread([c = std::move(client)]() mutable {
                    serve(std::move(c));
                    active_connections--;
                }).detach();
            }
        }
        if (std::chrono::steady_clock::now() - last_write >= std::chrono::milliseconds(100)) {
            last_write = std::chrono::steady_clock::now();
            std::string text = stats_text();
            // The file is rewritten only when a counter has changed since the last pass.
            if (text != last_text) {
                write_stats();
                last_text = std::move(text);
            }
        }
    }
    // Catches what changed since the last periodic write.
    write_stats();
    std::fputs(stats_text().c_str(), stderr);
    std::fflush(stderr);
    // Connections still being served are cut off with the process; nothing of theirs is kept.
    _exit(0);
}
