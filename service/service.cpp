/*
 * Runs the HTTP side of the upload service on cpp-httplib: it parses the command line and the
 * accounts, registers the routes and serves them from a pool of worker threads. A valid upload
 * request opens a session and returns its URL; scene queries and blocks are posted there until the
 * file is complete and can be downloaded. Outside /discard, accepted bodies pass through one
 * bounded reader. Thread-local variables carry facts from a handler to the logger, which runs on
 * the same thread after the answer. bind() must come before run(), since it sets the base of the
 * URLs handed out.
 */
#include "service.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace vod_service {
namespace {

// Body bytes of the request the current worker thread is handling, for the request log.
thread_local std::size_t t_body_bytes = 0;
// Set when the answer leaves the request's body unread: the connection must end after it.
thread_local bool t_close_after_answer = false;

// Reads the whole text as one number, or gives nullopt. from_chars stops at the first character it
// cannot use, so the end check turns down "12x"; a leading space or '+' fails too, and a value
// outside Int's range sets ec. With an unsigned Int, "-1" is refused, not wrapped round.
template <class Int>
std::optional<Int> parse_number(std::string_view text) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing header counts as length 0, while nullopt means the header is there but is no plain
// number. A chunked body declares no length, so read_bounded_body() refuses it at its first byte.
std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return 0;
  return parse_number<std::uint64_t>(req.get_header_value("Content-Length"));
}

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
struct FreeDeleter {
  void operator()(char* text) const { cJSON_free(text); }
};

// Builds an answer such as {"status":0,"url":"..."}. A part without a value is left out: a
// finished file's answer passes nullopt and sends only the url, a failed upload request passes an
// empty url and sends only the status.
void set_json(httplib::Response& res, int http_status, std::optional<int> service_status,
              const std::string& url) {
  std::unique_ptr<cJSON, JsonDeleter> root(cJSON_CreateObject());
  if (service_status) cJSON_AddNumberToObject(root.get(), "status", *service_status);
  if (!url.empty()) cJSON_AddStringToObject(root.get(), "url", url.c_str());
  std::unique_ptr<char, FreeDeleter> text(cJSON_PrintUnformatted(root.get()));
  res.status = http_status;
  res.set_content(text ? text.get() : "{}", "application/json");
}

// The body of this request is left unread, so the connection cannot carry another request.
// cpp-httplib keeps the connection open whatever the answer says; the logger, which runs once the
// answer is sent, ends it.
void refuse_and_close(httplib::Response& res, int http_status) {
  res.status = http_status;
  res.set_header("Connection", "close");
  t_close_after_answer = true;
}

// Ports are stored in network byte order, hence ntohs. Other socket families, such as Unix ones,
// give -1, which no real local port equals.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// Calls visit(fd) for each connected socket of this process whose local port is `local_port`
// and, unless `peer_port` is -1, whose peer port is `peer_port`. cpp-httplib does not hand the
// connection's descriptor to handlers, but the fault options and a prompt stop must act on it.
template <class Visit>
void for_each_connection(int local_port, int peer_port, Visit visit) {
  // Linux lists the process's open descriptors here, one entry per number. "." and ".." do not
  // parse as numbers, and the descriptor of this listing itself fails the socket test below.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), &::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto fd = parse_number<int>(entry->d_name);
    if (!fd) continue;
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // getpeername() fails on a socket without a peer, so the listening socket, which shares the
    // local port, is passed over.
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (port_of(local) == local_port && (peer_port == -1 || port_of(peer) == peer_port)) {
      visit(*fd);
    }
  }
}

