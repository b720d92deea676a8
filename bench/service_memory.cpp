// What a burst of stalled block bodies leaves in vod-service's memory. Opens CONNECTIONS raw
// loopback connections, each posting one block of BLOCK_BYTES to the same upload session and
// sending only the first half of its body, holds them HOLD_S seconds while it watches the
// service's resident memory, closes them all, waits SETTLE_S seconds and reads it again; BURSTS
// times over.
//
// UPLOADER_ACCESS_KEY=.. UPLOADER_SECRET_KEY=..
//   bench_service_memory BASE_URL SERVICE_PID CONNECTIONS BLOCK_BYTES HOLD_S SETTLE_S BURSTS
//   -> "service_memory connections=N bursts=K refused=R before_mib=B peak_mib=P after_mib=A"
// `refused` counts the connections of the last burst the service answered 503 (over its body
// memory); `peak_mib` is the largest resident size seen while the bursts were held (read every
// 0.1 s; the bodies stand still then); `after_mib` its resident size SETTLE_S after the last
// burst closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

using bench::request_upload_url;

// A "VmRSS:"-like line of /proc/PID/status, in KiB; -1 when it cannot be read.
long status_kib(long pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0)
            return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A send never waits longer than this for the service to take bytes.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Whether the service has answered on `fd` with 503, as it stands.
bool answered_busy(int fd) {
    pollfd readable{fd, POLLIN, 0};
    char answer[16];
    if (::poll(&readable, 1, 0) <= 0)
        return false;
    const ssize_t n = ::recv(fd, answer, sizeof answer, MSG_PEEK | MSG_DONTWAIT);
    return n >= 12 && std::string(answer, 12) == "HTTP/1.1 503";
}

}  // namespace

int main(int argc, char** argv) {
    const char* access_key = std::getenv("UPLOADER_ACCESS_KEY");
    const char* secret_key = std::getenv("UPLOADER_SECRET_KEY");
    if (argc != 8 || !access_key || !secret_key) {
        std::fprintf(stderr,
                     "usage: UPLOADER_ACCESS_KEY=.. UPLOADER_SECRET_KEY=.. "
                     "bench_service_memory BASE_URL SERVICE_PID CONNECTIONS BLOCK_BYTES "
                     "HOLD_S SETTLE_S BURSTS\n");
        return 2;
    }
    const std::string base_url = argv[1];
    const long pid = std::atol(argv[2]);
    const long long connections = std::atoll(argv[3]);
    const long long block_bytes = std::atoll(argv[4]);
    const int hold_s = std::atoi(argv[5]);
    const int settle_s = std::atoi(argv[6]);
    const int bursts = std::atoi(argv[7]);
    const auto port_at = base_url.rfind(':');
    if (pid <= 0 || connections <= 0 || block_bytes < 2 || hold_s < 0 || settle_s < 0 ||
        bursts < 1 || port_at == std::string::npos)
        return 2;
    const int port = std::atoi(base_url.c_str() + port_at + 1);

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(connections) + 64) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) + 64);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string run_id =
        std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const long long total = block_bytes * connections;
    const std::string upload_url =
        request_upload_url(base_url, "memory-" + run_id + ".bin", total, access_key, secret_key);
    if (upload_url.empty())
        return 1;
    // The upload URL's path, asked of the listening address itself.
    const auto path_at = upload_url.find('/', upload_url.find("://") + 3);
    const std::string path = path_at == std::string::npos ? "/" : upload_url.substr(path_at);

    std::vector<char> block(static_cast<size_t>(block_bytes));
    std::mt19937_64 random(12345);
    for (char& c : block)
        c = static_cast<char>(random());
    const std::string digest = qcp::md5_hex(block.data(), block.size());
    const size_t half = block.size() / 2;

    const long before_kib = status_kib(pid, "VmRSS");
    long peak_kib = before_kib;
    long after_kib = -1;
    long long refused = 0;
    bool all_connected = true;
    // The first burst's bodies come from fresh mappings whatever the allocator does; a later one
    // finds a heap in which large blocks have already been freed.
    for (int round = 0; round < bursts; ++round) {
        refused = 0;
        std::vector<int> fds;
        fds.reserve(static_cast<size_t>(connections));
        for (long long i = 0; i < connections; ++i) {
            const int fd = connect_loopback(port);
            if (fd < 0) {
                std::fprintf(stderr, "bench_service_memory: connection %lld failed\n", i);
                all_connected = false;
                break;
            }
            fds.push_back(fd);
            const long long first = i * block_bytes;
            const std::string header =
                "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                "Content-Type: application/octet-stream\r\nContent-MD5: " + digest +
                "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                std::to_string(first + block_bytes - 1) + "/" + std::to_string(total) +
                "\r\nContent-Length: " + std::to_string(block_bytes) + "\r\n\r\n";
            // A refused body may be cut off by the service: what matters is what it holds.
            if (send_all(fd, header.data(), header.size()))
                send_all(fd, block.data(), half);
        }
        // Held while the service takes in what was sent; its largest resident size is noted.
        // Refusals are looked for all along: the service closes a refused connection 2 s after
        // its answer, and the reset that may follow takes the unread answer with it.
        std::vector<bool> seen(fds.size(), false);
        for (int i = 0; i < hold_s * 10; ++i) {
            for (size_t c = 0; c < fds.size(); ++c) {
                if (!seen[c] && answered_busy(fds[c])) {
                    seen[c] = true;
                    ++refused;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            peak_kib = std::max(peak_kib, status_kib(pid, "VmRSS"));
        }
        for (const int fd : fds)
            ::close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(settle_s));
        after_kib = status_kib(pid, "VmRSS");
        std::fprintf(stderr, "bench_service_memory: burst %d: refused %lld, resident %.1f MiB\n",
                     round + 1, refused, after_kib / 1024.0);
    }
    if (before_kib < 0 || after_kib < 0)
        return 1;
    std::printf(
        "service_memory connections=%lld bursts=%d refused=%lld before_mib=%.1f "
        "peak_mib=%.1f after_mib=%.1f\n",
        connections, bursts, refused, before_kib / 1024.0, peak_kib / 1024.0, after_kib / 1024.0);
    return all_connected ? 0 : 1;
}
