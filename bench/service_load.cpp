// Load on vod-service from three parallel clients: each asks for an upload URL of its own file
// and posts that file's blocks one after another over a keep-alive connection. The blocks are
// made and digested once beforehand, so the clients cost little and the service sets the pace.
//
// UPLOADER_ACCESS_KEY=.. UPLOADER_SECRET_KEY=.. bench_service_load BASE_URL BLOCK_BYTES BLOCKS
//   -> "service_load clients=3 block_bytes=B blocks=N seconds=S blocks_per_s=R mib_per_s=M"
//
// Two more modes make company for an upload measured beside them:
//   bench_service_load --stalled BASE_URL N SECONDS
//     N connections each send half of a 2 MiB block of one file (a real upload, so the service
//     takes the body in) and then nothing; "stalled connections=N" once all of them have, then
//     they are held for at most SECONDS.
//   bench_service_load --small BASE_URL BLOCK_BYTES INTERVAL_MS SECONDS
//     one client posting a block of BLOCK_BYTES every INTERVAL_MS for at most SECONDS, on one
//     keep-alive connection; "small posting" before the first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include "qcp_common/c_handles.h"
#include "qcp_common/digest.h"
#include "upload_request.h"

namespace qcp = quilloncloudpublish;

namespace {

// Sets the number of upload URLs, of easy handles and of transfers first put in flight, so the
// loop in main starts with one block per client.
constexpr int kClients = 3;

using easy_ptr = qcp::curl_easy_ptr;
using slist_ptr = qcp::curl_slist_ptr;

using bench::collect;
using bench::make_headers;
using bench::request_upload_url;

// The headers of one block's POST.
slist_ptr block_headers(const std::string& digest, long long offset, long long block_bytes,
                        long long total_bytes) {
    // The range's last byte is inclusive, hence the -1: offset 4096 with blocks of 1024 in a file
    // of 8192 gives "bytes 4096-5119/8192". The empty "Expect:" keeps libcurl from pausing for a
    // 100 Continue before the body.
    return make_headers({"Content-Type: application/octet-stream", "Content-MD5: " + digest,
                         "Content-Range: bytes " + std::to_string(offset) + "-" +
                             std::to_string(offset + block_bytes - 1) + "/" +
                             std::to_string(total_bytes),
                         "Expect:"});
}

// The fixed seed gives the same bytes for the same size in each run. One block serves for all
// offsets, so its digest is computed once and stays valid for each post.
std::vector<char> random_block(long long bytes) {
    std::vector<char> block(static_cast<size_t>(bytes));
    std::mt19937_64 random(12345);
    for (char& c : block)
        c = static_cast<char>(random());
    return block;
}

// Names unique to this run, so a service that kept its data never resumes a file.
std::string run_id() {
    // The process id separates runs going on at the same time, and the clock ticks separate runs
    // that happen to get the same id.
    return std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A socket, closed with its owner.
class socket_owner {
  public:
    explicit socket_owner(int fd) : _fd(fd) {}
    // The source is left with -1, so its destructor closes nothing and the descriptor keeps a
    // single owner. The vector in hold_stalled needs this constructor, as the class cannot be
    // copied.
    socket_owner(socket_owner&& other) noexcept : _fd(other._fd) { other._fd = -1; }
    socket_owner& operator=(socket_owner&&) = delete;
    ~socket_owner() {
        if (_fd >= 0)
            ::close(_fd);
    }
    int get() const { return _fd; }

  private:
    int _fd;
};

// Sends all of `bytes`; false when the socket fails or stays full past its send timeout.
bool send_all(int fd, const char* bytes, size_t size) {
    // send may take just part of the data, so the loop moves forward by what was taken until
    // nothing is left.
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error;
        // otherwise SIGPIPE would end the whole process.
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A send that outlasts SO_SNDTIMEO without taking a byte ends here too, with errno EAGAIN.
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// N connections, each with half of a 2 MiB block of one file sent, held for `hold_seconds`.
int hold_stalled(const std::string& base_url, int connections, int hold_seconds,
                 const std::string& access_key, const std::string& secret_key) {
    constexpr long long kBlock = 2 * 1048576;
    // The file is just long enough for one block per connection: with 3 connections it has 6291456
    // bytes, and the blocks start at 0, 2097152 and 4194304.
    const long long total = kBlock * connections;
    const std::string url =
        request_upload_url(base_url, "stalled-" + run_id() + ".bin", total, access_key, secret_key);
    // http://127.0.0.1:PORT/PATH: the service answers with its own loopback address.
    const std::string scheme = "http://";
    const size_t colon = url.find(':', scheme.size());
    const size_t slash = url.find('/', scheme.size());
    // An empty URL fails the scheme test. A URL without a port has no colon before the path's
    // slash, so it is turned down as well.
    if (url.compare(0, scheme.size(), scheme) != 0 || colon == std::string::npos ||
        slash == std::string::npos || colon > slash) {
        std::fprintf(stderr, "bench_service_load: no http upload URL: %s\n", url.c_str());
        return 1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // atoi stops at the slash after the port, so the rest of the URL needs no cutting off.
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1)));
    const std::string host = url.substr(scheme.size(), colon - scheme.size());
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "bench_service_load: not an IPv4 address: %s\n", host.c_str());
        return 1;
    }
    const std::string path = url.substr(slash);
    const std::vector<char> block = random_block(kBlock);
    const std::string digest = qcp::md5_hex(block.data(), block.size());
    std::vector<socket_owner> sockets;
    sockets.reserve(static_cast<size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        // The descriptor gets its owner before it is checked, so a return from the middle of the
        // loop closes the connections opened so far. A failed socket call stores -1, which the
        // owner leaves alone.
        sockets.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
        const int fd = sockets.back().get();
        // Ten seconds. The limit is set before connect, which on Linux it bounds as well as the
        // sends.
        const timeval send_limit{10, 0};
        const long long first = kBlock * i;
        // Content-Length announces the whole block although half of it follows, so the request
        // stays incomplete, with 1048576 bytes outstanding.
        const std::string header =
            "POST " + path + " HTTP/1.1\r\nHost: " + host +
            "\r\nContent-Type: application/octet-stream\r\nContent-MD5: " + digest +
            "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
            std::to_string(first + kBlock - 1) + "/" + std::to_string(total) +
            "\r\nContent-Length: " + std::to_string(kBlock) + "\r\n\r\n";
        // The chain stops at the first failing step, so the steps after it cannot overwrite errno
        // before it is printed.
        if (fd < 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            !send_all(fd, header.data(), header.size()) ||
            !send_all(fd, block.data(), block.size() / 2)) {
            std::fprintf(stderr, "bench_service_load: stalled connection %d failed: %s\n", i,
                         std::strerror(errno));
            return 1;
        }
    }
    std::printf("stalled connections=%d bytes_each=%lld\n", connections, kBlock / 2);
    // Output to a pipe is buffered until exit; the flush lets a waiting script see the line while
    // the connections are still held.
    std::fflush(stdout);
    // The sockets stay open through the sleep because their vector lives until the function
    // returns, which closes them.
    std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
    return 0;
}

