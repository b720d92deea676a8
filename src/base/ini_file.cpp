#include "base/ini_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

// A line and the break that ends it ("" for a last line without one).
struct text_line {
    std::string text;
    std::string line_break;
};

// A line ends at whichever break comes first: "\r\n", "\n\r", "\r" or "\n". A file whose lines
// end in several kinds (edited on two systems) loses no key into another's value.
std::vector<text_line> split_with_breaks(const std::string& text) {
    std::vector<text_line> lines;
    size_t position = 0;
    for (;;) {
        const size_t found = text.find_first_of("\r\n", position);
        if (found == std::string::npos)
            break;
        // "\r\n" and "\n\r" are one break each; "\n\n" is two, around an empty line.
        const bool pair = found + 1 < text.size() && text[found + 1] != text[found] &&
                          (text[found + 1] == '\r' || text[found + 1] == '\n');
        const size_t break_length = pair ? 2 : 1;
        lines.push_back(
            text_line{text.substr(position, found - position), text.substr(found, break_length)});
        position = found + break_length;
    }
    if (position < text.size())
        lines.push_back(text_line{text.substr(position), std::string()});
    return lines;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const text_line& line : split_with_breaks(text)) {
        std::string trimmed = trim(line.text);
        if (!trimmed.empty())
            lines.push_back(std::move(trimmed));
    }
    return lines;
}

// The key a line is read as (a line without "=" is a key with an empty value); empty for a
// blank line.
std::string key_of(const std::string& line) {
    std::string rest = trim(line);
    return rest.empty() ? std::string() : trim(split_first(rest, '='));
}

std::map<std::string, std::string> parse(const std::string& text) {
    std::map<std::string, std::string> entries;
    for (std::string line : split_lines(text)) {
        std::string key = trim(split_first(line, '='));
        entries.emplace(std::move(key), trim(line));  // emplace keeps the first occurrence
    }
    return entries;
}

failure system_error(const std::string& what, const std::string& path, int error) {
    return failure{what + " " + path + ": " + std::strerror(error)};
}

// A settings file as it stands before it is replaced.
struct existing_file {
    bool exists = false;
    std::string text;  // empty when it does not exist
    struct stat status {};
};

result<existing_file> read_existing(const std::string& path) {
    existing_file file;
    const int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
        if (errno == ENOENT)
            return file;
        return system_error("cannot read", path, errno);
    }
    file_stream owner(path, handle);
    if (::fstat(handle, &file.status) != 0 || S_ISDIR(file.status.st_mode))
        return system_error("cannot read", path, S_ISDIR(file.status.st_mode) ? EISDIR : errno);
    file.exists = true;
    char buffer[16384];
    for (;;) {
        ssize_t n;
        do {
            n = ::read(handle, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return system_error("cannot read", path, errno);
        if (n == 0)
            return file;
        file.text.append(buffer, static_cast<size_t>(n));
    }
}

bool write_all(int handle, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(handle, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// Writes text to a new file beside path and renames it over path, so that path always holds
// either the old text or the new, whatever happens meanwhile.
result<void> replace_file(const std::string& path, const std::string& text,
                          const struct stat* old_status) {
    const std::string directory = extract_directory(path);
    const std::string name = path.substr(directory.size());
    std::string temporary = directory + "." + name + ".XXXXXX";
    const int handle = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (handle < 0)
        return system_error("cannot write beside", path, errno);
    bool written = false;
    result<void> outcome;
    {
        file_stream file(temporary, handle);
        // A new file stays private to the user (mkostemp's 0600): a proxy URL may carry a
        // password. An existing one keeps its permissions.
        written = write_all(handle, text) &&
                  (!old_status || ::fchmod(handle, old_status->st_mode & 07777) == 0) &&
                  ::fsync(handle) == 0;
        if (!written)
            outcome = system_error("cannot write", temporary, errno);
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        outcome = system_error("cannot replace", path, errno);
        written = false;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return outcome;
    }
    // The rename itself survives a power cut once the folder is on disk; best effort.
    const int folder =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        file_stream owner(directory, folder);
        ::fsync(folder);
    }
    return done();
}

bool writable_key(const std::string& key) {
    return !key.empty() && trim(key) == key && key.find_first_of("=\r\n") == std::string::npos;
}

bool writable_value(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

ini_file::ini_file(std::string path) : _path(std::move(path)) {}

std::map<std::string, std::string> ini_file::entries() const {
    return parse(load_text(_path));
}

std::string ini_file::get_string(const std::string& key, bool keep_empty,
                                 const std::string& def) const {
    const std::map<std::string, std::string> all = entries();
    const auto found = all.find(key);
    if (found == all.end())
        return def;
    if (found->second.empty() && !keep_empty)
        return def;
    return found->second;
}

int32_t ini_file::get_int(const std::string& key, int32_t def) const {
    return to_int(get_string(key, true, std::string()), def);
}

result<void> ini_file::set_values(
    const std::vector<std::pair<std::string, std::string>>& values) const {
    for (const auto& [key, value] : values) {
        if (!writable_key(key))
            return failure{"not a key of a settings file: \"" + key + "\""};
        if (!writable_value(value))
            return failure{"the value of " + key + " holds a line break or a NUL byte"};
    }
    if (_path.empty())
        return failure{"no settings file is known"};
    // The file a link names is the one to replace; a dangling link gives way to the file.
    std::string target = _path;
    if (char* resolved = ::realpath(_path.c_str(), nullptr)) {
        target = resolved;
        ::free(resolved);
    }

    const result<existing_file> existing = read_existing(target);
    if (!existing)
        return failure{existing.reason()};
    const bool exists = existing->exists;

    std::vector<text_line> lines = split_with_breaks(existing->text);
    // New lines take the break the file already uses.
    std::string usual_break = "\n";
    for (const text_line& line : lines) {
        if (!line.line_break.empty()) {
            usual_break = line.line_break;
            break;
        }
    }
    bool changed = !exists;
    for (const auto& entry : values) {
        // Named, not a structured binding: clang before 16 cannot capture one in a lambda.
        const std::string& key = entry.first;
        const std::string value = trim(entry.second);
        auto found = std::find_if(lines.begin(), lines.end(),
                                  [&](const text_line& line) { return key_of(line.text) == key; });
        if (found == lines.end()) {
            if (!lines.empty() && lines.back().line_break.empty())
                lines.back().line_break = usual_break;
            lines.push_back(text_line{key + " = " + value, usual_break});
            changed = true;
            continue;
        }
        // The line keeps its own spacing around "=".
        std::string replaced;
        const size_t equals = found->text.find('=');
        if (equals == std::string::npos) {
            replaced = key + " = " + value;
        } else {
            const size_t value_start = found->text.find_first_not_of(" \t", equals + 1);
            replaced = found->text.substr(
                           0, value_start == std::string::npos ? found->text.size() : value_start) +
                       value;
        }
        if (replaced != found->text) {
            found->text = std::move(replaced);
            changed = true;
        }
    }
    if (!changed)
        return done();

    std::string out;
    for (const text_line& line : lines)
        out += line.text + line.line_break;
    if (!exists) {
        std::error_code failed;
        const std::string directory = extract_directory(target);
        if (!directory.empty())
            std::filesystem::create_directories(directory, failed);
        if (failed)
            return failure{"cannot create " + directory + ": " + failed.message()};
    }
    return replace_file(target, out, exists ? &existing->status : nullptr);
}

}  // namespace quilloncloudpublish
