#include "record_store_sqlite.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace record_store_sqlite {

// Paths are stored as UTF-8; an over-long one is refused, never shortened.
std::optional<QByteArray> stored_path(const QString& path) {
    QByteArray utf8 = path.toUtf8();
    if (utf8.isEmpty() || utf8.size() > kMaxStoredPathBytes) {
        return std::nullopt;
    }
    return utf8;
}

// SQLite's locks on data.db and its shared-memory file are POSIX record locks, which belong to
// the process: closing any descriptor of the file, whoever opened it (a file dialog telling the
// file's type, an icon look-up), drops them all. Another client then takes the database for
// unused, checkpoints and deletes the write-ahead log that this connection goes on appending
// to, and a crash loses the rows committed since. Open-file-description locks belong to
// SQLite's own descriptors instead, outlive any other descriptor of the file, and conflict
// with the POSIX locks of every other process's SQLite just the same.
namespace {

using fcntl_function = int (*)(int, int, ...);
fcntl_function g_system_fcntl = nullptr;

int fcntl_with_description_locks(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    // As the C library's own fcntl does: the optional argument travels as a pointer.
    void* argument = va_arg(args, void*);
    va_end(args);
    int own_command = command;
    switch (command) {
        case F_SETLK:
            own_command = F_OFD_SETLK;
            break;
        case F_SETLKW:
            own_command = F_OFD_SETLKW;
            break;
        case F_GETLK:
            own_command = F_OFD_GETLK;
            break;
        default:
            return g_system_fcntl(fd, command, argument);
    }
    // The kernel refuses description locks that name a process.
    struct flock lock = *static_cast<struct flock*>(argument);
    lock.l_pid = 0;
    const int result = g_system_fcntl(fd, own_command, &lock);
    *static_cast<struct flock*>(argument) = lock;
    return result;
}

}  // namespace

// Once per process, before the first connection: a lock taken through one function and
// released through the other would never be released.
void use_description_locks() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
        if (!unix_vfs || !unix_vfs->xGetSystemCall || !unix_vfs->xSetSystemCall) {
            return;
        }
        g_system_fcntl =
            reinterpret_cast<fcntl_function>(unix_vfs->xGetSystemCall(unix_vfs, "fcntl"));
        if (g_system_fcntl) {
            unix_vfs->xSetSystemCall(
                unix_vfs, "fcntl",
                reinterpret_cast<sqlite3_syscall_ptr>(&fcntl_with_description_locks));
        }
    });
}

// What a failed SQLite call means for the user: SQLite's code first, and where SQLite only says
// "I/O error" or "unable to open", the system's error behind it.
problem_kind classify(int code, int system_error) {
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return problem_kind::busy;
        case SQLITE_FULL:
            return problem_kind::full;
        case SQLITE_READONLY:
            return problem_kind::read_only;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return problem_kind::damaged;
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return problem_kind::no_access;
        default:
            break;
    }
    switch (system_error) {
        case ENOSPC:
        case EDQUOT:
            return problem_kind::full;
        case EROFS:
            return problem_kind::read_only;
        case EACCES:
        case EPERM:
            return problem_kind::no_access;
        case EISDIR:
            return problem_kind::folder;
        default:
            return problem_kind::cannot_open;
    }
}

// Why a file cannot be made in the folder of `path`, when SQLite's own error (after its retries)
// no longer tells: the folder's file system is read-only or full, or the folder is not ours.
problem_kind folder_problem(const QString& path) {
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    struct statvfs about {};
    if (::statvfs(folder.constData(), &about) != 0) {
        return problem_kind::cannot_open;  // the folder is missing
    }
    if ((about.f_flag & ST_RDONLY) != 0) {
        return problem_kind::read_only;
    }
    if (about.f_bavail == 0) {
        return problem_kind::full;
    }
    if (::access(folder.constData(), W_OK) != 0) {
        return problem_kind::no_access;
    }
    return problem_kind::cannot_open;
}

// SQLite's message with the system's reason, when there is one ("disk I/O error" alone says
// little).
QString describe(sqlite3* db, int system_error) {
    QString text = QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory");
    if (system_error != 0) {
        text += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(system_error)));
    }
    return text;
}

// A connection that only reads. A WAL file needs its shared-memory file, which SQLite cannot
// make on a read-only or full file system; there the file is read as immutable, which it is
// there for as long as nothing can write to it. A damaged file is not tried twice.
connection open_reader(const QByteArray& name, int* code, int* system_error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const QByteArray target =
            attempt == 0 ? name : "file:" + name.toPercentEncoding("/") + "?immutable=1";
        sqlite3* opened = nullptr;
        int rc =
            sqlite3_open_v2(target.constData(), &opened,
                            SQLITE_OPEN_READONLY | (attempt == 0 ? 0 : SQLITE_OPEN_URI), nullptr);
        connection db(opened, &sqlite3_close_v2);
        if (rc == SQLITE_OK) {
            // Opening reads nothing yet; the first read shows whether the file can be read.
            rc = sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                              nullptr);
        }
        if (rc == SQLITE_OK) {
            return db;
        }
        *code = db ? sqlite3_extended_errcode(db.get()) : rc;
        *system_error = db ? sqlite3_system_errno(db.get()) : 0;
        if (classify(*code, 0) == problem_kind::damaged) {
            break;
        }
    }
    return connection(nullptr, &sqlite3_close_v2);
}

}  // namespace record_store_sqlite
