// Shared pieces of the fuzz targets: invariant checks that stop the run with a readable reason,
// and a scratch folder of the process's own for the files a parser reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fuzz {

// libFuzzer reports an abort as a crash and keeps the input that caused it.
[[noreturn]] inline void broken(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "broken invariant at %s:%d: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition)                               \
    do {                                                    \
        if (!(condition))                                   \
            ::fuzz::broken(#condition, __FILE__, __LINE__); \
    } while (false)

inline std::string text_of(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Splits off the first line (without its '\n'); the rest stays in text.
inline std::string take_line(std::string_view& text) {
    const size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return line;
}

// The decimal digits at the start of a line, as far as they go (wrapping: any value will do).
inline uint64_t leading_number(const std::string& line) {
    uint64_t value = 0;
    for (char c : line) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// Gives the file at path this size without writing a byte of it.
inline void make_sparse_file(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    FUZZ_CHECK(sized);
}

// A folder under TMPDIR for this process, removed when the process ends normally (libFuzzer's
// -max_total_time ends with exit()). Created on first use.
class scratch_dir {
  public:
    static const std::filesystem::path& path() {
        static scratch_dir dir;
        return dir._path;
    }

  private:
    scratch_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qcp-fuzz-" +
                              std::to_string(::getpid()) + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        _path = buffer.data();
    }
    ~scratch_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    std::filesystem::path _path;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
}

}  // namespace fuzz
