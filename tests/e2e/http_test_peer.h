// A scripted HTTP/1.1 peer on a loopback port, for answers a real service never gives: a
// hostile URL, an endless body, a drip, a hang-up under a kept-alive connection. It reads each
// request whole (headers and a Content-Length body), records it, and does what the handler
// says. Every connection gets a thread; each wait is bounded and the destructor stops them all.
// Given a certificate and its key, it speaks HTTPS instead, and ends each connection with TLS's
// own close, so that a cut answer reads as a clean end of stream, as it does over plain HTTP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "net/http_file_uploader.h"
#include "qcp_common/digest.h"

namespace e2e {

namespace qcp = quilloncloudpublish;

using qcp_test::listen_on_loopback;

struct peer_request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order they came
    std::string body;
    int connection = 0;     // which accepted connection, from 0
    int on_connection = 0;  // which request on that connection, from 0
    int port = 0;           // the peer's own port, for answers that name it

    // The target's path, also when it came in the absolute form a client uses with a proxy.
    std::string path() const {
        const size_t scheme = target.find("://");
        if (scheme == std::string::npos)
            return target;
        const size_t slash = target.find('/', scheme + 3);
        return slash == std::string::npos ? "/" : target.substr(slash);
    }

    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (strcasecmp(key.c_str(), name.c_str()) == 0)
                return value;
        }
        return {};
    }
};

// What the peer does with one request.
struct peer_answer {
    std::string bytes;          // sent as they stand (status line, headers, body)
    bool hang_up = false;       // after the bytes (or at once, when there are none)
    int drip_per_second = 0;    // send the bytes this many per second instead of at once
    uint64_t endless_body = 0;  // then this many filler bytes, until the client goes away
    std::atomic<uint64_t>* sent_counter = nullptr;  // adds what was sent
    bool stay_open = false;  // even after a request that asked to close (a careless server)

    // A complete answer with a body; keep-alive unless hang_up is set afterwards.
    static peer_answer http(int status, const std::string& body = {},
                            const std::string& extra_headers = {}) {
        peer_answer a;
        a.bytes = "HTTP/1.1 " + std::to_string(status) +
                  " Peer\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                  extra_headers + "\r\n" + body;
        return a;
    }
    static peer_answer close_without_answer() {
        peer_answer a;
        a.hang_up = true;
        return a;
    }
};

class http_test_peer {
  public:
    using handler = std::function<peer_answer(const peer_request&)>;

    explicit http_test_peer(handler h)
        : _handler(std::move(h)), _server("the test peer", max_connections) {
        _server.start([this](int socket, int index) { serve(socket, index); });
    }

