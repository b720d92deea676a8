#include "upload_record_store.h"

#include <sqlite3.h>

#include <QByteArray>
#include <QFile>

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// One prepared statement, finalised when it goes out of scope.
class statement {
  public:
    statement(sqlite3* db, const char* sql) {
        if (db && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~statement() { sqlite3_finalize(stmt_); }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    // The text must outlive the next step: SQLITE_STATIC avoids a copy per row of a batch.
    bool bind_text(int index, const QByteArray& text) {
        return sqlite3_bind_text(stmt_, index, text.constData(), int(text.size()), SQLITE_STATIC) ==
               SQLITE_OK;
    }
    bool bind_text(int index, std::string_view text) {
        // A null pointer would bind SQL NULL; an empty text must stay an empty text.
        return sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", int(text.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bind_int(int index, int value) {
        return sqlite3_bind_int(stmt_, index, value) == SQLITE_OK;
    }

    int step() { return sqlite3_step(stmt_); }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Paths are stored as UTF-8; an over-long one is refused, never shortened.
std::optional<QByteArray> stored_path(const QString& path) {
    QByteArray utf8 = path.toUtf8();
    if (utf8.isEmpty() || utf8.size() > kMaxStoredPathBytes) {
        return std::nullopt;
    }
    return utf8;
}

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS upload_file("
    "file VARCHAR(1024) PRIMARY KEY NOT NULL, "
    "url VARCHAR(1024) NOT NULL DEFAULT '', "
    "state INT NOT NULL, "
    "error INT NOT NULL)";

// Schema version of this layout of upload_file, kept in the database header.
constexpr int kSchemaVersion = 1;

// SQLite's locks on data.db and its shared-memory file are POSIX record locks, which belong to
// the process: closing any descriptor of the file, whoever opened it (a file dialog telling the
// file's type, an icon look-up), drops them all. Another client then takes the database for
// unused, checkpoints and deletes the write-ahead log that this connection goes on appending
// to, and a crash loses the rows committed since. Open-file-description locks belong to
// SQLite's own descriptors instead, outlive any other descriptor of the file, and conflict
// with the POSIX locks of every other process's SQLite just the same.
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

}  // namespace

upload_record_store::upload_record_store() {
    use_description_locks();
}

upload_record_store::~upload_record_store() {
    close_store();
}

bool upload_record_store::exec(const char* sql) {
    return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool upload_record_store::open_store(const QString& db_path) {
    close_store();
    const QByteArray name = QFile::encodeName(db_path);
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_ = db;  // held even on failure, so that close_store releases it
    if (rc != SQLITE_OK) {
        close_store();
        return false;
    }
    // A damaged file opens lazily and fails here, at its first real read.
    if (!exec(kCreateTable)) {
        close_store();
        return false;
    }
    // WAL with NORMAL sync is as fast as no sync for this use, and survives a power loss.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    statement version(db_, "PRAGMA user_version");
    if (version && version.step() == SQLITE_ROW && sqlite3_column_int(version.get(), 0) == 0) {
        exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    }
    return true;
}

void upload_record_store::load_all(const row_receiver& receiver) {
    if (!receiver || !db_) {
        return;
    }
    statement select(db_, "SELECT * FROM upload_file");
    if (!select) {
        return;
    }
    while (select.step() == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
        const int bytes = sqlite3_column_bytes(select.get(), 0);
        if (!text || bytes == 0 || bytes > kMaxStoredPathBytes) {
            continue;
        }
        receiver(QString::fromUtf8(text, bytes), sqlite3_column_int(select.get(), 2),
                 sqlite3_column_int(select.get(), 3));
    }
}

bool upload_record_store::add_file(const QString& path) {
    return add_files(QStringList{path}).front();
}

std::vector<bool> upload_record_store::add_files(const QStringList& paths) {
    std::vector<bool> added(size_t(paths.size()), false);
    if (!db_) {
        return added;
    }
    batch group(*this);
    statement insert(db_, "INSERT INTO upload_file VALUES(?1, '', 0, 0)");
    if (!insert) {
        return added;
    }
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const auto utf8 = stored_path(paths[i]);
        if (!utf8) {
            continue;
        }
        insert.bind_text(1, *utf8);
        added[size_t(i)] = insert.step() == SQLITE_DONE;
        insert.reset();
    }
    return added;
}

bool upload_record_store::run_path_statement(const char* sql, const QString& path) {
    const auto utf8 = stored_path(path);
    if (!db_ || !utf8) {
        return false;
    }
    statement stmt(db_, sql);
    return stmt && stmt.bind_text(1, *utf8) && stmt.step() == SQLITE_DONE;
}

bool upload_record_store::remove_file(const QString& path) {
    return run_path_statement("DELETE FROM upload_file WHERE file=?1", path);
}

bool upload_record_store::remove_files(const QStringList& paths) {
    if (!db_) {
        return false;
    }
    batch group(*this);
    bool all = true;
    for (const QString& path : paths) {
        all = remove_file(path) && all;
    }
    return all;
}

bool upload_record_store::set_state(const QString& path, int state, int error,
                                    std::optional<std::string_view> result_text) {
    const auto utf8 = stored_path(path);
    if (!db_ || !utf8) {
        return false;
    }
    statement update(db_, result_text
                              ? "UPDATE upload_file SET state=?2, error=?3, url=?4 WHERE file=?1"
                              : "UPDATE upload_file SET state=?2, error=?3 WHERE file=?1");
    if (!update || !update.bind_text(1, *utf8) || !update.bind_int(2, state) ||
        !update.bind_int(3, error)) {
        return false;
    }
    if (result_text && !update.bind_text(4, *result_text)) {
        return false;
    }
    return update.step() == SQLITE_DONE;
}

void upload_record_store::export_rows(const QString& out_path, int state_filter) {
    // Binary mode with explicit CR LF: the line end does not depend on the platform's text mode.
    std::unique_ptr<FILE, int (*)(FILE*)> out(
        std::fopen(QFile::encodeName(out_path).constData(), "wb"), &std::fclose);
    if (!out || !db_) {
        return;
    }
    statement select(db_, state_filter > 0
                              ? "SELECT file,url,state,error FROM upload_file WHERE state=?1"
                              : "SELECT file,url,state,error FROM upload_file");
    if (!select || (state_filter > 0 && !select.bind_int(1, state_filter))) {
        return;
    }
    while (select.step() == SQLITE_ROW) {
        sqlite3_stmt* row = select.get();
        std::fwrite(sqlite3_column_text(row, 0), 1, size_t(sqlite3_column_bytes(row, 0)),
                    out.get());
        std::fputc(',', out.get());
        std::fwrite(sqlite3_column_text(row, 1), 1, size_t(sqlite3_column_bytes(row, 1)),
                    out.get());
        std::fprintf(out.get(), ",%d,%d\r\n", sqlite3_column_int(row, 2),
                     sqlite3_column_int(row, 3));
    }
}

void upload_record_store::close_store() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    batch_depth_ = 0;
}

upload_record_store::batch::batch(upload_record_store& store) : store_(store) {
    if (store_.db_) {
        counted_ = true;
        if (store_.batch_depth_++ == 0) {
            active_ = store_.exec("BEGIN");
        }
    }
}

upload_record_store::batch::~batch() {
    if (!counted_ || store_.batch_depth_ == 0) {
        return;  // the store was closed meanwhile, which ended the transaction
    }
    if (--store_.batch_depth_ == 0 && active_ && !store_.exec("COMMIT")) {
        store_.exec("ROLLBACK");
    }
}
