#include "begun_uploads.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unordered_set>
#include <utility>
#include <vector>

namespace uploader_cli {

namespace {

// Owns a descriptor.
class descriptor {
  public:
    explicit descriptor(int fd) : _fd(fd) {}
    ~descriptor() {
        if (_fd >= 0)
            ::close(_fd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return _fd; }

  private:
    int _fd;
};

std::string state_folder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::string(state) + "/quilloncloud-uploader";
    std::string home;
    if (const char* given = std::getenv("HOME"); given && given[0] == '/') {
        home = given;
    } else {
        // Without HOME (a service's or a script's bare environment) the account's own folder,
        // never the working directory, which changes from run to run and would forget them.
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir && found->pw_dir[0] == '/')
            home = found->pw_dir;
        else
            home = "/tmp";
    }
    return home + "/.local/state/quilloncloud-uploader";
}

bool make_folders(const std::string& folder) {
    // Each missing level in turn, as mkdir -p does.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string level = folder.substr(0, slash);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

bool write_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

using entries = std::vector<std::pair<std::string, std::string>>;

// The lines "<session> <record>" of the file, oldest first; lines of another shape are skipped.
entries read_entries(const std::string& path) {
    entries out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos || space == 0)
            continue;
        out.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return out;
}

// Holds the lock that runs at the same time take turns with; released when it goes.
class turn {
  public:
    explicit turn(const std::string& path)
        : _lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        while (_lock.get() >= 0 && ::flock(_lock.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                _held = false;
                return;
            }
        }
        _held = _lock.get() >= 0;
    }
    bool held() const { return _held; }

  private:
    descriptor _lock;
    bool _held = false;
};

}  // namespace

begun_uploads::begun_uploads() : _path(state_folder() + "/uploads") {}

void begun_uploads::load() {
    _loaded = true;
    const turn mine(_path);
    const entries lines = read_entries(_path);
    for (const auto& [session, record] : lines)
        _records[session] = record;
    if (lines.size() <= 2 * max_entries || !mine.held())
        return;
    // Written again with the newest record of the sessions used last; a new file renamed over
    // the old one, so that a crash leaves one or the other whole.
    std::unordered_set<std::string> kept;
    entries newest;
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < max_entries; ++it) {
        if (kept.insert(it->first).second)
            newest.push_back(*it);
    }
    std::string text;
    for (auto it = newest.rbegin(); it != newest.rend(); ++it)
        text += it->first + ' ' + it->second + '\n';
    const std::string temporary = _path + ".new";
    bool written = false;
    {
        const descriptor out(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        written = out.get() >= 0 && write_all(out.get(), text);
    }
    if (!written || ::rename(temporary.c_str(), _path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

std::string begun_uploads::recall(const std::string& session) {
    if (!_loaded)
        load();
    const auto found = _records.find(session);
    return found == _records.end() ? std::string() : found->second;
}

bool begun_uploads::remember(const std::string& session, const std::string& record,
                             std::string& error) {
    if (recall(session) == record)
        return true;
    const auto failed = [&](const std::string& what) {
        error = what + ": " + std::strerror(errno);
        return false;
    };
    const std::string folder = _path.substr(0, _path.find_last_of('/'));
    if (!folder.empty() && !make_folders(folder))
        return failed("cannot create " + folder);
    const turn mine(_path);
    if (!mine.held())
        return failed("cannot lock " + _path + ".lock");
    // One line added at the end: the newest line of a session is its record.
    const descriptor out(::open(_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (out.get() < 0 || !write_all(out.get(), session + ' ' + record + '\n'))
        return failed("cannot write " + _path);
    _records[session] = record;
    return true;
}

}  // namespace uploader_cli
