#include "server.h"

#include "connection.h"
#include "log.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

namespace vod_service {
namespace {

// At the connection cap, a client waiting to be accepted takes the place of a connection that has
// sent no whole request header (over TLS: no whole ClientHello) this long since it was accepted.
// A client that means to talk sends at once, so this only spares one whose first bytes are a little
// late; a longer grace would let fewer waiting clients in (a cap's worth per grace at most).
constexpr auto kSilentGrace = std::chrono::milliseconds(250);
// A connection kept alive after an answer is closed for a waiting client only once it has been
// idle this long: a client with more to ask sends it at once, and one closed just as it sends
// sees its request fail ("broken pipe") and waits out a retry.
constexpr auto kIdleGrace = std::chrono::milliseconds(10);

}  // namespace

Server::Server(Options options_in, std::unordered_map<std::string, std::string> accounts)
    : options(std::move(options_in)),
      buffers_(std::max(options.body_memory, options.max_body),
               2 * static_cast<std::size_t>(options.threads), kPiece),
      pacer_(options.rate_limit > 0 ? std::make_unique<RatePacer>(options.rate_limit, kPiece)
                                    : nullptr),
      tls_(options.tls_cert.empty()
               ? std::nullopt
               : std::make_optional(make_tls_context(options, &Connection::on_client_hello))),
      requests(options, std::move(accounts)),
      context_{tls(), requests, desk_, buffers_, pacer_.get(), options.max_body, options.delay_ms,
               *this},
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
                log_error(error.what());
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
        auto connection = std::make_shared<Connection>(context_, std::move(socket), silent_id);
        {
            std::lock_guard lock(silent_mutex_);
            silent_.emplace(silent_id, Placed{connection, std::chrono::steady_clock::now()});
        }
        net::dispatch(executor, [connection] { connection->start(); });
        accept();
    });
}

void Server::make_way() {
    // One place at a time: a client seen waiting by two wake-ups (the listener turning readable,
    // a connection going idle) must not cost two connections.
    if (stopping_ || !accept_paused_ || making_way_)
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
    std::shared_ptr<Connection> idlest;
    std::chrono::steady_clock::duration wait{};
    {
        std::lock_guard lock(silent_mutex_);
        if (!silent_.empty()) {
            const auto first = silent_.begin();
            wait = first->second.since + kSilentGrace - std::chrono::steady_clock::now();
            if (wait <= wait.zero()) {
                oldest = first->second.connection.lock();
                silent_.erase(first);
                wait = wait.zero();
            }
        }
        // A kept-alive connection with nothing to ask holds a place a waiting client has work
        // for: it is closed, as any server may close one, and its client opens a new one when
        // it has work again.
        if (!oldest && !idle_.empty()) {
            const auto first = idle_.begin();
            const auto idle_wait =
                first->second.since + kIdleGrace - std::chrono::steady_clock::now();
            if (idle_wait <= idle_wait.zero()) {
                idlest = first->second.connection.lock();
                idle_.erase(first);
                wait = wait.zero();
            } else if (wait <= wait.zero() || idle_wait < wait) {
                wait = idle_wait;
            }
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
    // is taken up in connection_closed(). With none chosen, every connection is at work: the
    // next one to end or go idle lets a client in.
    making_way_ = oldest || idlest;
    if (oldest)
        oldest->evict();
    else if (idlest)
        idlest->evict_idle();
}

void Server::spoke(std::uint64_t silent_id) {
    std::lock_guard lock(silent_mutex_);
    silent_.erase(silent_id);
}

std::uint64_t Server::went_idle(std::weak_ptr<Connection> connection) {
    std::uint64_t id;
    {
        std::lock_guard lock(silent_mutex_);
        id = next_idle_id_++;
        idle_.emplace(id, Placed{std::move(connection), std::chrono::steady_clock::now()});
    }
    if (accept_paused_)
        make_way_again();
    return id;
}

void Server::busy_again(std::uint64_t idle_id) {
    std::lock_guard lock(silent_mutex_);
    idle_.erase(idle_id);
}

void Server::make_way_again() {
    if (!stopping_)
        net::post(*accept_strand_, [this] { make_way(); });
}

void Server::way_refused() {
    if (!stopping_)
        net::post(*accept_strand_, [this] {
            making_way_ = false;
            make_way();
        });
}

void Server::connection_closed() {
    --open_;
    if (stopping_)
        return;
    net::post(*accept_strand_, [this] {
        making_way_ = false;
        if (accept_paused_ && open_ < max_open_) {
            accept_paused_ = false;
            accept();
        }
    });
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
    server_->requests.base_url =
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
