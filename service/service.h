// The HTTP side of vod-service: options, accounts and the server that answers requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vod_service {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::filesystem::path data_dir;
    std::filesystem::path accounts_file;
    std::string public_url;  // base of the URLs handed out; empty: http(s)://HOST:PORT
    // Both set: HTTPS with this certificate chain and private key (PEM files); both empty: HTTP.
    std::filesystem::path tls_cert;
    std::filesystem::path tls_key;
    std::size_t max_body = std::size_t{8} << 20;
    std::size_t max_spans = 4096;
    std::uint64_t max_file_size = std::uint64_t{1} << 40;
    int threads = 4;                      // threads that serve every connection
    std::size_t max_connections = 10000;  // lowered to what the descriptor limit allows
    // Memory all request bodies in progress may take together; a body beyond it is refused with
    // 503 and Retry-After, which an uploader retries.
    std::size_t body_memory = std::size_t{512} << 20;
    // Faults, by number of the block request (counted from 1 over the life of the process).
    std::map<std::uint64_t, int> fail_blocks;  // answer with this HTTP status
    std::set<std::uint64_t> stall_blocks;      // read, then never answer
    std::set<std::uint64_t> drop_blocks;       // close the connection unanswered
    int delay_ms = 0;                          // wait before every answer
    // Bytes a second the service reads of all request bodies together (one budget shared by every
    // connection, like a link); 0: as fast as they come.
    std::uint64_t rate_limit = 0;
    std::optional<int> upload_status;  // answer every upload request with this status
    std::optional<int> fail_scene;     // answer every scene query with this HTTP status
};

// Parses the command line. On failure (or --help, --version) returns nullopt and fills `message`;
// `help` tells it was not a failure: `message` goes to standard output.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& message,
                                     bool& help);
std::string usage_text();

// "ACCESS_KEY SECRET_KEY" per line; blank lines and lines starting with '#' are skipped.
// Throws std::runtime_error naming the line (never its content) when the file is unusable.
std::unordered_map<std::string, std::string> load_accounts(const std::filesystem::path& path);

class Server;

class Service {
  public:
    Service(Options options, std::unordered_map<std::string, std::string> accounts);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds the listening socket; returns the port, or -1 when it cannot be bound. Main thread.
    int bind();
    // Serves until stop(); returns false when serving failed. Main thread, after bind().
    bool run();
    // Ends run() soon: open connections, stalled and delayed answers are dropped. Any thread,
    // also before run().
    void stop();

    // The URL actually listened on, e.g. http://127.0.0.1:40123 (https:// with TLS); valid after
    // bind().
    const std::string& listen_url() const { return listen_url_; }

  private:
    std::unique_ptr<Server> server_;
    std::string listen_url_;
};

}  // namespace vod_service
