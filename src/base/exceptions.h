// The exception family of the runtime foundation. Exceptions never cross the engine's public
// boundary: whoever catches them turns them into a boolean or a status code.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quilloncloudpublish {

class base_exception : public std::exception {
  public:
    base_exception() = default;
    base_exception(const base_exception&) = default;
    base_exception& operator=(const base_exception&) = default;
    ~base_exception() override = default;

    // The text of message(). The pointer stays valid until the next call or the end of the
    // exception's life; each call refreshes it from message().
    const char* what() const noexcept override;
    virtual std::string message() const;
    // One error line: "ERROR: " followed by the message.
    virtual std::string description() const;

  private:
    mutable std::string _what_text;
};

class simple_exception : public base_exception {
  public:
    // A null message leaves the message empty.
    explicit simple_exception(const char* message);

    std::string message() const override;
    // "ERROR: " + message, with " (file:line)" before it only when a location was recorded.
    std::string description() const override;

    const std::string& source_file() const { return _source_file; }
    int32_t source_line() const { return _source_line; }

  private:
    std::string _message;
    std::string _source_file;
    int32_t _source_line = -1;
};

class file_exception : public simple_exception {
  public:
    // Without a message the system's text for error_code becomes the message.
    file_exception(std::string file_name, int error_code, const char* message = nullptr);

    const std::string& file_name() const { return _file_name; }
    int32_t error_code() const { return _error_code; }

  private:
    std::string _file_name;
    int32_t _error_code;
};

class stream_exception : public simple_exception {
  public:
    using simple_exception::simple_exception;
};

class memory_exception : public simple_exception {
  public:
    using simple_exception::simple_exception;
};

// The C library's message for an errno value. Thread-safe.
std::string error_text(int errnum);

[[noreturn]] void throw_simple_exception(const char* message);

}  // namespace quilloncloudpublish
