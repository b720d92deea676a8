/*
 * Reads and writes numbers as text, cuts up text and paths, and asks the system about files, the
 * running program and descriptors. Integer parsing goes through parse_whole and number output
 * through format_text, while the path functions build on last_of and trim. No state is kept
 * between calls. Failure comes back as an ordinary value (a default, 0, empty text or false), so
 * the cause is lost to the caller.
 */
#include "base/helpers.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilloncloudpublish {

namespace {

bool is_space(char c) {
    // Without the cast, a signed char would make UTF-8 bytes negative, and trim would cut them off
    // as whitespace.
    return static_cast<unsigned char>(c) <= 0x20;
}

// strtoll, accepted only when it consumed the whole text (which may hold an embedded NUL, so
// the end is compared against the string's real length). Overflow clamps to the 64-bit range.
bool parse_whole(const std::string& text, long long& value) {
    // strtoll skips leading whitespace by itself, so " 5" has to be refused here; "5 " fails the
    // end test below.
    if (text.empty() || is_space(text.front()))
        return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(begin, &end, 10);
    return end != begin && end == begin + text.size();
}

// Lets file_exists return from inside its loop with the directory closed; unique_ptr doesn't call
// it for a null pointer.
struct dir_closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

int32_t to_int(const std::string& text, int32_t def) {
    long long value = 0;
    if (!parse_whole(text, value))
        return def;
    // A plain cast would wrap: "3000000000" would become -1294967296, where this gives 2147483647.
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Unreadable text and "0" both give 0, so a caller can't tell them apart.
int64_t to_int64(const std::string& text) {
    long long value = 0;
    if (!parse_whole(text, value))
        return 0;
    return static_cast<int64_t>(value);
}

std::string int_to_text(int32_t value) {
    return format_text("%" PRId32, value);
}

std::string int64_to_text(int64_t value) {
    return format_text("%" PRId64, value);
}

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its argument list, so it runs on a copy and leaves args fresh for
    // the pass that writes.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string result;
    if (length > 0) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
        if (buffer) {
            std::vsnprintf(buffer.get(), static_cast<size_t>(length) + 1, format, args);
            result.assign(buffer.get(), static_cast<size_t>(length));
        }
    }
    va_end(args);
    return result;
}

std::string trim(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && is_space(text[first]))
        ++first;
    while (last > first && is_space(text[last - 1]))
        --last;
    // For text that is all whitespace, first has reached last and the result is empty.
    return text.substr(first, last - first);
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    size_t start = 0;
    // Yields one piece more than there are commas: "a,,b," gives "a", "", "b" and "". After a
    // final comma start equals the size, which substr still accepts.
    for (;;) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            pieces.push_back(trim(text.substr(start)));
            break;
        }
        pieces.push_back(trim(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return pieces;
}

std::string split_first(std::string& text, char separator) {
    const size_t pos = text.find(separator);
    std::string head;
    if (pos == std::string::npos) {
        head.swap(text);
    } else {
        head = text.substr(0, pos);
        // Only the first separator goes: "a=b=c" returns "a" and leaves "b=c".
        text.erase(0, pos + 1);
    }
    return head;
}

int last_of(const std::string& text, const std::string& set) {
    const size_t pos = text.find_last_of(set);
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

std::string with_trailing_separator(const std::string& text) {
    std::string result = trim(text);
    if (!result.empty() && result.back() != '/')
        result += '/';
    return result;
}

std::string extract_directory(const std::string& path) {
    // Only '/' separates: on Linux a colon is an ordinary file-name character.
    const int pos = last_of(path, "/");
    if (pos < 0)
        return std::string();
    return with_trailing_separator(path.substr(0, static_cast<size_t>(pos) + 1));
}

std::string module_path() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return std::string();
        if (static_cast<size_t>(length) < buffer.size()) {
            // readlink writes no terminator, so its length alone marks where the path ends.
            buffer.resize(static_cast<size_t>(length));
            return buffer;
        }
        // Possibly truncated: readlink does not say, so try again with more room.
        buffer.resize(buffer.size() * 2);
    }
}

std::string module_directory() {
    return extract_directory(module_path());
}

bool file_exists(const std::string& path) {
    // stat would stop at an embedded NUL and answer for a shorter path than the one given.
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    struct stat info {};
    // stat follows links, so a link to a directory counts as a directory.
    if (::stat(path.c_str(), &info) == 0)
        return !S_ISDIR(info.st_mode);
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == EINVAL)
        return false;

    // The entry itself could not be examined (access denied, a symbolic link loop, ...): look
    // for its name in the directory listing instead.
    std::string directory = extract_directory(path);
    std::string name = path.substr(directory.size());
    if (name.empty())
        return false;
    std::unique_ptr<DIR, dir_closer> dir(::opendir(directory.empty() ? "." : directory.c_str()));
    if (!dir)
        return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        // A link that loops is listed as an entry of its own and therefore counts as existing.
        if (name == entry->d_name)
            return entry->d_type != DT_DIR;
    }
    return false;
}

bool is_http_url(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        const size_t n = std::strlen(scheme);
        if (url.size() > n && strncasecmp(url.c_str(), scheme, n) == 0)
            return url.find_first_of("/?#", n) != n;
    }
    return false;
}

bool out_of_descriptors() {
    // A failed probe overwrites errno, so a caller that still needs its own error must save it
    // first.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

}  // namespace quilloncloudpublish
