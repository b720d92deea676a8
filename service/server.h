// The event loop and its life cycle: the listening socket, the threads, and the connections it
// accepts up to its cap.
#pragma once

#include "client_stream.h"
#include "digest_desk.h"
#include "rate_pacer.h"
#include "requests.h"
#include "service.h"
#include "session_store.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace vod_service {

class Connection;

// A fixed number of threads run every connection, each a chain of asynchronous reads and writes
// with a timer that ends it when the client stalls.
class Server {
  public:
    Server(Options options, std::unordered_map<std::string, std::string> accounts);
    ~Server();

    int bind();
    bool run();
    void stop();

    // The server's TLS context, or null when it serves plain HTTP.
    net::ssl::context* tls() { return tls_ ? &*tls_ : nullptr; }

    void connection_closed();
    // A connection that has sent its first request header or ClientHello is no longer one that
    // can be closed to make room. Any thread.
    void spoke(std::uint64_t silent_id);
    // A connection waiting between requests (kept alive, nothing of its next request yet) may be
    // closed at the cap for a client with work; the id to take it back with. Any thread.
    std::uint64_t went_idle(std::weak_ptr<Connection> connection);
    // It has a request on the way, or is gone. Any thread.
    void busy_again(std::uint64_t idle_id);
    // A connection went idle: a client waiting may have its place. Any thread.
    void make_way_again();
    // One asked to make room found it had a request on the way after all: another is chosen.
    void way_refused();
    // Block buffers outlive their bodies in a small pool, so a busy service does not fault in
    // fresh pages for every block while an idle connection holds none.
    BlockBuffer take_buffer();
    void give_back(BlockBuffer buffer);
    // The same for the buffers a TLS connection reads a body ahead into (kPiece bytes each);
    // an empty buffer when none is free and the body budget has no room for another.
    BlockBuffer take_read_ahead();
    void give_back_read_ahead(BlockBuffer buffer);

    const Options options;
    // Every body buffer's memory, held or pooled, against --body-memory.
    BodyBudget body_budget;
    // Paces every body read under --rate-limit; null without it.
    const std::unique_ptr<RatePacer> pacer;
    // The digests of the blocks being received, on every connection.
    DigestDesk desk;

  private:
    // Made before `requests`: a certificate or key that cannot be used is refused before the
    // data folder is touched.
    std::optional<net::ssl::context> tls_;

  public:
    Requests requests;

  private:
    void accept();
    // At the cap with a client waiting: closes the oldest silent connection past its grace, else
    // the one idle longest between requests, or waits until one of them is there or a client
    // comes. On accept_strand_.
    void make_way();

    std::uint64_t max_open_ = 1;
    std::atomic<std::uint64_t> open_{0};
    std::atomic<bool> stopping_{false};
    std::unique_ptr<net::io_context> io_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::optional<net::strand<net::io_context::executor_type>> accept_strand_;
    std::optional<tcp::acceptor> acceptor_;
    std::optional<net::steady_timer> retry_;
    // Written on accept_strand_ only; read anywhere to tell whether a connection going idle
    // could let a waiting client in.
    std::atomic<bool> accept_paused_{false};
    bool queue_watched_ = false;  // on accept_strand_ only: a wait for a client is pending
    bool making_way_ = false;     // on accept_strand_ only: a connection was asked to close
    // A connection that may be closed to make room, and since when.
    struct Placed {
        std::weak_ptr<Connection> connection;
        std::chrono::steady_clock::time_point since;
    };
    // Connections that have not spoken yet, by when they were accepted (ids count up).
    std::mutex silent_mutex_;
    std::map<std::uint64_t, Placed> silent_;
    std::uint64_t next_silent_id_ = 1;  // on accept_strand_ only
    // Connections between requests, in the order they went idle (under silent_mutex_), since
    // their answer went out.
    std::map<std::uint64_t, Placed> idle_;
    std::uint64_t next_idle_id_ = 1;  // under silent_mutex_
    std::mutex pool_mutex_;
    std::vector<BlockBuffer> pool_;
    std::vector<BlockBuffer> read_ahead_pool_;
};

}  // namespace vod_service
