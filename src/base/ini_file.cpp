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

// The break kinds are tried in this fixed order over the whole remaining text, not by which
// occurs first; files with mixed breaks therefore keep the reader's historical line grouping.
std::vector<std::string> split_lines(const std::string& text) {
    static const char* const breaks[] = {"\r\n", "\n\r", "\r", "\n"};
    std::vector<std::string> lines;
    size_t position = 0;
    for (;;) {
        size_t found = std::string::npos;
        size_t break_length = 0;
        for (const char* line_break : breaks) {
            found = text.find(line_break, position);
            if (found != std::string::npos) {
                break_length = std::char_traits<char>::length(line_break);
                break;
            }
        }
        if (found == std::string::npos)
            break;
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
