// Load on vod-service from three parallel clients: each asks for an upload URL of its own file
// and posts that file's blocks one after another over a keep-alive connection. The blocks are
// made and digested once beforehand, so the clients cost little and the service sets the pace.
//
// UPLOADER_ACCESS_KEY=.. UPLOADER_SECRET_KEY=.. bench_service_load BASE_URL BLOCK_BYTES BLOCKS
//   -> "service_load clients=3 block_bytes=B blocks=N seconds=S blocks_per_s=R mib_per_s=M"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include "qcp_common/c_handles.h"
#include "qcp_common/digest.h"
#include "upload_request.h"

namespace qcp = quilloncloudpublish;

namespace {

constexpr int kClients = 3;

using easy_ptr = qcp::curl_easy_ptr;
using slist_ptr = qcp::curl_slist_ptr;

using bench::collect;
using bench::make_headers;
using bench::request_upload_url;

struct client {
    std::string upload_url;
    easy_ptr easy;
    slist_ptr headers;
    std::string answer;
    long long next_block = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const char* access_key = std::getenv("UPLOADER_ACCESS_KEY");
    const char* secret_key = std::getenv("UPLOADER_SECRET_KEY");
    if (argc != 4 || !access_key || !secret_key) {
        std::fprintf(stderr,
                     "usage: UPLOADER_ACCESS_KEY=.. UPLOADER_SECRET_KEY=.. "
                     "bench_service_load BASE_URL BLOCK_BYTES BLOCKS_PER_CLIENT\n");
        return 2;
    }
    const std::string base_url = argv[1];
    const long long block_bytes = std::atoll(argv[2]);
    const long long blocks = std::atoll(argv[3]);
    if (block_bytes <= 0 || blocks <= 0)
        return 2;
    const long long total_bytes = block_bytes * blocks;

    std::vector<char> block(static_cast<size_t>(block_bytes));
    std::mt19937_64 random(12345);
    for (char& c : block)
        c = static_cast<char>(random());
    const std::string digest = qcp::md5_hex(block.data(), block.size());

    curl_global_init(CURL_GLOBAL_DEFAULT);
    int exit_code = 0;
    {
        qcp::curl_multi_ptr multi(curl_multi_init());
        std::vector<client> clients(kClients);
        // Names unique to this run, so a service that kept its data never resumes a file.
        const std::string run_id =
            std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        for (int i = 0; i < kClients; ++i) {
            clients[size_t(i)].upload_url =
                request_upload_url(base_url, "load-" + run_id + "-" + std::to_string(i) + ".bin",
                                   total_bytes, access_key, secret_key);
            if (clients[size_t(i)].upload_url.empty())
                return 1;
        }

        auto post_next = [&](client& c) {
            const long long offset = c.next_block * block_bytes;
            c.headers = make_headers(
                {"Content-Type: application/octet-stream", "Content-MD5: " + digest,
                 "Content-Range: bytes " + std::to_string(offset) + "-" +
                     std::to_string(offset + block_bytes - 1) + "/" + std::to_string(total_bytes),
                 "Expect:"});
            c.answer.clear();
            CURL* h = c.easy.get();
            curl_easy_setopt(h, CURLOPT_URL, c.upload_url.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, block.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(block_bytes));
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers.get());
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &c.answer);
            curl_easy_setopt(h, CURLOPT_PRIVATE, &c);
            curl_multi_add_handle(multi.get(), h);
        };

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
            curl_multi_perform(multi.get(), &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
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
                    continue;
                }
                ++accepted;
                if (++c->next_block < blocks) {
                    post_next(*c);
                    ++in_flight;
                }
            }
            if (in_flight > 0)
                curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (client& c : clients) {
            curl_multi_remove_handle(multi.get(), c.easy.get());
            c.easy.reset();
        }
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
