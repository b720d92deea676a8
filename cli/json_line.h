// One line of uploader-cli's --json output: a JSON object written member by member. Every string
// comes out as valid UTF-8 JSON whatever bytes it held (a file name from a file system is any
// bytes, a service's answer any text), so a consumer's parser never meets a broken line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace uploader_cli {

// Appends text as a quoted JSON string. Bytes that are not part of well-formed UTF-8 (a stray
// continuation byte, a cut or overlong sequence, a surrogate, a code point above U+10FFFF) each
// become U+FFFD; control characters, DEL, '"', '\' and U+2028/U+2029 are escaped. Returns
// whether any byte had to be replaced.
bool append_json_string(std::string& out, std::string_view text);

// The bytes as lowercase hexadecimal, two digits a byte.
std::string hex_bytes(std::string_view bytes);

class json_line {
  public:
    // Starts {"v":1,"event":"<event>"; the version lets the schema grow without breaking readers.
    explicit json_line(const char* event);

    json_line& text(const char* key, std::string_view value);
    // A file path: as text, and when it is not valid UTF-8 also as "<key>_hex", its exact bytes.
    json_line& path(const char* key, std::string_view value);
    json_line& number(const char* key, int64_t value);
    json_line& unsigned_number(const char* key, uint64_t value);
    // A fixed-point number with three decimals (seconds, rates).
    json_line& decimal(const char* key, double value);
    json_line& null(const char* key);

    // The object closed and followed by a newline.
    std::string finish();

  private:
    void key(const char* name);

    std::string _text;
};

}  // namespace uploader_cli
