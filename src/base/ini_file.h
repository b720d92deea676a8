// Looks up keys of a "key = value" settings file: no sections, no comments, no quoting, keys
// case-sensitive, the first occurrence of a key wins. Every lookup reads the file afresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quilloncloudpublish {

// Holds only the path, so lookups may run on any thread.
class ini_file {
  public:
    explicit ini_file(std::string path);

    // The key's value; def when the key is absent, or when its value is empty and keep_empty
    // is false. A missing or unreadable file has no keys.
    std::string get_string(const std::string& key, bool keep_empty, const std::string& def) const;
    // The key's value as a whole decimal integer (clamped to 32 bits); def when absent, empty
    // or not a number.
    int32_t get_int(const std::string& key, int32_t def) const;
    // Every key with its value, from one read of the file: a reader of several keys takes them
    // all from the same save of it. A missing or unreadable file has none.
    std::map<std::string, std::string> entries() const;

    // Gives each key its value, changing only the line that key is read from (the first of
    // that key) and appending a line for a key the file lacks; every other line, its bytes and
    // its line break stay as they were. A missing file, and its missing folders, are created.
    // The new text replaces the old in one rename, so a crash leaves either file whole; a link
    // is followed, so the file it names is the one replaced. Fails when a key or value cannot be
    // written as a line (a value with a line break would become a key of its own) or the file
    // system refuses.
    result<void> set_values(const std::vector<std::pair<std::string, std::string>>& values) const;

    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

}  // namespace quilloncloudpublish