// One client posting a small block every `interval_ms`, for at most `seconds`.
int post_small(const std::string& base_url, long long block_bytes, int interval_ms, int seconds,
               const std::string& access_key, const std::string& secret_key) {
    // 5 seconds at 200 ms make 5000 / 200 = 25 blocks. An interval longer than the run would give
    // 0, so at least one block is posted. The caller makes sure that interval_ms is not 0.
    const long long blocks = std::max(1LL, seconds * 1000LL / interval_ms);
    const long long total = block_bytes * blocks;
    const std::string url =
        request_upload_url(base_url, "small-" + run_id() + ".bin", total, access_key, secret_key);
    if (url.empty())
        return 1;
    const std::vector<char> block = random_block(block_bytes);
    const std::string digest = qcp::md5_hex(block.data(), block.size());
    easy_ptr easy(curl_easy_init());
    if (!easy)
        return 1;
    std::string answer;
    std::printf("small posting block_bytes=%lld interval_ms=%d\n", block_bytes, interval_ms);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < blocks; ++i) {
        // libcurl keeps a pointer to the list and makes no copy, so the list has to live through
        // the perform below. The next turn sets a new one before the handle is used again.
        slist_ptr headers = block_headers(digest, i * block_bytes, block_bytes, total);
        answer.clear();
        CURL* h = easy.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // The body is not copied either. Its size is given separately because random bytes may
        // contain zeros, at which libcurl would otherwise end the body.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, block.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(block_bytes));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
        // Ends a post after 10 seconds in total, so a service that stops answering cannot hold the
        // loop.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
        long status = 0;
        // The status is read just after a transfer that worked, so a connection failure is
        // reported as HTTP 0.
        if (curl_easy_perform(h) != CURLE_OK ||
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            (status != 200 && status != 206)) {
            std::fprintf(stderr, "bench_service_load: small block refused (HTTP %ld): %s\n", status,
                         answer.c_str());
            return 1;
        }
        // Each deadline counts from the start, so the time a post takes does not add up: at 200 ms
        // the waits end at 200, 400, 600 ms. After a late post the wait returns at once and the
        // schedule catches up.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(interval_ms) * (i + 1));
    }
    return 0;
}

