// Single-core MD5 rate over a file, the yardstick for upload throughput: every byte the uploader
// sends is digested once on its network thread, so this is the most one core can push.
//
// bench_md5 FILE  ->  "md5 bytes=N seconds=S mib_per_s=R cpu_seconds=C"
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <new>

#include <openssl/evp.h>

namespace {

struct md_ctx_deleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

struct page_aligned_delete {
    void operator()(unsigned char* p) const noexcept {
        ::operator delete[](p, std::align_val_t{4096});
    }
};

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0)
            ::close(fd);
    }
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_md5 FILE\n");
        return 2;
    }
    fd_closer file{::open(argv[1], O_RDONLY)};
    if (file.fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return 1;

    // Blocks of the uploader's default size, read from the page cache as the uploader reads them,
    // into a page-aligned buffer. A plain allocation of this size is an mmap of its own with
    // malloc's 16-byte header in front, and the kernel copies into a buffer that starts 16 bytes
    // into a cache line at a third of the speed: three times the system time of `openssl dgst`,
    // whose 8 KiB buffer is aligned (see bench/README.md).
    constexpr size_t kBufferBytes = 2 * 1024 * 1024;
    constexpr std::align_val_t kPage{4096};
    std::unique_ptr<unsigned char[], page_aligned_delete> buffer(
        static_cast<unsigned char*>(::operator new[](kBufferBytes, kPage)));
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    long long total = 0;
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.get(), kBufferBytes);
        if (got < 0) {
            std::perror("read");
            return 1;
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(got));
        total += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("md5 bytes=%lld seconds=%.3f mib_per_s=%.1f cpu_seconds=%.3f\n", total, seconds,
                static_cast<double>(total) / 1048576.0 / seconds, cpu_seconds() - cpu_before);
    return 0;
}
