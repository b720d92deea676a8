#include "base/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace quilloncloudpublish {

void log_error(const char* program, const char* format, ...) noexcept {
    // Formatted whole before it is written: one call, one line.
    std::string line;
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    try {
        line = program ? program : "?";
        line += ": ";
        const std::size_t start = line.size();
        // The extra byte first takes vsnprintf's terminator, then the newline: "a: " plus 5
        // characters makes 9 bytes, newline at index 8.
        line.resize(start + static_cast<std::size_t>(std::max(length, 0)) + 1);
        std::vsnprintf(line.data() + start, line.size() - start, format, arguments);
        line.back() = '\n';
    } catch (...) {
        va_end(arguments);
        std::fputs("out of memory while logging an error\n", stderr);
        return;
    }
    va_end(arguments);
    std::fputs(line.c_str(), stderr);
}

void log_engine_error(const char* where, const char* what, const char* text) noexcept {
    log_error("quilloncloud engine", "%s: %s threw: %s", where ? where : "?", what ? what : "?",
              text ? text : "");
}

}  // namespace quilloncloudpublish