// Cuts the connection without closing the descriptor, which cpp-httplib still owns and closes.
void cut_connection(const httplib::Request& req, int how) {
  for_each_connection(req.local_port, req.remote_port, [how](int fd) { ::shutdown(fd, how); });
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string usage_text() {
  return R"(Usage: vod-service --data DIR --accounts FILE [options]

A local upload service: upload requests, scene queries, blocks, and downloads of finished files.

  --listen HOST:PORT     address to listen on (default 127.0.0.1:0; port 0 picks a free port).
                         The first line on standard output is the base URL actually listened on.
  --data DIR             folder for sessions and uploaded files (created when missing)
  --accounts FILE        lines "ACCESS_KEY SECRET_KEY"; '#' starts a comment line
  --public-url URL       base of the upload and download URLs handed out (default the listen URL)
  --threads N            worker threads, one per open connection (default 32)
  --max-body BYTES       largest request body except on /discard (default 8388608)
  --max-spans N          most separate held spans per file (default 4096)
  --max-file-size BYTES  largest file a policy may announce (default 1099511627776)

Fault options, for tests. Block requests are numbered from 1 in the order they arrive, over the
life of the process; scene queries and upload requests are not counted. Each may be repeated.
  --fail-block N:STATUS  answer block request N with HTTP STATUS (200-599); the block is not taken
  --stall-block N        read block request N, then never answer; the connection stays open until
                         the client gives up or the service stops
  --drop-block N         close the connection of block request N without answering
  --delay-ms M           wait M milliseconds (0-600000) before every answer
  --upload-status S      answer every upload request with {"status":S} (token not checked)
  --fail-scene STATUS    answer every scene query with HTTP STATUS (200-599), session not checked

Endpoints:
  POST /upload           {"token":"..."} -> {"status":0,"url":UPLOAD_URL} or {"status":CODE}
  POST UPLOAD_URL        "Content-Range: bytes */SIZE", empty body -> 308 with Range, or 200
  POST UPLOAD_URL        a block: Content-Range, Content-MD5 (hex) -> 206, 200 {"url":...}, 400, 401
  GET  FILE_URL          the finished file
  POST /discard          reads and drops any body, answers 200 (for measuring plain posts)

Stops cleanly on SIGINT or SIGTERM. Logs one line per request to standard error.
)";
}

