// One client connection: reads its requests, hands their bodies to where they go, and writes the
// answers, within the time limits a client must keep.
#pragma once

#include "body_buffers.h"
#include "client_stream.h"
#include "digest_desk.h"
#include "rate_pacer.h"
#include "requests.h"
#include "session_store.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vod_service {

namespace http = beast::http;

// Pieces of a download, a discarded body or a lingering client's bytes: the most a connection
// reads or writes at once.
inline constexpr std::size_t kPiece = 256 * 1024;

class Connection;

// The server's book of connection places, as a connection reports to it. Any thread.
class ConnectionPlaces {
  public:
    // A connection that has sent its first request header or ClientHello is no longer one that
    // can be closed to make room.
    virtual void spoke(std::uint64_t silent_id) = 0;
    // A connection waiting between requests (kept alive, nothing of its next request yet) may be
    // closed at the cap for a client with work; the id to take it back with.
    virtual std::uint64_t went_idle(std::weak_ptr<Connection> connection) = 0;
    // It has a request on the way, or is gone.
    virtual void busy_again(std::uint64_t idle_id) = 0;
    // One asked to make room found it had a request on the way after all: another is chosen.
    virtual void way_refused() = 0;
    // The connection is gone: its place is free.
    virtual void connection_closed() = 0;

  protected:
    ~ConnectionPlaces() = default;
};

// What a connection works with, all of it the server's and outliving every connection.
struct ConnectionContext {
    net::ssl::context* tls;  // null when the service speaks plain HTTP
    Requests& requests;
    DigestDesk& desk;  // the digests of the blocks being received, on every connection
    BodyBuffers& buffers;
    RatePacer* pacer;  // paces every body read under --rate-limit; null without it
    std::size_t max_body;
    int delay_ms;  // --delay-ms: the wait before every answer
    ConnectionPlaces& places;
};

// One client connection. Every handler runs on the connection's strand, and each holds the
// connection alive; when the socket closes, the pending handlers end and the connection with them.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(const ConnectionContext& context, tcp::socket socket, std::uint64_t silent_id);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();
    // Closes the connection to make room for another; any thread.
    void evict() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->abort(); });
    }
    // The same for a connection idle between requests, unless its next request has begun to
    // arrive meanwhile (then the server is asked to choose another); any thread.
    void evict_idle();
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
    // Counts `n` body bytes just read to held().tail() (or dropped, for a discarded body).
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
    void speak();
    // Between requests, and no longer: whether the cap may close it for a waiting client.
    void idle();
    void busy();
    void enter(Phase phase);
    void watch(std::uint64_t generation);
    // Where a held body goes: block_, or the desk's buffer for a block on the desk.
    BlockBuffer& held();
    char* scratch();

    const ConnectionContext& context_;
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
    bool held_body_ = false;      // the body goes to held() (else it is dropped)
    std::uint64_t raw_left_ = 0;  // bytes of a body of known length still to come
    // A request's body; a block's is on the desk, which holds its buffer, while it arrives.
    BlockBuffer block_;
    std::shared_ptr<DigestDesk::Lane> lane_;
    std::chrono::steady_clock::time_point body_read_{};  // when the block's body was complete
    char overflow_ = 0;  // where a byte past the largest body allowed would land
    // Its own mapping, never zeroed: a connection that only drains what a client still sends
    // touches no more of it than the client sent, and gives it back when it ends.
    BlockBuffer scratch_;

    std::string out_;  // the answer's header and body
    UniqueFd file_;    // a download's file, open only while it is sent
    std::uint64_t file_offset_ = 0;
    std::uint64_t file_end_ = 0;
    const std::uint64_t silent_id_;  // among the silent places until it speaks
    bool silent_ = true;
    bool answered_ = false;      // kept alive after an answer
    std::uint64_t idle_id_ = 0;  // among the idle places while not 0
};

}  // namespace vod_service
