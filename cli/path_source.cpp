#include "path_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "output_text.h"
#include "quilloncloud/error_log.h"
#include "quilloncloud/value_text.h"

namespace uploader_cli {

namespace {

std::string in_folder(const std::string& folder, const std::string& name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + name;
}

struct dir_closer {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// An entry longer than this is no path any file system takes; a list without separators (the
// wrong --null, a binary file) must not be collected into memory whole.
constexpr size_t max_entry_bytes = 65536;

}  // namespace

struct path_source::folder {
    struct entry {
        std::string name;
        unsigned char type;  // d_type
    };
    // Where the folder is, and how the user sees it (a given folder's path trimmed).
    std::string path;
    std::string shown;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<entry> entries;
    size_t next = 0;
};

// Reads one list lazily: a block at a time, as far as the next name.
class path_source::list_reader {
  public:
    list_reader(std::string name, int fd, bool owned, char separator)
        : _name(std::move(name)), _fd(fd), _owned(owned), _separator(separator) {
        struct stat info {};
        // A regular file never blocks; a pipe or terminal may wait for its writer.
        _may_wait = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
    }
    ~list_reader() {
        if (_owned)
            ::close(_fd);
    }
    list_reader(const list_reader&) = delete;
    list_reader& operator=(const list_reader&) = delete;

    result next(std::string& path, path_source& source) {
        while (true) {
            const size_t end = _buffer.find(_separator, _start);
            if (end != std::string::npos) {
                const bool skipped = _skipping;
                _skipping = false;
                path.assign(_buffer, _start, end - _start);
                _start = end + 1;
                drop_carriage_return(path);
                if (skipped || path.empty())
                    continue;
                return result::file;
            }
            if (_at_end) {
                path.assign(_buffer, _start, std::string::npos);
                _buffer.clear();
                _start = 0;
                drop_carriage_return(path);
                if (_skipping || path.empty())
                    return result::end;
                return result::file;
            }
            _buffer.erase(0, _start);
            _start = 0;
            if (_buffer.size() > max_entry_bytes) {
                if (!_skipping) {
                    quilloncloudpublish::log_error(
                        "uploader-cli", "%s: skipped an entry longer than %zu bytes%s",
                        escape_text(_name).c_str(), max_entry_bytes,
                        _separator == '\0' ? ""
                                           : " (a list of NUL-separated names "
                                             "needs --null)");
                    source._had_errors = true;
                }
                _skipping = true;
                _buffer.clear();
            }
            if (_may_wait) {
                const result waited = wait(source);
                if (waited != result::file)
                    return waited;
            }
            char block[65536];
            const ssize_t n = ::read(_fd, block, sizeof block);
            if (n > 0) {
                _buffer.append(block, static_cast<size_t>(n));
            } else if (n == 0) {
                _at_end = true;
            } else if (errno == EINTR || errno == EAGAIN) {
                if (source._should_stop && source._should_stop())
                    return result::interrupted;
            } else {
                quilloncloudpublish::log_error("uploader-cli", "cannot read %s: %s",
                                               escape_text(_name).c_str(), std::strerror(errno));
                source._had_errors = true;
                _at_end = true;
            }
        }
    }

  private:
    // A list written on Windows ends its lines in "\r\n"; a name that really ends in '\r' can
    // come through a NUL-separated list.
    void drop_carriage_return(std::string& path) const {
        if (_separator == '\n' && !path.empty() && path.back() == '\r')
            path.pop_back();
    }

    // Until the list has more to read (result::file) or the run is to stop.
    result wait(path_source& source) {
        while (true) {
            pollfd fds[3] = {
                {_fd, POLLIN, 0}, {source._wake_fd, POLLIN, 0}, {source._output_fd, 0, 0}};
            const int ready = ::poll(fds, 3, -1);
            if (source._should_stop && source._should_stop())
                return result::interrupted;
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return result::file;  // let the read tell what is wrong
            }
            if (fds[1].revents != 0 || (fds[2].revents & (POLLERR | POLLHUP)) != 0)
                return result::interrupted;
            if (fds[0].revents != 0)
                return result::file;
        }
    }

    std::string _name;
    int _fd;
    bool _owned;
    char _separator;
    bool _may_wait = true;
    std::string _buffer;
    size_t _start = 0;
    bool _at_end = false;
    // Dropping the rest of an over-long entry, up to the next separator.
    bool _skipping = false;
};

path_source::path_source(settings config) : _config(std::move(config)) {}

path_source::~path_source() = default;

bool path_source::open(std::string& error) {
    const char separator = _config.null_separated ? '\0' : '\n';
    for (const std::string& name : _config.lists) {
        if (name == "-") {
            _readers.push_back(
                std::make_unique<list_reader>("standard input", STDIN_FILENO, false, separator));
            continue;
        }
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot read the list " + escape_text(name) + ": " + std::strerror(errno);
            return false;
        }
        _readers.push_back(std::make_unique<list_reader>(name, fd, true, separator));
    }
    return true;
}

