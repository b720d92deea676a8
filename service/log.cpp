/*
 * Formats each log line and hands it to stderr in a single stdio call; a request line first passes
 * its method and path through an escaping helper.
 */
#include "log.h"

#include <cstdio>
#include <string>

namespace vod_service {
namespace {

std::string printable(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The backslash is escaped too: a path holding the four characters \x0a comes out as
        // \x5cx0a, so it cannot be mistaken for a real newline, written \x0a.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

void log_error(std::string_view text) noexcept {
    // One call, one line: lines of several threads never interleave.
    try {
        std::fputs(("vod-service: " + std::string(text) + "\n").c_str(), stderr);
    } catch (...) {
        std::fputs("vod-service: out of memory while logging an error\n", stderr);
    }
}

void log_request(std::string_view method, std::string_view path, int status,
                 std::uint64_t body_bytes) {
    std::fprintf(stderr, "%s %s %d %llu\n", printable(method).c_str(), printable(path).c_str(),
                 status, static_cast<unsigned long long>(body_bytes));
}

}  // namespace vod_service
