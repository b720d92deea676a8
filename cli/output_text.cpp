/*
 * Copies text byte by byte, so a line feed comes out as the four characters \x0a and UTF-8 bytes
 * pass unchanged.
 */
#include "output_text.h"

namespace uploader_cli {

std::string escape_text(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Unsigned, as a negative char would pass the test for control bytes.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            static const char hex[] = "0123456789abcdef";
            escaped += "\\x";
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0F];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

}  // namespace uploader_cli
