#include "base/exceptions.h"

#include <cstring>
#include <utility>

namespace quilloncloudpublish {

const char* base_exception::what() const noexcept {
    try {
        _what_text = message();
    } catch (...) {
        // Out of memory while copying the message: hand out what is cached rather than
        // terminating inside a noexcept function.
    }
    return _what_text.c_str();
}

std::string base_exception::message() const {
    return std::string();
}

std::string base_exception::description() const {
    return "ERROR: " + message();
}

simple_exception::simple_exception(const char* message) : _message(message ? message : "") {}

std::string simple_exception::message() const {
    return _message;
}

std::string simple_exception::description() const {
    std::string text = message();
    if (!_source_file.empty() && _source_line >= 0) {
        text += " (" + _source_file + ":" + std::to_string(_source_line) + ")";
    }
    return "ERROR: " + text;
}

file_exception::file_exception(std::string file_name, int error_code, const char* message)
    : simple_exception(message ? message : error_text(error_code).c_str()),
      _file_name(std::move(file_name)),
      _error_code(error_code) {}

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI flavour (fills the buffer);
// these overloads accept whichever the C library declares.
[[maybe_unused]] const char* strerror_result(const char* result, const char*) {
    return result;
}

[[maybe_unused]] const char* strerror_result(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string error_text(int errnum) {
    char buffer[256] = {};
    return strerror_result(strerror_r(errnum, buffer, sizeof buffer), buffer);
}

void throw_simple_exception(const char* message) {
    throw simple_exception(message);
}

}  // namespace quilloncloudpublish
