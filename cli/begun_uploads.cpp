#include "begun_uploads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace uploader_cli {

namespace {

constexpr const char* header = "# uploader-cli: uploads begun, by service session (v1)";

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
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] ? home : ".") + "/.local/state/quilloncloud-uploader";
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

using entries = std::vector<std::pair<std::string, std::string>>;

// The lines "<session> <record>" of the file, oldest first; lines of another shape are skipped.
entries read_entries(const std::string& path) {
    entries out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos || space == 0)
            continue;
        out.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return out;
}

}  // namespace

begun_uploads::begun_uploads() : _path(state_folder() + "/uploads") {}

std::string begun_uploads::recall(const std::string& session) const {
    std::string found;
    for (auto& [name, record] : read_entries(_path)) {
        if (name == session)
            found = std::move(record);
    }
    return found;
}

bool begun_uploads::remember(const std::string& session, const std::string& record,
                             std::string& error) {
    const std::string folder = _path.substr(0, _path.find_last_of('/'));
    const auto failed = [&](const std::string& what) {
        error = what + ": " + std::strerror(errno);
        return false;
    };
    if (!folder.empty() && !make_folders(folder))
        return failed("cannot create " + folder);
    // Runs at the same time take turns: each reads, changes and replaces the file whole.
    const descriptor lock(::open((_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        return failed("cannot open " + _path + ".lock");
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return failed("cannot lock " + _path + ".lock");
    }
    entries kept = read_entries(_path);
    std::erase_if(kept, [&](const auto& entry) { return entry.first == session; });
    kept.emplace_back(session, record);
    const size_t skip = kept.size() > max_entries ? kept.size() - max_entries : 0;
    std::ostringstream text;
    text << header << '\n';
    for (size_t i = skip; i < kept.size(); ++i)
        text << kept[i].first << ' ' << kept[i].second << '\n';
    const std::string bytes = text.str();

    // A new file renamed over the old one: a crash leaves one or the other whole.
    const std::string temporary = _path + ".new";
    {
        const descriptor out(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (out.get() < 0)
            return failed("cannot write " + temporary);
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int saved = errno;
                ::unlink(temporary.c_str());
                errno = saved;
                return failed("cannot write " + temporary);
            }
            done += static_cast<size_t>(n);
        }
    }
    if (::rename(temporary.c_str(), _path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return failed("cannot replace " + _path);
    }
    return true;
}

}  // namespace uploader_cli