// What one client needs across its blocks. libcurl holds pointers to the headers, the answer and
// the struct itself, so a client must not move while a transfer runs; main sizes its vector once.
struct client {
    std::string upload_url;
    easy_ptr easy;
    slist_ptr headers;
    std::string answer;
    // Index of the block being posted, raised when that block is accepted. Times the block size it
    // is the offset in the file.
    long long next_block = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const char* access_key = std::getenv("UPLOADER_ACCESS_KEY");
    const char* secret_key = std::getenv("UPLOADER_SECRET_KEY");
    const std::string mode = argc > 1 ? argv[1] : "";
    if (access_key && secret_key && mode == "--stalled" && argc == 5) {
        const int connections = std::atoi(argv[3]);
        const int seconds = std::atoi(argv[4]);
        // atoi yields 0 for text that is no number, so this turns down such arguments too.
        if (connections <= 0 || seconds <= 0)
            return 2;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const int code = hold_stalled(argv[2], connections, seconds, access_key, secret_key);
        curl_global_cleanup();
        return code;
    }
    if (access_key && secret_key && mode == "--small" && argc == 6) {
        const long long bytes = std::atoll(argv[3]);
        const int interval_ms = std::atoi(argv[4]);
        const int seconds = std::atoi(argv[5]);
        // A positive interval is also what keeps the division in post_small from dividing by zero.
        if (bytes <= 0 || interval_ms <= 0 || seconds <= 0)
            return 2;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const int code = post_small(argv[2], bytes, interval_ms, seconds, access_key, secret_key);
        // The easy handle and header lists are local to post_small, so they are released before
        // this cleanup.
        curl_global_cleanup();
        return code;
    }
    if (argc != 4 || !access_key || !secret_key) {
        std::fprintf(
            stderr,
            "usage: UPLOADER_ACCESS_KEY=.. UPLOADER_SECRET_KEY=.. "
            "bench_service_load BASE_URL BLOCK_BYTES BLOCKS_PER_CLIENT\n"
            "       bench_service_load --stalled BASE_URL N SECONDS\n"
            "       bench_service_load --small BASE_URL BLOCK_BYTES INTERVAL_MS SECONDS\n");
        return 2;
    }
    const std::string base_url = argv[1];
    const long long block_bytes = std::atoll(argv[2]);
    const long long blocks = std::atoll(argv[3]);
    if (block_bytes <= 0 || blocks <= 0)
        return 2;
    // The size of one client's file, not the sum over the clients.
    const long long total_bytes = block_bytes * blocks;

    // Made before the clock starts and shared by the clients. It outlives the transfers, which
    // read it in place.
    const std::vector<char> block = random_block(block_bytes);
    const std::string digest = qcp::md5_hex(block.data(), block.size());

