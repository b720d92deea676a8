// Looks up keys of a "key = value" settings file: no sections, no comments, no quoting, keys
// case-sensitive, the first occurrence of a key wins. Every lookup reads the file afresh.
#pragma once

#include <cstdint>
#include <string>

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

    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

}  // namespace quilloncloudpublish
