#include "base/ini_file.h"

#include <map>
#include <utility>
#include <vector>

#include "base/helpers.h"
#include "base/streams.h"

namespace quilloncloudpublish {

namespace {

std::string load_text(const std::string& path) {
    memory_stream content(1024);
    if (!content.load_from_file(path) || content.size() == 0)
        return std::string();
    return std::string(static_cast<const char*>(content.memory()),
                       static_cast<size_t>(content.size()));
}

// A line ends at whichever break comes first: "\r\n", "\n\r", "\r" or "\n". A file whose lines
// end in several kinds (edited on two systems) loses no key into another's value.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t position = 0;
    for (;;) {
        const size_t found = text.find_first_of("\r\n", position);
        if (found == std::string::npos)
            break;
        // "\r\n" and "\n\r" are one break each; "\n\n" is two, around an empty line.
        const bool pair = found + 1 < text.size() && text[found + 1] != text[found] &&
                          (text[found + 1] == '\r' || text[found + 1] == '\n');
        const size_t break_length = pair ? 2 : 1;
        std::string line = trim(text.substr(position, found - position));
        if (!line.empty())
            lines.push_back(std::move(line));
        position = found + break_length;
    }
    std::string last = trim(text.substr(position));
    if (!last.empty())
        lines.push_back(std::move(last));
    return lines;
}

std::map<std::string, std::string> parse(const std::string& text) {
    std::map<std::string, std::string> entries;
    for (std::string line : split_lines(text)) {
        std::string key = trim(split_first(line, '='));
        entries.emplace(std::move(key), trim(line));  // emplace keeps the first occurrence
    }
    return entries;
}

}  // namespace

ini_file::ini_file(std::string path) : _path(std::move(path)) {}

std::string ini_file::get_string(const std::string& key, bool keep_empty,
                                 const std::string& def) const {
    const std::map<std::string, std::string> entries = parse(load_text(_path));
    const auto found = entries.find(key);
    if (found == entries.end())
        return def;
    if (found->second.empty() && !keep_empty)
        return def;
    return found->second;
}

int32_t ini_file::get_int(const std::string& key, int32_t def) const {
    return to_int(get_string(key, true, std::string()), def);
}

}  // namespace quilloncloudpublish
