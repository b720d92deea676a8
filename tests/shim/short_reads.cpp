// Preloaded into a program under test, makes every read of a regular file return at most 64 KiB
// (QCP_SHORT_READ_BYTES overrides), as FUSE mounts, NFS and network shares may do well before the
// end of a file. QCP_SHORT_READ_MARK names a file created the first time a read is cut, so a test
// can tell that the shim was really in the way.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

size_t cap() {
    static const size_t bytes = [] {
        const char* text = std::getenv("QCP_SHORT_READ_BYTES");
        const long value = text ? std::strtol(text, nullptr, 10) : 0;
        return value > 0 ? static_cast<size_t>(value) : size_t{65536};
    }();
    return bytes;
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

size_t cut(int handle, size_t count) {
    struct stat info {};
    if (count <= cap() || ::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode))
        return count;
    static std::atomic<bool> marked{false};
    if (!marked.exchange(true)) {
        if (const char* mark = std::getenv("QCP_SHORT_READ_MARK")) {
            const int made = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (made >= 0)
                ::close(made);
        }
    }
    return cap();
}

}  // namespace

extern "C" {

ssize_t read(int handle, void* buffer, size_t count) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return real(handle, buffer, cut(handle, count));
}

ssize_t pread(int handle, void* buffer, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real(handle, buffer, cut(handle, count), offset);
}

ssize_t pread64(int handle, void* buffer, size_t count, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return real(handle, buffer, cut(handle, count), offset);
}

}  // extern "C"
