// The plainest upload there is: one libcurl POST of the whole file, streamed from disk, to an
// endpoint that drops the body. No digest, no blocks: what loopback HTTP alone costs.
//
// bench_plain_post URL FILE  ->  "plain_post bytes=N seconds=S mib_per_s=R status=H"
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <curl/curl.h>

#include "qcp_common/c_handles.h"

namespace {

// A unique_ptr runs its deleter just for a non-null pointer, so a failed fopen does not reach
// fclose.
struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Feeds libcurl the next piece of the request body. fread returns 0 at the end of the file, which
// libcurl takes as the end of the body.
size_t read_file(char* destination, size_t size, size_t count, void* user) noexcept {
    return std::fread(destination, size, count, static_cast<std::FILE*>(user));
}

// Returning the full length tells libcurl that the answer was consumed; a smaller number would end
// the transfer with a write error. Without this callback libcurl would print the answer to stdout,
// among the result line.
size_t drop_answer(char*, size_t size, size_t count, void*) noexcept {
    return size * count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_plain_post URL FILE\n");
        return 2;
    }
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(argv[2], "rb"));
    struct stat info {};
    if (!file || ::stat(argv[2], &info) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Starts as failure, so a handle or header list that could not be made leaves 1. The inner
    // scope releases both before curl_global_cleanup runs.
    int exit_code = 1;
    {
        quilloncloudpublish::curl_easy_ptr easy(curl_easy_init());
        quilloncloudpublish::curl_slist_ptr headers;
        // "Expect:" with no value removes the header libcurl may add to a large POST, and with it
        // the wait for a 100 Continue.
        const bool listed =
            quilloncloudpublish::slist_append(headers, "Content-Type: application/octet-stream") &&
            quilloncloudpublish::slist_append(headers, "Expect:");
        if (easy && listed) {
            CURL* h = easy.get();
            curl_easy_setopt(h, CURLOPT_URL, argv[1]);
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_file);
            curl_easy_setopt(h, CURLOPT_READDATA, file.get());
            // Becomes the Content-Length. Without a known size libcurl would have to send the body
            // chunked.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size));
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &drop_answer);
            // The clock covers the whole transfer, connecting included, but not the setup above.
            const auto start = std::chrono::steady_clock::now();
            const CURLcode result = curl_easy_perform(h);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            if (result != CURLE_OK) {
                std::fprintf(stderr, "bench_plain_post: %s\n", curl_easy_strerror(result));
            } else {
                // For example, 104857600 bytes in 0.5 s are 100 MiB / 0.5 = 200.0 MiB/s.
                std::printf("plain_post bytes=%lld seconds=%.3f mib_per_s=%.1f status=%ld\n",
                            static_cast<long long>(info.st_size), seconds,
                            static_cast<double>(info.st_size) / 1048576.0 / seconds, status);
                // An HTTP error status still arrives as CURLE_OK, so the status decides the exit
                // code separately.
                exit_code = status == 200 ? 0 : 1;
            }
        }
    }
    curl_global_cleanup();
    return exit_code;
}
