// vod-service: a local upload service for the uploader, its tests and its benchmarks.
#include "service.h"

#include "command_line.h"
#include "log.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <thread>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string message;
    bool help = false;
    const auto options = vod_service::parse_options(args, message, help);
    if (!options) {
        if (help)
            std::fputs(message.c_str(), stdout);
        else
            std::fputs(qcp_command_line::usage_error("vod-service", message).c_str(), stderr);
        return help ? 0 : 2;
    }

    // Block bodies (a few MiB each) are left to glibc's sliding mmap threshold: after the first
    // large free they come from the heap and are reused. Forcing every body into a fresh mapping
    // kept the resident size lower but spent most of the service's time in page faults.

    // Signals are taken by one thread of ours; every thread started later inherits the mask.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        vod_service::Service service(*options, vod_service::load_accounts(options->accounts_file));
        if (service.bind() < 0) {
            vod_service::log_error("cannot listen on " + options->host + ":" +
                                   std::to_string(options->port));
            return 1;
        }
        std::printf("%s\n", service.listen_url().c_str());
        std::fflush(stdout);

        // A stop() that comes before run() has started still ends it at once.
        std::thread signal_thread([&] {
            int signal_number = 0;
            sigwait(&stop_signals, &signal_number);
            service.stop();
        });
        const bool served = service.run();
        // run() ends only by stop(), so the signal thread has taken its signal or is about to
        // return; one more wakes it if serving failed on its own.
        pthread_kill(signal_thread.native_handle(), SIGTERM);
        signal_thread.join();
        return served ? 0 : 1;
    } catch (const std::exception& error) {
        vod_service::log_error(error.what());
        return 1;
    }
}
