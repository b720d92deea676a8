// How the engine reads values written as text, the same for setting.ini and for a front end's own
// inputs: whitespace is every byte from 0x00 to 0x20 (bytes of 0x80 and above, UTF-8 sequences,
// never are). Any thread; they throw only std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quilloncloudpublish {

// text without the whitespace around it.
std::string trim(const std::string& text);

// Whole-text decimal integer: def when the text is empty, starts with whitespace or is not
// entirely an optional sign and digits; values beyond 32 bits are clamped.
int32_t to_int(const std::string& text, int32_t def);

// A rate as max_upload_rate takes it: the text trimmed, 1 to 12 digits with an optional unit, K,
// KB or KiB (1024 bytes a second), M, MB or MiB (1024 * 1024), or B, in any case and after an
// optional space; 0 for no limit; nothing for any other text.
std::optional<int64_t> parse_upload_rate(const std::string& text);

}  // namespace quilloncloudpublish