// Walks the arguments from left to right as pairs of name and value and stops at the first error.
// A repeated option overwrites its earlier value, except that the block faults collect theirs.
// Whatever follows a name is taken as its value, even when it starts with dashes.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& message,
                                     bool& help) {
  Options options;
  help = false;
  auto fail = [&](std::string text) -> std::optional<Options> {
    message = std::move(text);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      help = true;
      return fail(usage_text());
    }
    if (i + 1 >= args.size()) return fail("missing value after " + name);
    const std::string& value = args[++i];
    if (name == "--listen") {
      // The last colon separates the port, so IPv6 works: "[::1]:8080" gives port 8080 and host
      // "[::1]", whose brackets are then taken off for the socket calls and put back in the URL by
      // bind(). ":8080" is refused because it names no host.
      const auto colon = value.rfind(':');
      const auto port = colon == std::string::npos ? std::nullopt
                                                   : parse_number<int>(value.substr(colon + 1));
      if (!port || *port < 0 || *port > 65535 || colon == 0) return fail("bad --listen " + value);
      options.host = value.substr(0, colon);
      if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']') {
        options.host = options.host.substr(1, options.host.size() - 2);
      }
      options.port = *port;
    } else if (name == "--data") {
      options.data_dir = value;
    } else if (name == "--accounts") {
      options.accounts_file = value;
    } else if (name == "--public-url") {
      options.public_url = value;
      while (!options.public_url.empty() && options.public_url.back() == '/') {
        options.public_url.pop_back();
      }
    } else if (name == "--threads") {
      const auto n = parse_number<int>(value);
      if (!n || *n < 8 || *n > 1024) return fail("--threads wants 8 to 1024");
      options.threads = *n;
    } else if (name == "--max-body") {
      const auto n = parse_number<std::size_t>(value);
      if (!n || *n < 1 || *n > (std::size_t{1} << 30)) return fail("bad --max-body " + value);
      options.max_body = *n;
    } else if (name == "--max-spans") {
      const auto n = parse_number<std::size_t>(value);
      if (!n || *n < 1 || *n > 1000000) return fail("bad --max-spans " + value);
      options.max_spans = *n;
    } else if (name == "--max-file-size") {
      const auto n = parse_number<std::uint64_t>(value);
      // 2^53 is the ceiling because session records keep sizes and spans as JSON numbers, which
      // pass through doubles; beyond it not every whole number is exact.
      if (!n || *n < 1 || *n > (std::uint64_t{1} << 53)) return fail("bad --max-file-size");
      options.max_file_size = *n;
    } else if (name == "--fail-block") {
      const auto colon = value.find(':');
      // Without a colon, substr(0, npos) is the whole text and status stays empty, so "3" is
      // refused below. "3:500" gives block 3 and status 500; naming block 3 again replaces its
      // status.
      const auto n = parse_number<std::uint64_t>(value.substr(0, colon));
      std::optional<int> status;
      if (colon != std::string::npos) status = parse_number<int>(value.substr(colon + 1));
      if (!n || *n < 1 || !status || *status < 200 || *status > 599) {
        return fail("--fail-block wants N:STATUS, e.g. 3:500");
      }
      options.fail_blocks[*n] = *status;
    } else if (name == "--stall-block" || name == "--drop-block") {
      const auto n = parse_number<std::uint64_t>(value);
      if (!n || *n < 1) return fail(name + " wants a block number from 1");
      (name == "--stall-block" ? options.stall_blocks : options.drop_blocks).insert(*n);
    } else if (name == "--delay-ms") {
      const auto n = parse_number<int>(value);
      if (!n || *n < 0 || *n > 600000) return fail("--delay-ms wants 0 to 600000");
      options.delay_ms = *n;
    } else if (name == "--fail-scene") {
      const auto n = parse_number<int>(value);
      if (!n || *n < 200 || *n > 599) return fail("--fail-scene wants an HTTP status, 200 to 599");
      options.fail_scene = *n;
    } else if (name == "--upload-status") {
      const auto n = parse_number<int>(value);
      if (!n) return fail("--upload-status wants a number");
      options.upload_status = *n;
    } else {
      return fail("unknown option " + name);
    }
  }
  if (options.data_dir.empty()) return fail("--data is required");
  if (options.accounts_file.empty()) return fail("--accounts is required");
  return options;
}

// Splits a line at white space into exactly two fields. Spaces may come before the key or the '#',
// and a key listed twice keeps the later secret. Blank and comment lines are counted too, so the
// number in an error matches the file.
std::unordered_map<std::string, std::string> load_accounts(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read accounts file " + path.string());
  std::unordered_map<std::string, std::string> accounts;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string access_key, secret_key, extra;
    if (!(fields >> access_key) || access_key.front() == '#') continue;
    if (!(fields >> secret_key) || (fields >> extra)) {
      throw std::runtime_error("accounts file " + path.string() + ": line " +
                               std::to_string(number) + " is not \"ACCESS_KEY SECRET_KEY\"");
    }
    accounts[access_key] = secret_key;
  }
  return accounts;
}