    curl_global_init(CURL_GLOBAL_DEFAULT);
    int exit_code = 0;
    {
        // Declared before the clients, so it is destroyed after their easy handles, also on the
        // early returns below.
        qcp::curl_multi_ptr multi(curl_multi_init());
        std::vector<client> clients(kClients);
        const std::string run = run_id();
        for (int i = 0; i < kClients; ++i) {
            clients[size_t(i)].upload_url =
                request_upload_url(base_url, "load-" + run + "-" + std::to_string(i) + ".bin",
                                   total_bytes, access_key, secret_key);
            if (clients[size_t(i)].upload_url.empty())
                return 1;
        }

        // Puts the client's next block in flight; with blocks of 1048576 bytes, next_block 2
        // starts at 2097152. The handle must be out of the multi handle and its last transfer
        // finished, since assigning the headers frees the old list and libcurl refuses a handle
        // that is already added.
        auto post_next = [&](client& c) {
            const long long offset = c.next_block * block_bytes;
            c.headers = block_headers(digest, offset, block_bytes, total_bytes);
            c.answer.clear();
            CURL* h = c.easy.get();
            curl_easy_setopt(h, CURLOPT_URL, c.upload_url.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, block.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(block_bytes));
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers.get());
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &c.answer);
            // Lets the completion loop find the client from the bare easy handle.
            curl_easy_setopt(h, CURLOPT_PRIVATE, &c);
            curl_multi_add_handle(multi.get(), h);
        };

        // The upload URLs are already there, so the time covers connecting and posting.
        const auto start = std::chrono::steady_clock::now();
        for (client& c : clients) {
            c.easy.reset(curl_easy_init());
            if (!c.easy)
                return 1;
            post_next(c);
        }
        long long accepted = 0;
        int in_flight = kClients;
        while (in_flight > 0) {
            int running = 0;
            // Moves the transfers on as far as possible without waiting.
            curl_multi_perform(multi.get(), &running);
            int left = 0;
            // One perform may finish several transfers, so the queue is emptied before the loop
            // waits again.
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                // Handle and result are copied out first, because the message is no longer valid
                // once the handle is removed from the multi handle.
                CURL* h = msg->easy_handle;
                const CURLcode result = msg->data.result;
                client* c = nullptr;
                curl_easy_getinfo(h, CURLINFO_PRIVATE, reinterpret_cast<char**>(&c));
                long status = 0;
                curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
                curl_multi_remove_handle(multi.get(), h);
                --in_flight;
                if (result != CURLE_OK || (status != 206 && status != 200)) {
                    std::fprintf(stderr, "bench_service_load: block refused (%s, HTTP %ld): %s\n",
                                 curl_easy_strerror(result), status, c->answer.c_str());
                    exit_code = 1;
                    // The refused client gets no further block, while the others run to their end.
                    // The exit code then suppresses the rate line.
                    continue;
                }
                ++accepted;
                // With 3 blocks the counter goes to 1 and 2, each time posting another, and stops
                // at 3. Each new post restores the count lowered above.
                if (++c->next_block < blocks) {
                    post_next(*c);
                    ++in_flight;
                }
            }
            // Sleeps until a socket is ready or libcurl has a timer due, at most 1000 ms; without
            // it the loop would spin and take CPU time from the service.
            if (in_flight > 0)
                curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // An easy handle has to leave the multi handle before it is cleaned up. Removing one that
        // has already left does nothing.
        for (client& c : clients) {
            curl_multi_remove_handle(multi.get(), c.easy.get());
            c.easy.reset();
        }
        // The count covers the clients together: 300 accepted blocks of 1048576 bytes in 2 s print
        // 150.0 blocks/s and 150.0 MiB/s.
        if (exit_code == 0) {
            std::printf(
                "service_load clients=%d block_bytes=%lld blocks=%lld seconds=%.3f "
                "blocks_per_s=%.1f mib_per_s=%.1f\n",
                kClients, block_bytes, accepted, seconds, static_cast<double>(accepted) / seconds,
                static_cast<double>(accepted * block_bytes) / 1048576.0 / seconds);
        }
    }
    curl_global_cleanup();
    return exit_code;
}
