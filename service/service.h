// The HTTP side of vod-service: options, accounts and the request handlers.
#pragma once

#include "session_store.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace vod_service {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::filesystem::path data_dir;
  std::filesystem::path accounts_file;
  std::string public_url;  // base of the URLs handed out; empty: http://HOST:PORT
  std::size_t max_body = std::size_t{8} << 20;
  std::size_t max_spans = 4096;
  std::uint64_t max_file_size = std::uint64_t{1} << 40;
  int threads = 32;
  // Faults, by number of the block request (counted from 1 over the life of the process).
  std::map<std::uint64_t, int> fail_blocks;  // answer with this HTTP status
  std::set<std::uint64_t> stall_blocks;      // read, then never answer
  std::set<std::uint64_t> drop_blocks;       // close the connection unanswered
  int delay_ms = 0;                          // wait before every answer
  std::optional<int> upload_status;          // answer every upload request with this status
  std::optional<int> fail_scene;             // answer every scene query with this HTTP status
};

// Parses the command line. On failure (or --help) returns nullopt and fills `message`;
// `help` tells which of the two it was.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& message,
                                     bool& help);
std::string usage_text();

// "ACCESS_KEY SECRET_KEY" per line; blank lines and lines starting with '#' are skipped.
// Throws std::runtime_error naming the line (never its content) when the file is unusable.
std::unordered_map<std::string, std::string> load_accounts(const std::filesystem::path& path);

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
  // Ends run() soon: stalled and delayed answers give up at once. Any thread.
  void stop();

  // The URL actually listened on, e.g. http://127.0.0.1:40123; valid after bind().
  const std::string& listen_url() const { return listen_url_; }

 private:
  void handle_upload_request(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader);
  void handle_session_post(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader);
  void handle_download(const httplib::Request& req, httplib::Response& res);
  void handle_discard(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader);

  // Reads the body into a std::string or a BlockBuffer, refusing a declared length over max_body
  // and any body longer than declared; false (and 413) then.
  template <typename Body>
  bool read_bounded_body(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader, Body& body);
  // Waits the configured delay; false when the service is stopping.
  bool wait_before_answer();
  // Blocks until stop().
  void wait_for_stop();
  std::string download_url(const Session& session) const;

  Options options_;
  std::unordered_map<std::string, std::string> accounts_;
  SessionStore store_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<int> port_{0};
  std::string listen_url_;
  std::string base_url_;
  std::atomic<std::uint64_t> block_requests_{0};
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
};

}  // namespace vod_service