void path_source::set_interruption(int wake_fd, int output_fd, std::function<bool()> should_stop) {
    _wake_fd = wake_fd;
    _output_fd = output_fd;
    _should_stop = std::move(should_stop);
}

path_source::result path_source::next(std::string& path) {
    while (true) {
        if (next_in_folders(path))
            return result::file;
        std::string root;
        if (_next_path < _config.paths.size()) {
            root = _config.paths[_next_path++];
        } else if (_next_list < _readers.size()) {
            const result got = _readers[_next_list]->next(root, *this);
            if (got == result::interrupted)
                return got;
            if (got == result::end) {
                _readers[_next_list].reset();  // closes the list's file now
                ++_next_list;
                continue;
            }
        } else {
            return result::end;
        }
        if (begin_root(root, path))
            return result::file;
    }
}

bool path_source::begin_root(const std::string& root, std::string& path) {
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        path = root;
        return true;
    }
    // A folder given with a stray space or line break (pasted into a script) still names it.
    push_folder(root, quilloncloudpublish::trim(root), info.st_dev, info.st_ino);
    return false;
}

bool path_source::push_folder(const std::string& path, const std::string& shown, dev_t device,
                              ino_t inode) {
    // Links to folders are never followed inside a walk, so only a bind mount could lead back
    // into a folder being walked; it is left out rather than walked forever.
    for (const folder& open : _folders) {
        if (open.device == device && open.inode == inode)
            return false;
    }
    std::unique_ptr<DIR, dir_closer> dir(::opendir(path.c_str()));
    if (!dir) {
        quilloncloudpublish::log_error("uploader-cli", "cannot read the folder %s: %s",
                                       escape_text(shown).c_str(), std::strerror(errno));
        _had_errors = true;
        return false;
    }
    folder opened;
    opened.path = path;
    opened.shown = shown;
    opened.device = device;
    opened.inode = inode;
    errno = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // Without -r only files count; subfolders need no place in memory.
        if (!_config.recursive && entry->d_type == DT_DIR)
            continue;
        opened.entries.push_back({entry->d_name, entry->d_type});
    }
    if (errno != 0) {
        quilloncloudpublish::log_error("uploader-cli", "cannot read all of the folder %s: %s",
                                       escape_text(shown).c_str(), std::strerror(errno));
        _had_errors = true;
    }
    std::sort(opened.entries.begin(), opened.entries.end(),
              [](const folder::entry& a, const folder::entry& b) { return a.name < b.name; });
    _folders.push_back(std::move(opened));
    return true;
}

bool path_source::next_in_folders(std::string& path) {
    while (!_folders.empty()) {
        folder& top = _folders.back();
        if (top.next == top.entries.size()) {
            _folders.pop_back();
            continue;
        }
        const folder::entry& entry = top.entries[top.next++];
        const std::string full = in_folder(top.path, entry.name);
        std::string shown = in_folder(top.shown, entry.name);
        if (entry.type == DT_REG) {
            path = std::move(shown);
            return true;
        }
        struct stat info {};
        if (::lstat(full.c_str(), &info) != 0)
            continue;  // gone since the listing
        if (S_ISLNK(info.st_mode)) {
            // A link to a file counts as that file; a link to a folder is not followed, so no
            // walk can loop.
            if (::stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                path = std::move(shown);
                return true;
            }
            continue;
        }
        if (S_ISREG(info.st_mode)) {
            path = std::move(shown);
            return true;
        }
        if (S_ISDIR(info.st_mode) && _config.recursive)
            push_folder(full, shown, info.st_dev, info.st_ino);  // invalidates top
    }
    return false;
}

struct seen_files::table {
    struct key {
        dev_t device;
        ino_t inode;
        bool operator==(const key& other) const {
            return device == other.device && inode == other.inode;
        }
    };
    struct key_hash {
        size_t operator()(const key& k) const noexcept {
            return std::hash<uint64_t>()(static_cast<uint64_t>(k.inode) * 0x9E3779B97F4A7C15ULL ^
                                         static_cast<uint64_t>(k.device));
        }
    };
    std::unordered_set<key, key_hash> keys;
};

seen_files::seen_files() : _table(std::make_unique<table>()) {}

seen_files::~seen_files() = default;

bool seen_files::insert(dev_t device, ino_t inode) {
    return _table->keys.insert({device, inode}).second;
}

}  // namespace uploader_cli