// Prepares the server without opening a socket; bind() does that. The handlers capture `this`, so
// the Service has to outlive run(). Creating the store can throw when the data folder cannot be
// used.
Service::Service(Options options, std::unordered_map<std::string, std::string> accounts)
    : options_(std::move(options)),
      accounts_(std::move(accounts)),
      store_(options_.data_dir, options_.max_spans),
      server_(std::make_unique<httplib::Server>()) {
  httplib::Server& server = *server_;
  // Without it every keep-alive request waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  const auto threads = static_cast<std::size_t>(options_.threads);
  // cpp-httplib takes ownership of the queue and deletes it. A worker stays with its connection
  // while that is kept alive, so this number also bounds how many connections are served at once.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(1000000);
  // Bodies are bounded per endpoint by our own readers; /discard takes any length.
  server.set_payload_max_length(std::numeric_limits<std::size_t>::max());

  // A worker goes on from request to request, so anything left in its thread-locals is cleared
  // before a handler sets them.
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    t_body_bytes = 0;
    t_close_after_answer = false;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "%s %s %d %zu\n", req.method.c_str(), req.path.c_str(), res.status,
                 t_body_bytes);
    if (t_close_after_answer) {
      // Only the sending side: the answer already queued still reaches the client before FIN.
      cut_connection(req, SHUT_WR);
    }
    t_body_bytes = 0;
    t_close_after_answer = false;
  });
  // A client that asks before sending learns at once that an oversized body is unwelcome.
  server.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        // Outside /discard, a length that cannot be read is refused like one that is too large. A
        // missing header counts as 0 and passes; the body is then judged as it arrives.
        const auto length = declared_length(req);
        if (req.path != "/discard" && (!length || *length > options_.max_body)) {
          refuse_and_close(res, 413);
          return 413;
        }
        return 100;
      });

  server.Post("/upload", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    handle_upload_request(req, res, reader);
  });
  server.Post("/u/([0-9a-f]{40})", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
    handle_session_post(req, res, reader);
  });
  server.Post("/discard", [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    handle_discard(req, res, reader);
  });
  server.Get("/files/([0-9a-f]{40})/.*",
             [this](const httplib::Request& req, httplib::Response& res) {
               handle_download(req, res);
             });
  // Any other request with a body is refused before its body is read, so no body ever lands in
  // memory unbounded.
  const auto refuse_unknown = [](const httplib::Request&, httplib::Response& res,
                                 const httplib::ContentReader&) { refuse_and_close(res, 404); };
  // These come last because cpp-httplib tries patterns in the order they were added; placed
  // earlier, they would swallow the POST routes above.
  server.Post(".*", refuse_unknown);
  server.Put(".*", refuse_unknown);
  server.Patch(".*", refuse_unknown);
  server.Delete(".*", refuse_unknown);
}

Service::~Service() = default;

// Binding is separate from serving, so the port chosen for port 0 is known, and the URLs built
// from it, before the first request is handled.
int Service::bind() {
  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.host);
  } else if (!server_->bind_to_port(options_.host, port)) {
    port = -1;
  }
  if (port <= 0) return -1;
  port_ = port;
  const std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  listen_url_ = "http://" + host + ":" + std::to_string(port);
  base_url_ = options_.public_url.empty() ? listen_url_ : options_.public_url;
  return port;
}

bool Service::run() { return server_->listen_after_bind(); }

