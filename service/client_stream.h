// What a connection reads and writes: the client's socket, or TLS over it.
#pragma once

#include "service.h"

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

}  // namespace vod_service
