// Small text, number and file-system helpers shared by the engine. Whitespace means every byte
// from 0x00 to 0x20; bytes of 0x80 and above (UTF-8 sequences) never are. All of them may run on
// any thread and throw only std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quilloncloud/value_text.h"

namespace quilloncloudpublish {

// to_int (in value_text.h, with trim) with 64-bit range and the default 0.
int64_t to_int64(const std::string& text);

std::string int_to_text(int32_t value);
std::string int64_to_text(int64_t value);

// printf into a std::string; the empty string when the buffer cannot be had.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The comma-separated pieces, each trimmed; empty pieces are kept. The empty text gives none.
std::vector<std::string> split_commas(const std::string& text);

// Returns the text before the first separator and leaves the rest (after the separator) in
// text; without a separator returns the whole text and leaves text empty.
std::string split_first(std::string& text, char separator);

// Index of the last character of text that is in set, or -1.
int last_of(const std::string& text, const std::string& set);

// The trimmed text with a '/' appended unless it is empty or already ends in one.
std::string with_trailing_separator(const std::string& text);

// The path up to and including its last '/', or the empty text when it holds none.
std::string extract_directory(const std::string& path);

// Whether the process can open no further descriptor (its own limit, ulimit -n, or the
// system's), so that a failure may be told as such instead of as the file, the connection or
// the name lookup that happened to meet it. It tries to open one: true only on EMFILE or ENFILE.
bool out_of_descriptors();
// What a failure then says.
inline constexpr const char* out_of_descriptors_text =
    "too many open files: the program has reached its limit on open files (ulimit -n) or the "
    "system its own";

// Full path of the running executable; empty when it cannot be determined.
std::string module_path();
// Directory of the running executable, ending in '/'; empty when unknown.
std::string module_directory();

// True when the path names an existing entry that is not a directory.
bool file_exists(const std::string& path);

// True when url starts with "http://" or "https://" (in any letter case) and names a host.
bool is_http_url(const std::string& url);

}  // namespace quilloncloudpublish
