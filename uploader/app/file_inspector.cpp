#include "file_inspector.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool FileInspector::Listable(const QString& path, uint64_t* size) {
    // This runs for every stored job at start-up, so it asks as little as it can: the size and
    // type by name, then whether this process may read the file, which is what opening it
    // would tell, for less than opening, checking and closing it (every system call is dear on
    // a virtual machine). Nothing is opened, so a FIFO cannot make it wait; only regular files
    // are listed.
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::faccessat(AT_FDCWD, native.constData(), R_OK, AT_EACCESS) != 0) {
        return false;
    }
    if (size) {
        *size = static_cast<uint64_t>(info.st_size);
    }
    return true;
}

std::vector<NewJobRow> FileInspector::Inspect(std::vector<NewJobRow> candidates,
                                              QStringList* refused) {
    std::vector<NewJobRow> listed;
    listed.reserve(candidates.size());
    for (NewJobRow& candidate : candidates) {
        if (!Listable(candidate.path, &candidate.file_size)) {
            if (refused) {
                refused->append(candidate.path);
            }
            continue;
        }
        const qsizetype slash = candidate.path.lastIndexOf(u'/');
        candidate.icon = IconFor(candidate.path, QStringView(candidate.path).mid(slash + 1));
        listed.push_back(std::move(candidate));
    }
    return listed;
}

std::vector<NewJobRow> FileInspector::InspectStored(std::vector<NewJobRow> candidates) {
    for (NewJobRow& candidate : candidates) {
        if (Listable(candidate.path, &candidate.file_size)) {
            const qsizetype slash = candidate.path.lastIndexOf(u'/');
            candidate.icon = IconFor(candidate.path, QStringView(candidate.path).mid(slash + 1));
        } else {
            // The icon by type would have to look at a file that is not there (or that must
            // not be opened): the generic one says enough.
            candidate.missing = true;
            candidate.file_size = 0;
            if (missing_icon_.isNull()) {
                missing_icon_ = provider_.icon(QFileIconProvider::File);
            }
            candidate.icon = missing_icon_;
        }
    }
    return candidates;
}

QIcon FileInspector::IconFor(const QString& path, QStringView name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    const QStringView suffix = dot <= 0 ? QStringView() : name.mid(dot + 1);
    // A folder's files mostly share one suffix: the last answer serves them without a new text
    // per file.
    if (has_last_ && suffix == last_suffix_) {
        return last_icon_;
    }
    const QString key = suffix.toString().toLower();
    auto found = icons_.constFind(key);
    if (found == icons_.constEnd()) {
        QIcon icon = provider_.icon(QFileInfo(path));
        if (icon.isNull()) {
            icon = provider_.icon(QFileIconProvider::File);
        }
        found = icons_.insert(key, icon);
    }
    last_suffix_ = suffix.toString();
    last_icon_ = *found;
    has_last_ = true;
    return last_icon_;
}
