// A raw loopback connection for the service's tests: clients that stay silent, send half a
// request or handshake, or wait to see the service close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace service_test {

// A plain loopback TCP connection, closed with the object.
class ClientSocket {
  public:
    explicit ClientSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ClientSocket(ClientSocket&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;
    ClientSocket& operator=(ClientSocket&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(connected_, other.connected_);
        return *this;
    }
    ~ClientSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // Waits up to `limit` for the service to close its side (anything it sends first is
    // dropped); false when it is still open then.
    bool closed_within(std::chrono::milliseconds limit) {
        return read_until_closed(limit, nullptr);
    }
    // Everything the service sends until it closes, or until `limit` has passed.
    std::string read_to_end(std::chrono::milliseconds limit) {
        std::string text;
        read_until_closed(limit, &text);
        return text;
    }
    // What the service sends first, waiting up to `limit`; "" when it sends nothing or closes.
    std::string read_some(std::chrono::milliseconds limit) {
        pollfd readable{fd_, POLLIN, 0};
        char buffer[4096];
        if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0)
            return "";
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

  private:
    bool read_until_closed(std::chrono::milliseconds limit, std::string* text) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
            if (text != nullptr)
                text->append(buffer, static_cast<std::size_t>(n));
        }
    }

    int fd_;
    bool connected_ = false;
};

}  // namespace service_test
