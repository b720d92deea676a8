// What a connection reads and writes: the client's socket, or TLS over it.
#pragma once

#include "service.h"
#include "session_store.h"

#include <cstddef>
#include <optional>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace vod_service {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// A server context that takes TLS 1.2 and newer only; `on_hello` is called inside each handshake
// once the whole ClientHello is in. Throws std::runtime_error naming the file that cannot be used
// (never its content).
net::ssl::context make_tls_context(const Options& options, SSL_client_hello_cb_fn on_hello);

// The socket under TLS. Asio's TLS engine asks for at most one record (17 KiB) at a time; while
// read-ahead is on, each read from the socket takes up to a whole buffer instead, and the engine's
// reads are served from it, so a body costs a recv per buffer rather than per record. The buffer is
// lent by the owner and handed back once drained after read-ahead is turned off.
class ReadAheadSocket {
  public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit ReadAheadSocket(tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
    tcp::socket& socket() { return socket_; }

    // Reads ahead into `buffer` (reserved, empty) until stop_reading_ahead().
    void read_ahead(BlockBuffer buffer) {
        if (buffered() == 0) {
            buffer_ = std::move(buffer);
            used_ = 0;
        }
        ahead_ = buffer_.room() > 0;
    }
    // Reads go straight to the socket again once what was read ahead is used up; the buffer then
    // empty (or already so) is handed back.
    BlockBuffer stop_reading_ahead() {
        ahead_ = false;
        if (buffered() > 0)
            return {};
        used_ = 0;
        return std::exchange(buffer_, BlockBuffer());
    }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        // Asio's TLS engine asks for nothing when it has its answer at once, only so as to complete
        // later: that must not wait for the client, who may be waiting for the answer.
        if (buffered() > 0 || net::buffer_size(buffers) == 0) {
            const std::size_t n = take(buffers);
            // Never completes inside the call that started it.
            return net::post(socket_.get_executor(),
                             [handler = std::forward<Handler>(handler), n]() mutable {
                                 std::move(handler)(error_code{}, n);
                             });
        }
        if (!ahead_)
            return socket_.async_read_some(buffers, std::forward<Handler>(handler));
        buffer_.place_at(0);
        buffer_.reserve(buffer_.allocated());
        used_ = 0;
        socket_.async_read_some(net::buffer(buffer_.tail(), buffer_.room()),
                                [this, buffers, handler = std::forward<Handler>(handler)](
                                    error_code ec, std::size_t n) mutable {
                                    buffer_.commit(n);
                                    const std::size_t taken = n > 0 ? take(buffers) : 0;
                                    std::move(handler)(taken > 0 ? error_code{} : ec, taken);
                                });
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    std::size_t buffered() const { return buffer_.size() - used_; }
    template <class Buffers>
    std::size_t take(const Buffers& buffers) {
        const std::size_t n =
            net::buffer_copy(buffers, net::buffer(buffer_.view().data() + used_, buffered()));
        used_ += n;
        return n;
    }

    tcp::socket socket_;
    BlockBuffer buffer_;
    std::size_t used_ = 0;  // bytes of buffer_ handed on
    bool ahead_ = false;
};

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
    tcp::socket& socket() { return tls_ ? tls_->next_layer().socket() : *plain_; }
    // The layer under TLS; null over plain HTTP.
    ReadAheadSocket* tls_socket() { return tls_ ? &tls_->next_layer() : nullptr; }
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
    std::optional<beast::ssl_stream<ReadAheadSocket>> tls_;
};

}  // namespace vod_service
