// The event loop and its life cycle: the listening socket, the threads, and the connections it
// accepts up to its cap.
#pragma once

#include "body_buffers.h"
#include "client_stream.h"
#include "connection.h"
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

// A fixed number of threads run every connection, each a chain of asynchronous reads and writes
// with a timer that ends it when the client stalls.
class Server : private ConnectionPlaces {
  public:
    Server(Options options, std::unordered_map<std::string, std::string> accounts);
    ~Server();

    int bind();
    bool run();
    void stop();

    // The server's TLS context, or null when it serves plain HTTP.
    net::ssl::context* tls() { return tls_ ? &*tls_ : nullptr; }

    const Options options;

  private:
    // Every body buffer's memory, held or pooled, against --body-memory.
    BodyBuffers buffers_;
    const std::unique_ptr<RatePacer> pacer_;
    DigestDesk desk_;
    // Made before `requests`: a certificate or key that cannot be used is refused before the
    // data folder is touched.
    std::optional<net::ssl::context> tls_;

  public:
    Requests requests;

  private:
    // What every connection works with.
    const ConnectionContext context_;

    void spoke(std::uint64_t silent_id) override;
    std::uint64_t went_idle(std::weak_ptr<Connection> connection) override;
    void busy_again(std::uint64_t idle_id) override;
    void way_refused() override;
    void connection_closed() override;
    // A connection went idle: a client waiting may have its place. Any thread.
    void make_way_again();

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
};

}  // namespace vod_service
