// The child halves of tests that need a second process: this test program started with one of
// the options test_main.cpp dispatches. Plain POSIX and SQLite, no Qt application, so that a
// child is what it stands for: another program writing to data.db, or another user on the
// hand-over socket.
#include "helper_processes.h"

#include <sqlite3.h>

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// True once standard input has a line or has ended (the parent's "stop", or the parent gone);
// waits up to wait_ms for it.
bool StopAsked(int wait_ms) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return ::poll(&input, 1, wait_ms) > 0;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool BecomeUser(uid_t uid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0 ||
        ::geteuid() != uid) {
        return false;
    }
    // A process that changed its user may not read its own /proc entries, which the leak
    // checker of sanitizer builds needs at exit.
    ::prctl(PR_SET_DUMPABLE, 1);
    return true;
}

bool SocketAddress(const char* path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address->sun_path) {
        return false;
    }
    std::strcpy(address->sun_path, path);
    return true;
}

// Everything the peer sends until it closes or stays silent for a second.
size_t Drain(int fd) {
    size_t total = 0;
    char buffer[4096];
    for (;;) {
        pollfd peer{fd, POLLIN, 0};
        if (::poll(&peer, 1, 1000) <= 0) {
            return total;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return total;
        }
        total += size_t(n);
    }
}

}  // namespace

int RunSqliteWriter(const char* db_path, int hold_ms, int gap_ms) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", db_path);
        sqlite3_close(db);
        return 1;
    }
    // The writer waits for the uploader as long as it takes; it is the uploader that must not
    // give up.
    sqlite3_busy_timeout(db, 60000);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS foreign_writes(at INTEGER)", nullptr, nullptr,
                 nullptr);
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    int transactions = 0;
    int failures = 0;
    while (Clock::now() < deadline) {
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            ++failures;
            if (StopAsked(gap_ms)) {
                break;
            }
            continue;
        }
        sqlite3_exec(db, "INSERT INTO foreign_writes VALUES(1)", nullptr, nullptr, nullptr);
        if (transactions == 0) {
            Say("holding");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
            ++transactions;
        } else {
            ++failures;
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        if (StopAsked(gap_ms)) {
            break;
        }
    }
    sqlite3_close(db);
    Say("transactions=" + std::to_string(transactions) + " failures=" + std::to_string(failures));
    return 0;
}

int RunForeignListener(const char* socket_path, uid_t uid) {
    // Bound while still root, in a folder only root may write to; listening as the other user,
    // so that the socket file looks like ours and only its peer credentials tell.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    if (fd < 0 || !SocketAddress(socket_path, &address) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "cannot bind %s: %s\n", socket_path, std::strerror(errno));
        return 1;
    }
    if (!BecomeUser(uid) || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "cannot listen as user %d: %s\n", int(uid), std::strerror(errno));
        return 1;
    }
    Say("listening");
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(waits, 2, 100) <= 0) {
            continue;
        }
        // Connections first: one made before the parent said stop is still counted.
        if (waits[0].revents != 0) {
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0) {
                Say("received " + std::to_string(Drain(peer)));
                ::close(peer);
            }
        } else if (waits[1].revents != 0) {
            break;
        }
    }
    ::close(fd);
    return 0;
}

int RunForeignSender(const char* socket_path, uid_t uid, const char* path) {
    if (!BecomeUser(uid)) {
        std::fprintf(stderr, "cannot become user %d: %s\n", int(uid), std::strerror(errno));
        return 1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    if (fd < 0 || !SocketAddress(socket_path, &address) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Say(std::string("cannot connect: ") + std::strerror(errno));
        return 2;
    }
    // A well-formed request: one path, then the end.
    std::string request;
    const uint32_t length = uint32_t(std::strlen(path));
    for (int shift = 24; shift >= 0; shift -= 8) {
        request.push_back(char((length >> shift) & 0xff));
    }
    request += path;
    request.append(4, '\0');
    // The owner may close at once: no SIGPIPE for that.
    const bool sent =
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    char answer = 0;
    pollfd peer{fd, POLLIN, 0};
    const bool answered = ::poll(&peer, 1, 5000) > 0 && ::read(fd, &answer, 1) == 1;
    Say(std::string(sent ? "sent" : "not sent") + (answered ? " answered" : " no answer"));
    ::close(fd);
    return 0;
}
