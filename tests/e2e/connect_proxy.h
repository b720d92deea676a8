// A forward proxy for HTTPS on a loopback port, as a company network has one: it reads
// "CONNECT host:port", opens a connection to that port on 127.0.0.1 (never anywhere else, and only
// to the one port it was made for), answers 200 and relays bytes both ways until either side
// closes. It records each target and counts what it relays. Every wait is bounded, a tunnel lives
// at most two minutes, and the destructor stops them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_peer.h"
#include "loopback_server.h"

namespace e2e {

class connect_proxy {
  public:
    explicit connect_proxy(int allowed_port)
        : _allowed_port(allowed_port), _server("the CONNECT proxy", max_connections) {
        _server.start([this](int client, int) { serve(client); });
    }

    ~connect_proxy() { _server.stop(); }

    connect_proxy(const connect_proxy&) = delete;
    connect_proxy& operator=(const connect_proxy&) = delete;

    int port() const { return _server.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_server.port()); }
    // The request line of each tunnel asked for, in the order they came.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _requests;
    }
    // Bytes relayed from clients to the service.
    uint64_t bytes_up() const { return _up; }

  private:
    static constexpr int max_connections = 64;
    static constexpr auto tunnel_life = std::chrono::minutes(2);

    // Sends everything unless the proxy stops or the deadline passes.
    bool send_all(int socket, const char* data, size_t size,
                  std::chrono::steady_clock::time_point deadline) {
        while (size > 0 && !_server.stopping() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{socket, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return size == 0;
    }

    void serve(int client) {
        const auto deadline = std::chrono::steady_clock::now() + tunnel_life;
        // The request head: at most 8 KiB within 10 s.
        std::string head;
        const auto head_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
            if (_server.stopping() || std::chrono::steady_clock::now() >= head_deadline)
                return;
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            head.append(chunk, static_cast<size_t>(n));
        }
        const size_t head_end = head.find("\r\n\r\n");
        if (head_end == std::string::npos)
            return;
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard<std::mutex> guard(_lock);
            _requests.push_back(line);
        }
        // "CONNECT host:port HTTP/1.1"
        const size_t space = line.find(' ');
        const size_t end = line.find(' ', space + 1);
        const std::string target =
            space == std::string::npos ? "" : line.substr(space + 1, end - space - 1);
        const size_t colon = target.rfind(':');
        const bool allowed = line.rfind("CONNECT ", 0) == 0 && colon != std::string::npos &&
                             target.substr(colon + 1) == std::to_string(_allowed_port);
        const int upstream = allowed ? connect_upstream() : -1;
        if (upstream < 0) {
            static const std::string refused =
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(client, refused.data(), refused.size(), deadline);
            return;
        }
        static const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        const std::string early = head.substr(head_end + 4);
        if (send_all(client, established.data(), established.size(), deadline) &&
            send_all(upstream, early.data(), early.size(), deadline)) {
            _up += early.size();
            relay(client, upstream, deadline);
        }
        ::close(upstream);
    }

    int connect_upstream() const {
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(_allowed_port));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(upstream);
            return -1;
        }
        return upstream;
    }

    // Copies bytes both ways until either side closes, the proxy stops or the tunnel's time ends.
    void relay(int client, int upstream, std::chrono::steady_clock::time_point deadline) {
        std::vector<char> chunk(65536);
        while (!_server.stopping() && std::chrono::steady_clock::now() < deadline) {
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            for (int side = 0; side < 2; ++side) {
                if (p[side].revents == 0)
                    continue;
                const ssize_t n = ::recv(p[side].fd, chunk.data(), chunk.size(), 0);
                if (n <= 0)
                    return;
                const int to = side == 0 ? upstream : client;
                if (!send_all(to, chunk.data(), static_cast<size_t>(n), deadline))
                    return;
                if (side == 0)
                    _up += static_cast<uint64_t>(n);
            }
        }
    }

    const int _allowed_port;
    std::atomic<uint64_t> _up{0};
    mutable std::mutex _lock;
    std::vector<std::string> _requests;
    qcp_test::loopback_server _server;
};

}  // namespace e2e