// Three kinds of waiting must end before run() can return: delayed and stalled handlers wake on
// the signal, the accept loop ends with server_->stop(), and workers blocked on a socket are freed
// by shutting it down.
void Service::stop() {
  {
    // Set under the mutex, so a handler cannot test stopping_, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  server_->stop();
  // Idle keep-alive connections would hold the workers, and so the end of run(), for seconds.
  if (port_ > 0) for_each_connection(port_, -1, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
}

// Waits out --delay-ms and returns false when the service is stopping; the caller then answers 503
// in place of its result. Without a delay it only reports the state. The predicate keeps a
// spurious wake-up from ending the delay early.
bool Service::wait_before_answer() {
  std::unique_lock lock(stop_mutex_);
  if (options_.delay_ms > 0) {
    stop_signal_.wait_for(lock, std::chrono::milliseconds(options_.delay_ms),
                          [this] { return stopping_; });
  }
  return !stopping_;
}

void Service::wait_for_stop() {
  std::unique_lock lock(stop_mutex_);
  stop_signal_.wait(lock, [this] { return stopping_; });
}

// On failure it sets the refusal itself and returns false, so callers simply return. It takes a
// std::string or a BlockBuffer, using only reserve(), append() and size(). The body must be empty
// when reading starts, because its size is counted against the declared length; reserve() empties
// a reused BlockBuffer.
template <typename Body>
bool Service::read_bounded_body(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader, Body& body) {
  const auto length = declared_length(req);
  if (!length || *length > options_.max_body) {
    refuse_and_close(res, length ? 413 : 400);
    return false;
  }
  body.reserve(static_cast<std::size_t>(*length));
  bool too_long = false;
  const bool read = reader([&](const char* data, std::size_t size) {
    // The declared length is within max_body, and the buffer holds no more than it.
    if (size > *length - body.size()) {
      // With 10 bytes declared and 8 held, a piece of 3 is more than the 2 left.
      too_long = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  t_body_bytes = body.size();
  // Stopping the reader for an oversized body makes it return false as well, so too_long decides
  // between 413 and the 400 for a body that broke off.
  if (too_long || !read) {
    refuse_and_close(res, too_long ? 413 : 400);
    return false;
  }
  return true;
}

// A token that fails is answered with HTTP 200 and a service status in the JSON. Other HTTP codes
// set here mean that the body was refused or the service is stopping.
void Service::handle_upload_request(const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
  std::string body;
  if (!read_bounded_body(req, res, reader, body)) return;
  if (!wait_before_answer()) return refuse_and_close(res, 503);
  if (options_.upload_status) return set_json(res, 200, *options_.upload_status, {});

  const SecretLookup secrets = [this](std::string_view access_key) -> std::optional<std::string> {
    const auto it = accounts_.find(std::string(access_key));
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
  };
  const TokenVerdict verdict =
      verify_upload_request(body, secrets, now_seconds(), options_.max_file_size);
  if (verdict.status != kStatusSuccess) return set_json(res, 200, verdict.status, {});

  // The access key is part of a session's identity: two accounts announcing the same file get
  // separate sessions, while the same account asking again gets its earlier session back and can
  // resume.
  const SessionInfo info{verdict.access_key, verdict.policy.filename, verdict.policy.filekey,
                         verdict.policy.filesize};
  const auto session = store_.open(info);
  if (!session) return set_json(res, 200, kStatusSystemError, {});
  set_json(res, 200, kStatusSuccess, base_url_ + "/u/" + session->id());
}

void Service::handle_session_post(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
  const auto range = parse_content_range(req.get_header_value("Content-Range"));
  if (!range) return refuse_and_close(res, 400);

  if (range->query) {
    std::string body;
    if (!read_bounded_body(req, res, reader, body)) return;
    if (!body.empty()) return refuse_and_close(res, 400);
    if (options_.fail_scene) {
      if (!wait_before_answer()) return refuse_and_close(res, 503);
      res.status = *options_.fail_scene;
      return;
    }
    const auto session = store_.find(req.matches[1].str());
    if (!session) return refuse_and_close(res, 404);
    if (range->total != session->info().size) return refuse_and_close(res, 400);
    if (!wait_before_answer()) return refuse_and_close(res, 503);
    // A finished session answers with its URL, so a client that lost the answer to its last block
    // can still learn it.
    if (session->complete()) return set_json(res, 200, std::nullopt, download_url(*session));
    const SpanSet held = session->held();
    res.status = 308;
    if (!held.empty()) res.set_header("Range", held.to_range_header());
    return;
  }

  // Counted before the body, session or digest is checked, so a block refused later still uses up
  // a number. A request whose Content-Range does not parse uses none.
  const std::uint64_t number = ++block_requests_;
  if (options_.drop_blocks.count(number) != 0) {
    // The cut comes first, so the 500 set afterwards has no open connection to travel on and the
    // client sees only the drop.
    cut_connection(req, SHUT_RDWR);
    return refuse_and_close(res, 500);
  }
  // One per worker, reused: a fresh allocation of megabytes per block would fault in new pages
  // every time. It keeps the largest block this worker has seen (max_body at most).
  thread_local BlockBuffer body;
  // Must come before the body is reserved: it shifts the start of the data so that memory and file
  // offset leave the same remainder modulo kAlignment, which Session::write_direct() needs.
  body.place_at(range->first);
  if (!read_bounded_body(req, res, reader, body)) return;
  if (options_.stall_blocks.count(number) != 0) {
    wait_for_stop();
    cut_connection(req, SHUT_RDWR);
    return refuse_and_close(res, 503);
  }
  if (const auto fault = options_.fail_blocks.find(number); fault != options_.fail_blocks.end()) {
    if (!wait_before_answer()) return refuse_and_close(res, 503);
    res.status = fault->second;
    return;
  }

  const auto session = store_.find(req.matches[1].str());
  if (!session) return refuse_and_close(res, 404);
  // Both ends of the range are inclusive, so "bytes 100-199/1000" needs a body of exactly 100
  // bytes.
  if (range->total != session->info().size || range->last - range->first + 1 != body.size()) {
    return refuse_and_close(res, 400);
  }
  const std::string digest = req.get_header_value("Content-MD5");
  if (!is_hex_digest(digest)) return refuse_and_close(res, 400);
  // Lowering the header lets clients send the digest in either case. The comparison comes before
  // write_block(), so a block damaged on the way does not reach the file, and the client can send
  // it again on this connection.
  if (lower(digest) != md5_hex(body.view())) {
    if (!wait_before_answer()) return refuse_and_close(res, 503);
    res.status = 401;
    return;
  }
  // Stored before the delay: when a stop interrupts the wait the client gets 503, yet a block that
  // was taken is kept and a later scene query reports it.
  const BlockOutcome outcome = session->write_block(range->first, body.view());
  if (!wait_before_answer()) return refuse_and_close(res, 503);
  switch (outcome) {
    case BlockOutcome::kTaken:
      res.status = 206;
      return;
    // Also the outcome for a block that arrives after the file is complete, so a repeated last
    // block gets the URL again.
    case BlockOutcome::kCompleted:
      return set_json(res, 200, std::nullopt, download_url(*session));
    case BlockOutcome::kTooManySpans:
      res.status = 400;
      res.set_content("too many separate spans", "text/plain");
      return;
    case BlockOutcome::kStorageFailed:
      res.status = 500;
      return;
  }
}

void Service::handle_download(const httplib::Request& req, httplib::Response& res) {
  const auto session = store_.find(req.matches[1].str());
  if (!session || !session->complete()) {
    res.status = 404;
    return;
  }
  if (!wait_before_answer()) return refuse_and_close(res, 503);
  res.status = 200;
  // cpp-httplib calls the provider after this handler has returned, repeatedly until the whole
  // length is sent, so the lambda keeps the session alive through its own shared_ptr.
  res.set_content_provider(
      static_cast<std::size_t>(session->info().size), "application/octet-stream",
      [session](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buffer[65536];
        // Sends at most 64 KiB a call; the next call brings the advanced offset. A failed or empty
        // read returns false and ends the transfer, since the announced length can no longer be
        // met.
        const long n = session->read_at(offset, buffer, std::min(length, sizeof buffer));
        if (n <= 0) return false;
        return sink.write(buffer, static_cast<std::size_t>(n));
      });
}

// Counts and drops the body piece by piece, so memory does not grow with its length, and a body
// without a declared length is taken too.
void Service::handle_discard(const httplib::Request&, httplib::Response& res,
                             const httplib::ContentReader& reader) {
  std::size_t total = 0;
  const bool read = reader([&](const char*, std::size_t size) {
    total += size;
    return true;
  });
  t_body_bytes = total;
  if (!read) return refuse_and_close(res, 400);
  res.status = 200;
}

std::string Service::download_url(const Session& session) const {
  return base_url_ + "/files/" + session.id() + "/" + url_escape(session.info().filename);
}

}  // namespace vod_service
