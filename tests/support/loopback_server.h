// The skeleton the tests' own servers share: a listening socket on a free port of 127.0.0.1, a
// thread that accepts a bounded number of clients, and a thread per client, all joined on stop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qcp_test {

// A listening socket on 127.0.0.1 with a free port, which goes to `port`; throws naming `who`
// when there is none.
inline int listen_on_loopback(int& port, const char* who) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error(std::string(who) + " cannot listen");
    }
    port = ntohs(address.sin_port);
    return listener;
}

// Listens from construction (so port() is known at once) and serves from start(): each accepted
// client, up to `max_connections` in its life, gets a thread that runs `serve(socket, index)`
// (index counts clients from 0) and then closes the socket. A serve function keeps every wait
// short and returns once stopping() says so. stop() ends it all; an owner whose serve function
// uses the owner's members calls it in its own destructor, before those members are gone.
class loopback_server {
  public:
    using serve_function = std::function<void(int socket, int index)>;

    loopback_server(const char* who, int max_connections)
        : _max_connections(max_connections), _listener(listen_on_loopback(_port, who)) {}

    ~loopback_server() { stop(); }

    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;

    void start(serve_function serve) {
        _serve = std::move(serve);
        _acceptor = std::thread([this] { accept_loop(); });
    }

    // Stops accepting, tells the serve functions, joins every thread and closes the listener.
    void stop() {
        if (_stopping.exchange(true))
            return;
        if (_acceptor.joinable())
            _acceptor.join();
        std::vector<std::thread> taken;
        {
            std::lock_guard<std::mutex> guard(_lock);
            taken.swap(_threads);
        }
        for (auto& t : taken)
            t.join();
        ::close(_listener);
    }

    int port() const { return _port; }
    bool stopping() const { return _stopping; }

  private:
    void accept_loop() {
        for (int accepted = 0; !_stopping && accepted < _max_connections;) {
            pollfd p{_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int socket = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0)
                continue;
            const int index = accepted++;
            std::lock_guard<std::mutex> guard(_lock);
            _threads.emplace_back([this, socket, index] {
                _serve(socket, index);
                ::close(socket);
            });
        }
    }

    const int _max_connections;
    int _port = 0;  // before _listener: opening that sets it
    const int _listener;
    serve_function _serve;
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;
    std::mutex _lock;
    std::vector<std::thread> _threads;
};

}  // namespace qcp_test
