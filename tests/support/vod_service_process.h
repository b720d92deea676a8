// Runs a real vod-service process for tests: on a free loopback port, with its own data folder
// and accounts file, stopped with SIGTERM when the object goes away.
//
//   qcp_test::VodServiceProcess service;                         // one account, no faults
//   qcp_test::VodServiceProcess faulty({"--fail-block", "2:500"});
//   qcp_test::VodServiceProcess tls({"--tls-cert", cert, "--tls-key", key});  // https://...
//   curl ... service.upload_url() ...                            // http://127.0.0.1:PORT/upload
//   service.restart();                                           // same data folder, new port
//   service.stop(); ...; service.start_again();                  // same data folder and port
//
// Self-contained: POSIX and the standard library only, so any test program can include it.
// Not thread-safe: one thread drives an object. Failures to start or stop throw
// std::runtime_error with the service's log attached.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qcp_test {

// A fresh, empty directory under $TMPDIR (default /tmp), removed with everything in it when the
// object is destroyed.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "qcp-test") {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                              prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory from " + pattern);
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Where the vod-service binary is: $VOD_SERVICE_BIN, else QCP_BIN_DIR/vod-service (the test
// build defines QCP_BIN_DIR), else "vod-service" on the PATH.
inline std::string vod_service_binary() {
    if (const char* bin = std::getenv("VOD_SERVICE_BIN"); bin != nullptr && *bin != '\0')
        return bin;
#ifdef QCP_BIN_DIR
    return std::string(QCP_BIN_DIR) + "/vod-service";
#else
    return "vod-service";
#endif
}

class VodServiceProcess {
  public:
    struct Account {
        std::string access_key;
        std::string secret_key;
    };

    static constexpr const char* kAccessKey = "test-access-key";
    static constexpr const char* kSecretKey = "test-secret-key";

    // Starts the service at once with `extra_args` appended to --listen/--data/--accounts (fault
    // options, --public-url, --max-spans, ...). The data folder, the accounts file and the log live
    // in a temporary directory owned by this object.
    explicit VodServiceProcess(std::vector<std::string> extra_args = {},
                               std::vector<Account> accounts = {{kAccessKey, kSecretKey}})
        : extra_args_(std::move(extra_args)), accounts_(std::move(accounts)) {
        std::filesystem::create_directories(data_dir());
        std::ofstream file(accounts_path());
        for (const Account& account : accounts_) {
            file << account.access_key << ' ' << account.secret_key << '\n';
        }
        file.close();
        if (!file)
            throw std::runtime_error("cannot write " + accounts_path().string());
        start();
    }

    // Stops the service with SIGTERM (SIGKILL if it has not ended after 10 s).
    ~VodServiceProcess() {
        try {
            stop();
        } catch (...) {
        }
    }

    VodServiceProcess(const VodServiceProcess&) = delete;
    VodServiceProcess& operator=(const VodServiceProcess&) = delete;

    // "http://127.0.0.1:PORT" of the running process ("https://" when started with --tls-cert).
    const std::string& base_url() const { return base_url_; }
    // Where upload requests go: base_url() + "/upload".
    std::string upload_url() const { return base_url_ + "/upload"; }
    // POST target that reads and drops any body (for measuring a plain whole-file post).
    std::string discard_url() const { return base_url_ + "/discard"; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    const std::filesystem::path& root_dir() const { return root_.path(); }
    std::filesystem::path data_dir() const { return root_.path() / "data"; }
    std::filesystem::path accounts_path() const { return root_.path() / "accounts"; }
    // Standard error of the process: one line per request. Appended across restarts.
    std::filesystem::path log_path() const { return root_.path() / "service.log"; }
    std::string log() const {
        std::ifstream in(log_path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Stops the process and starts it again on a new free port with the same data folder and
    // accounts; with `extra_args` the fault options change too. Held spans survive.
    void restart(std::optional<std::vector<std::string>> extra_args = std::nullopt) {
        stop();
        if (extra_args)
            extra_args_ = std::move(*extra_args);
        start();
    }

    // Starts the stopped process again on the port it had, with the same data folder, accounts
    // and options: to its clients it was merely out of reach for a while, and the upload URLs
    // it gave out still lead to it.
    void start_again() {
        if (pid_ > 0)
            throw std::runtime_error("start_again: vod-service is still running");
        if (port_ <= 0)
            throw std::runtime_error("start_again: vod-service never had a port");
        const int port = port_;
        listen_port_ = port;
        start();
        listen_port_ = 0;
        if (port_ != port)
            throw std::runtime_error("vod-service came back on another port");
    }

    // Sends SIGTERM and waits up to `limit` for the process to end; SIGKILL after that. Returns the
    // exit status (128 + signal number when killed by a signal), or -1 when it had to be killed or
    // was not running.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (true) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                break;
            if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        return -1;
    }

  private:
    void start() {
        std::vector<std::string> args = {vod_service_binary(),
                                         "--listen",
                                         "127.0.0.1:" + std::to_string(listen_port_),
                                         "--data",
                                         data_dir(),
                                         "--accounts",
                                         accounts_path()};
        args.insert(args.end(), extra_args_.begin(), extra_args_.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const int log_fd =
            ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (log_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (log_fd >= 0)
            ::close(log_fd);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        pid_ = pid;

        // The first line of standard output is the URL the service listens on.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{out[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const auto newline = line.find('\n');
        const auto colon = line.rfind(':', newline);
        const bool web_url = line.rfind("http://", 0) == 0 || line.rfind("https://", 0) == 0;
        if (newline == std::string::npos || !web_url || colon < 7) {
            stop();
            throw std::runtime_error("vod-service did not start; its log:\n" + log());
        }
        base_url_ = line.substr(0, newline);
        port_ = std::stoi(base_url_.substr(colon + 1));
    }

    TempDir root_{"vod-service"};
    std::vector<std::string> extra_args_;
    std::vector<Account> accounts_;
    pid_t pid_ = -1;
    int port_ = 0;
    // The port start() asks for; 0: any free one.
    int listen_port_ = 0;
    std::string base_url_;
};

}  // namespace qcp_test
