/*
 * Builds one JSON object as text in a single buffer. The constructor opens the object, each member
 * method writes its name through key() and then its value, and finish() closes the object and
 * gives the buffer away, so it has to be the last call. Names and string values go through
 * append_json_string, which steps over the text one UTF-8 sequence at a time and reports whether
 * it had to replace bytes. path() uses that report to decide whether the exact bytes must follow
 * in hexadecimal.
 */
#include "json_line.h"

#include <cmath>
#include <cstdio>

namespace uploader_cli {

namespace {

const char hex_digits[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0 when the byte there
// does not start one (the ranges of the Unicode standard's table 3-7).
size_t utf8_sequence_length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they end in the last branch with
    // the continuation bytes 0x80 to 0xBF and everything above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // overlong below U+0800
        else if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;  // overlong below U+10000
        else if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // Has to come before the reads below, which would otherwise run past the end on a cut
    // sequence.
    if (i + length > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return length;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
    bool replaced = false;
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            replaced = true;
            // Only one byte is dropped, so the next one is judged afresh: E2 82 followed by 'A'
            // gives two U+FFFD and keeps the 'A'.
            ++i;
            continue;
        }
        if (length > 1) {
            // U+2028 and U+2029 are valid JSON but end a line in JavaScript source.
            if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
                // The mask above drops the lowest bit, so the third byte is either 0xA8 or 0xA9
                // here.
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += hex_digits[c >> 4];
                    out += hex_digits[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return replaced;
}

std::string hex_bytes(std::string_view bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += hex_digits[c >> 4];
        hex += hex_digits[c & 0x0F];
    }
    return hex;
}

json_line::json_line(const char* event) {
    _text = "{\"v\":1,\"event\":";
    append_json_string(_text, event);
}

void json_line::key(const char* name) {
    // The comma needs no first-member test, because the constructor has already written two
    // members.
    _text += ',';
    append_json_string(_text, name);
    _text += ':';
}

json_line& json_line::text(const char* name, std::string_view value) {
    key(name);
    append_json_string(_text, value);
    return *this;
}

json_line& json_line::path(const char* name, std::string_view value) {
    key(name);
    // A value of the single byte 0xFF under the name file comes out as U+FFFD, followed by a
    // member file_hex holding ff.
    if (append_json_string(_text, value))
        text((std::string(name) + "_hex").c_str(), hex_bytes(value));
    return *this;
}

json_line& json_line::number(const char* name, int64_t value) {
    key(name);
    _text += std::to_string(value);
    return *this;
}

json_line& json_line::unsigned_number(const char* name, uint64_t value) {
    key(name);
    _text += std::to_string(value);
    return *this;
}

json_line& json_line::decimal(const char* name, double value) {
    key(name);
    // JSON has no NaN or infinity, so such a value is written as 0.000.
    if (!std::isfinite(value))
        value = 0;
    char number[64];
    std::snprintf(number, sizeof number, "%.3f", value);
    _text += number;
    return *this;
}

json_line& json_line::null(const char* name) {
    key(name);
    _text += "null";
    return *this;
}

std::string json_line::finish() {
    _text += "}\n";
    return std::move(_text);
}

}  // namespace uploader_cli
