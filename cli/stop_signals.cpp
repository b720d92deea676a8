#include "stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace uploader_cli {

namespace {

std::atomic<int> requested_signal{0};
int wake_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signo) {
    int expected = 0;
    if (!requested_signal.compare_exchange_strong(expected, signo)) {
        // Asked twice: the user does not want to wait for a clean stop.
        _exit(128 + signo);
    }
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        const ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
        static_cast<void>(ignored);
    }
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void install_stop_signals() {
    // Without the pipe (out of descriptors) both ends stay -1: a signal still stops the run at
    // the next check, it only no longer wakes a wait at once.
    const int made = ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK);
    static_cast<void>(made);
    struct sigaction action {};
    action.sa_handler = &on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signo : {SIGINT, SIGTERM}) {
        // A signal ignored from the start stays ignored: a shell script's background job ignores
        // SIGINT so that Ctrl-C at the terminal is not meant for it, and nohup-like starters do
        // the same.
        struct sigaction previous {};
        if (::sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signo, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

int stop_signal() {
    return requested_signal.load();
}

int stop_wake_fd() {
    return wake_pipe[0];
}

stop_signals_blocked::stop_signals_blocked() {
    const sigset_t set = stop_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &_previous);
}

stop_signals_blocked::~stop_signals_blocked() {
    ::pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
}

bool output_reader_gone(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
        return false;
    // A pipe whose read end is closed reports POLLERR to its writer; a socket POLLHUP.
    pollfd watch{fd, 0, 0};
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace uploader_cli