    // Over HTTPS with this PEM certificate and key.
    http_test_peer(handler h, const std::string& certificate, const std::string& key)
        : _handler(std::move(h)),
          _tls(SSL_CTX_new(TLS_server_method())),
          _server("the test peer", max_connections) {
        if (!_tls || SSL_CTX_use_certificate_chain_file(_tls.get(), certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(_tls.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the test peer cannot load its certificate");
        _server.start([this](int socket, int index) { serve_tls(socket, index); });
    }

    ~http_test_peer() { _server.stop(); }

    http_test_peer(const http_test_peer&) = delete;
    http_test_peer& operator=(const http_test_peer&) = delete;

    int port() const { return _server.port(); }
    std::string url(const std::string& path) const {
        return (_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
               std::to_string(_server.port()) + path;
    }
    std::vector<peer_request> requests() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _requests;
    }

  private:
    static constexpr int max_connections = 64;

    struct tls_context_free {
        void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
    };
    struct tls_free {
        void operator()(SSL* tls) const noexcept { SSL_free(tls); }
    };

    // One connection over TLS: the handshake, the exchanges, and TLS's close. A stalled record
    // or handshake waits at most a few seconds.
    void serve_tls(int socket, int index) {
        // OpenSSL writes with write(2): a client gone away must fail the write, not end the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const timeval limit{5, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::unique_ptr<SSL, tls_free> tls(SSL_new(_tls.get()));
        if (!tls || SSL_set_fd(tls.get(), socket) != 1 || SSL_accept(tls.get()) != 1)
            return;
        _connection_tls = tls.get();
        serve(socket, index);
        SSL_shutdown(tls.get());
        _connection_tls = nullptr;
    }

    // Waits for bytes; false when stopping, on end of stream or after 30 s of nothing.
    bool read_more(int socket, std::string& buffer) {
        for (int waited = 0; waited < 600 && !_server.stopping(); ++waited) {
            pollfd p{socket, POLLIN, 0};
            if ((!_connection_tls || SSL_pending(_connection_tls) == 0) && ::poll(&p, 1, 50) <= 0)
                continue;
            char chunk[65536];
            const ssize_t n = _connection_tls ? SSL_read(_connection_tls, chunk, sizeof chunk)
                                              : ::recv(socket, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    bool send_all(int socket, const char* data, size_t size, std::atomic<uint64_t>* counter) {
        while (size > 0 && !_server.stopping()) {
            pollfd p{socket, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = _connection_tls
                                  ? SSL_write(_connection_tls, data, static_cast<int>(size))
                                  : ::send(socket, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            if (counter)
                *counter += static_cast<uint64_t>(n);
            data += n;
            size -= static_cast<size_t>(n);
        }
        return size == 0;
    }

    void serve(int socket, int connection) {
        std::string buffer;
        for (int on_connection = 0; !_server.stopping(); ++on_connection) {
            size_t header_end;
            while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!read_more(socket, buffer))
                    return;
            }
            peer_request request;
            request.connection = connection;
            request.on_connection = on_connection;
            request.port = _server.port();
            parse_head(buffer.substr(0, header_end), request);
            buffer.erase(0, header_end + 4);
            const size_t length = std::stoull("0" + request.header("Content-Length"));
            while (buffer.size() < length) {
                if (!read_more(socket, buffer))
                    return;
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                std::lock_guard<std::mutex> guard(_lock);
                _requests.push_back(request);
            }
            const peer_answer answer = _handler(request);
            if (!answer.bytes.empty()) {
                if (answer.drip_per_second > 0) {
                    const auto pause = std::chrono::milliseconds(1000 / answer.drip_per_second);
                    for (char c : answer.bytes) {
                        if (!send_all(socket, &c, 1, answer.sent_counter))
                            return;
                        std::this_thread::sleep_for(pause);
                        if (_server.stopping())
                            return;
                    }
                } else if (!send_all(socket, answer.bytes.data(), answer.bytes.size(),
                                     answer.sent_counter)) {
                    return;
                }
            }
            if (answer.endless_body > 0) {
                const std::string filler(65536, 'x');
                for (uint64_t left = answer.endless_body; left > 0;) {
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, filler.size()));
                    if (!send_all(socket, filler.data(), n, answer.sent_counter))
                        return;
                    left -= n;
                }
            }
            if (answer.hang_up || (!answer.stay_open &&
                                   strcasecmp(request.header("Connection").c_str(), "close") == 0))
                return;
        }
    }

    static void parse_head(const std::string& head, peer_request& request) {
        size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const size_t space = first.find(' ');
        request.method = first.substr(0, space);
        request.target = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
        while (line_end != std::string::npos) {
            const size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ')
                ++value;
            request.headers.emplace_back(line.substr(0, colon), line.substr(value));
        }
    }

    handler _handler;
    std::unique_ptr<SSL_CTX, tls_context_free> _tls;
    // The TLS session of the connection this thread serves, if any.
    static inline thread_local SSL* _connection_tls = nullptr;
    mutable std::mutex _lock;
    std::vector<peer_request> _requests;
    qcp_test::loopback_server _server;
};

// Speaks just enough of the upload protocol for a whole upload: nothing is held at first, and
// every block whose digest matches is taken.
struct protocol_peer {
    uint64_t file_size = 0;
    std::string upload_path = "/u/session";
    std::string final_url = "http://127.0.0.1/files/clip.mp4";
    std::atomic<uint64_t> received{0};

    // The host the upload URL names; empty: this peer.
    std::string upload_host;

    peer_answer answer(const peer_request& r) {
        if (r.path() == "/upload") {
            const std::string host =
                upload_host.empty() ? "127.0.0.1:" + std::to_string(r.port) : upload_host;
            return peer_answer::http(
                200, "{\"status\":0,\"url\":\"http://" + host + upload_path + "\"}");
        }
        if (r.header("Content-Range").rfind("bytes */", 0) == 0)
            return peer_answer::http(308);
        if (qcp::md5_hex(r.body.data(), r.body.size()) != r.header("Content-MD5"))
            return peer_answer::http(401);
        if ((received += r.body.size()) >= file_size)
            return peer_answer::http(200, "{\"url\":\"" + final_url + "\"}");
        return peer_answer::http(206);
    }
};

}  // namespace e2e
