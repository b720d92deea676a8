#include "upload_record_store.h"

#include "quilloncloud/error_log.h"

#include <sqlite3.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// One prepared statement, finalised when it goes out of scope.
class statement {
  public:
    // A persistent statement is kept for the connection's life and run many times.
    statement(sqlite3* db, const char* sql, bool persistent = false) {
        if (db && sqlite3_prepare_v3(db, sql, -1, persistent ? SQLITE_PREPARE_PERSISTENT : 0,
                                     &stmt_, nullptr) != SQLITE_OK) {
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
    bool bind_int64(int index, int64_t value) {
        return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    }
    bool bind_null(int index) { return sqlite3_bind_null(stmt_, index) == SQLITE_OK; }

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
    "error INT NOT NULL, "
    "held INT NOT NULL DEFAULT 0, "
    "position INTEGER, "
    "identity TEXT NOT NULL DEFAULT '')";

// Schema version of this layout of upload_file, kept in the database header. Version 1 had no
// held and position columns; opening such a file adds them, with every job released and in the
// order the jobs were added, so it reads as before. Version 2 had no identity column; opening
// such a file adds it empty: no job remembers a file from before.
constexpr int kSchemaVersion = 3;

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

using problem_kind = upload_record_store::problem_kind;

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

using connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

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

// The new file an export writes, beside the file it replaces once whole. Removed unless
// committed, so that no path leaves a cut export behind.
class partial_file {
  public:
    explicit partial_file(const QByteArray& target) : target_(target) {
        static std::atomic<unsigned> serial{0};
        for (int tries = 0; tries < 100 && fd_ < 0; ++tries) {
            temp_ = target + ".part-" + QByteArray::number(qint64(::getpid())) + "-" +
                    QByteArray::number(serial++);
            // The mode before the umask, as for any file a program makes.
            fd_ = ::open(temp_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        out_ = ::fdopen(fd_, "wb");
        if (!out_) {
            error_ = errno;
            ::close(fd_);
            ::unlink(temp_.constData());
            fd_ = -1;
        }
    }
    ~partial_file() {
        if (out_) {
            std::fclose(out_);
        }
        if (fd_ >= 0 && !committed_) {
            ::unlink(temp_.constData());
        }
    }
    partial_file(const partial_file&) = delete;
    partial_file& operator=(const partial_file&) = delete;

    FILE* get() const { return out_; }
    // The first error of a write; 0 while every write went through.
    int failed() {
        if (error_ == 0 && out_ && std::ferror(out_)) {
            error_ = errno != 0 ? errno : EIO;
        }
        return error_;
    }
    int error() const { return error_; }
    // Flushed, on the disk, closed and renamed over the target; false (errno in error()) when
    // any of it failed.
    bool commit() {
        if (!out_ || failed() != 0) {
            return false;
        }
        const bool written = std::fflush(out_) == 0 && ::fsync(fd_) == 0;
        int error = written ? 0 : errno;
        const bool closed = std::fclose(out_) == 0;
        out_ = nullptr;
        if (!closed && error == 0) {
            error = errno;
        }
        if (error == 0 && ::rename(temp_.constData(), target_.constData()) != 0) {
            error = errno;
        }
        error_ = error;
        committed_ = error == 0;
        return committed_;
    }

  private:
    QByteArray target_;
    QByteArray temp_;
    int fd_ = -1;
    FILE* out_ = nullptr;
    int error_ = 0;
    bool committed_ = false;
};

// A text column as one field of a comma-separated line. A field holding a comma, a double quote
// or a line break is quoted as RFC 4180 says, so that every line reads back as four fields; any
// other field is written as its bytes, as exports always were.
void write_field(sqlite3_stmt* row, int column, FILE* out) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    const size_t size = size_t(sqlite3_column_bytes(row, column));
    if (!text) {
        return;
    }
    const std::string_view field(text, size);
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        std::fwrite(text, 1, size, out);
        return;
    }
    std::fputc('"', out);
    for (const char c : field) {
        if (c == '"') {
            std::fputc('"', out);
        }
        std::fputc(c, out);
    }
    std::fputc('"', out);
}

}  // namespace

// Copies the write-ahead log into data.db from a thread and connection of its own. A checkpoint
// ends in an fsync, which on a slow disk takes a tenth of a second and more; made by the commit
// that fills the log, as SQLite does by default, it would stall the window. The window's commits
// only write to the log (synchronous=NORMAL) and tell this thread how long it has grown.
class upload_record_store::checkpointer {
  public:
    // SQLite's own threshold for its automatic checkpoint, in pages of the log.
    static constexpr int kLogPages = 1000;

    explicit checkpointer(const QByteArray& db_name) {
        if (sqlite3_open_v2(db_name.constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            return;
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~checkpointer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
        sqlite3_close_v2(db_);
    }
    checkpointer(const checkpointer&) = delete;
    checkpointer& operator=(const checkpointer&) = delete;

    bool running() const { return thread_.joinable(); }

    // sqlite3_wal_hook: after every commit of the window's connection.
    static int LogGrew(void* self, sqlite3*, const char*, int pages) {
        if (pages >= kLogPages) {
            auto* me = static_cast<checkpointer*>(self);
            {
                std::lock_guard<std::mutex> lock(me->mutex_);
                me->wanted_ = true;
            }
            me->wake_.notify_one();
        }
        return SQLITE_OK;
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return wanted_ || stopping_; });
            if (stopping_) {
                return;
            }
            wanted_ = false;
            lock.unlock();
            // PASSIVE: copies what no reader still needs, never waits for a lock, never blocks
            // the window's writes.
            sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            lock.lock();
        }
    }

    sqlite3* db_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stopping_ = false;
};

struct upload_record_store::statements {
    explicit statements(sqlite3* db)
        : insert(db,
                 "INSERT INTO upload_file(file, url, state, error, held, position) "
                 "VALUES(?1, '', 0, 0, 0, "
                 "IFNULL(?2, (SELECT IFNULL(MAX(position), 0) + 1 FROM upload_file)))",
                 true),
          erase(db, "DELETE FROM upload_file WHERE file=?1", true),
          update(db, "UPDATE upload_file SET state=?2, error=?3 WHERE file=?1", true),
          update_url(db, "UPDATE upload_file SET state=?2, error=?3, url=?4 WHERE file=?1", true),
          hold(db, "UPDATE upload_file SET held=?2 WHERE file=?1", true),
          move(db, "UPDATE upload_file SET position=?2 WHERE file=?1", true),
          identify(db, "UPDATE upload_file SET identity=?2 WHERE file=?1", true),
          exists(db, "SELECT 1 FROM upload_file WHERE file=?1", true) {}
    bool ready() const {
        return insert && erase && update && update_url && hold && move && identify && exists;
    }

    statement insert;
    statement erase;
    statement update;
    statement update_url;
    statement hold;
    statement move;
    statement identify;
    statement exists;
};

upload_record_store::upload_record_store() {
    use_description_locks();
}

upload_record_store::~upload_record_store() {
    close_store();
}

bool upload_record_store::exec(const char* sql) {
    return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int upload_record_store::wait_for_lock(void* self, int tries) {
    auto* store = static_cast<upload_record_store*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) {
        store->wait_started_ = now;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - store->wait_started_);
    if (waited.count() >= store->wait_ms_) {
        return 0;
    }
    // SQLite's own handler sleeps up to 100 ms between tries, which misses the short gaps a
    // busy writer leaves between its transactions; a few milliseconds catch them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 1;
}

void upload_record_store::set_wait(int wait_ms) {
    wait_ms_ = wait_ms;
}

bool upload_record_store::can_take() const {
    return db_ && !read_only_ && (problem_ == problem_kind::none || problem_ == problem_kind::busy);
}

void upload_record_store::note_failure() {
    const int system_error = sqlite3_system_errno(db_);
    problem_ = classify(sqlite3_extended_errcode(db_), system_error);
    problem_detail_ = describe(db_, system_error);
}

bool upload_record_store::open_store(const QString& db_path) {
    close_store();
    const QByteArray name = QFile::encodeName(db_path);
    if (QFileInfo(db_path).isDir()) {
        problem_ = problem_kind::folder;
        problem_detail_ = QString::fromLocal8Bit(std::strerror(EISDIR));
        return false;
    }
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_ = db;  // held even on failure, so that close_store releases it
    if (rc != SQLITE_OK || sqlite3_db_readonly(db_, "main") == 1) {
        // SQLite opens a file it may not write read-only by itself; that store is read-only.
        if (rc == SQLITE_OK) {
            problem_ = problem_kind::read_only;
            problem_detail_ = QString::fromLocal8Bit(std::strerror(EROFS));
        } else {
            note_failure();
            if (problem_ == problem_kind::cannot_open) {
                problem_ = folder_problem(db_path);
            }
        }
        const problem_kind kind = problem_;
        const QString detail = problem_detail_;
        close_store();
        return open_read_only(name, kind, detail);
    }
    set_wait(kWriteWaitMs);
    sqlite3_busy_handler(db_, &upload_record_store::wait_for_lock, this);
    // A damaged file opens lazily and fails here, at its first real read.
    if (!exec(kCreateTable) || !add_missing_columns()) {
        note_failure();
        const problem_kind kind = problem_;
        const QString detail = problem_detail_;
        close_store();
        if (kind == problem_kind::damaged) {
            problem_ = kind;
            problem_detail_ = detail;
            return false;
        }
        // An intact file that cannot be written (a full disk): its jobs can still be shown.
        return open_read_only(name, kind, detail);
    }
    add_position_index();
    // WAL with NORMAL sync is as fast as no sync for this use, and survives a power loss.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    {
        statement version(db_, "PRAGMA user_version");
        if (version && version.step() == SQLITE_ROW &&
            sqlite3_column_int(version.get(), 0) < kSchemaVersion) {
            version.reset();
            exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        }
    }
    statements_ = std::make_unique<statements>(db_);
    if (!statements_->ready()) {
        close_store();
        return false;
    }
    checkpointer_ = std::make_unique<checkpointer>(name);
    if (checkpointer_->running()) {
        // Replaces SQLite's automatic checkpoint on this connection.
        sqlite3_wal_hook(db_, &checkpointer::LogGrew, checkpointer_.get());
    } else {
        checkpointer_.reset();
    }
    return true;
}

bool upload_record_store::open_read_only(const QByteArray& db_name, problem_kind kind,
                                         const QString& detail) {
    problem_ = kind;
    problem_detail_ = detail;
    if (kind == problem_kind::damaged || QFileInfo(QFile::decodeName(db_name)).size() == 0) {
        return false;  // nothing to read: the store stays closed
    }
    int code = SQLITE_OK;
    int system_error = 0;
    connection reader = open_reader(db_name, &code, &system_error);
    if (!reader) {
        // Unreadable too; a damaged file is named as such, whatever kept it from being written.
        if (classify(code, 0) == problem_kind::damaged) {
            problem_ = problem_kind::damaged;
            problem_detail_ = QString::fromUtf8(sqlite3_errstr(code));
        }
        return false;
    }
    db_ = reader.release();
    statements_ = std::make_unique<statements>(db_);
    if (!statements_->ready()) {
        // A read-only file without the table (or of an earlier layout) has no jobs to show.
        close_store();
        problem_ = kind;
        problem_detail_ = detail;
        return false;
    }
    read_only_ = true;
    return false;
}

bool upload_record_store::add_missing_columns() {
    bool has_held = false;
    bool has_position = false;
    bool has_identity = false;
    {
        statement columns(db_, "PRAGMA table_info(upload_file)");
        if (!columns) {
            return false;
        }
        while (columns.step() == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1));
            const std::string_view column = name ? name : "";
            has_held = has_held || column == "held";
            has_position = has_position || column == "position";
            has_identity = has_identity || column == "identity";
        }
    }
    if (has_held && has_position && has_identity) {
        return true;
    }
    // One transaction: a file is either as it was or has every column, filled.
    if (!exec("BEGIN IMMEDIATE")) {
        return false;
    }
    const bool added =
        (has_held || exec("ALTER TABLE upload_file ADD COLUMN held INT NOT NULL DEFAULT 0")) &&
        (has_position || (exec("ALTER TABLE upload_file ADD COLUMN position INTEGER") &&
                          exec("UPDATE upload_file SET position=rowid"))) &&
        (has_identity ||
         exec("ALTER TABLE upload_file ADD COLUMN identity TEXT NOT NULL DEFAULT ''")) &&
        exec("COMMIT");
    if (!added) {
        exec("ROLLBACK");
    }
    return added;
}

void upload_record_store::add_position_index() {
    // Each job added goes below the last: without the index, finding the last position reads
    // the whole table, and adding a folder of 100,000 files would take minutes. Only a file
    // without it is written to, so an open never waits for another program's write lock.
    statement found(
        db_, "SELECT 1 FROM sqlite_master WHERE type='index' AND name='upload_file_position'");
    if (found && found.step() == SQLITE_ROW) {
        return;
    }
    found.reset();
    // Without it the list still works, only slower: no reason to refuse the file.
    exec("CREATE INDEX IF NOT EXISTS upload_file_position ON upload_file(position)");
}

void upload_record_store::load_all(const row_receiver& receiver) {
    if (!receiver) {
        return;
    }
    load_jobs([&receiver](const stored_job& job) { receiver(job.path, job.state, job.error); });
}

void upload_record_store::load_jobs(const job_receiver& receiver) {
    if (!receiver || !db_) {
        return;
    }
    statement select(db_,
                     "SELECT file, url, state, error, held, position, identity FROM upload_file "
                     "ORDER BY position, rowid");
    if (!select) {
        return;
    }
    stored_job job;
    int rc = SQLITE_ROW;
    while ((rc = select.step()) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
        const int bytes = sqlite3_column_bytes(select.get(), 0);
        if (!text || bytes == 0 || bytes > kMaxStoredPathBytes) {
            continue;
        }
        job.path = QString::fromUtf8(text, bytes);
        const auto* url = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 1));
        job.url = url ? QString::fromUtf8(url, sqlite3_column_bytes(select.get(), 1)) : QString();
        job.state = sqlite3_column_int(select.get(), 2);
        job.error = sqlite3_column_int(select.get(), 3);
        job.held = sqlite3_column_int(select.get(), 4) != 0;
        job.position = sqlite3_column_int64(select.get(), 5);
        const auto* identity = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 6));
        job.identity = identity
                           ? std::string(identity, size_t(sqlite3_column_bytes(select.get(), 6)))
                           : std::string();
        receiver(job);
    }
    if (rc != SQLITE_DONE) {
        // A damaged page: the jobs behind it cannot be read, and nothing is written to the file
        // from now on.
        note_failure();
    }
}

int upload_record_store::run(const write_op& op) {
    statement* stmt = nullptr;
    switch (op.kind) {
        case write_op::insert:
            stmt = &statements_->insert;
            break;
        case write_op::erase:
            stmt = &statements_->erase;
            break;
        case write_op::update:
            stmt = op.url ? &statements_->update_url : &statements_->update;
            break;
        case write_op::hold:
            stmt = &statements_->hold;
            break;
        case write_op::move:
            stmt = &statements_->move;
            break;
        case write_op::identify:
            stmt = &statements_->identify;
            break;
    }
    int rc = SQLITE_ERROR;
    if (stmt->bind_text(1, op.path)) {
        bool bound = true;
        switch (op.kind) {
            case write_op::insert:
                bound = op.position != 0 ? stmt->bind_int64(2, op.position) : stmt->bind_null(2);
                break;
            case write_op::update:
                bound = stmt->bind_int(2, op.state) && stmt->bind_int(3, op.error) &&
                        (!op.url || stmt->bind_text(4, std::string_view(*op.url)));
                break;
            case write_op::hold:
                bound = stmt->bind_int(2, op.state);
                break;
            case write_op::move:
                bound = stmt->bind_int64(2, op.position);
                break;
            case write_op::identify:
                bound = stmt->bind_text(2, std::string_view(*op.url));
                break;
            case write_op::erase:
                break;
        }
        rc = bound ? stmt->step() : SQLITE_ERROR;
    }
    stmt->reset();
    return rc & 0xff;
}

bool upload_record_store::stored(const QByteArray& path) {
    statement& exists = statements_->exists;
    const bool found = exists.bind_text(1, path) && exists.step() == SQLITE_ROW;
    exists.reset();
    return found;
}

upload_record_store::outcome upload_record_store::keep(write_op op) {
    if (op.kind == write_op::insert) {
        const auto known = pending_presence_.constFind(op.path);
        const bool present = known != pending_presence_.constEnd() ? *known : stored(op.path);
        if (present) {
            return outcome::duplicate;
        }
    }
    if (op.changes_presence()) {
        pending_presence_.insert(op.path, op.kind == write_op::insert);
    }
    pending_.push_back(std::move(op));
    return outcome::kept;
}

void upload_record_store::abandon_transaction() {
    // Before the rollback, which would take the failure's code with it.
    note_failure();
    const QString reason = problem_detail_;
    if (db_ && !sqlite3_get_autocommit(db_)) {
        exec("ROLLBACK");
    }
    in_transaction_ = false;
    // Nothing made since BEGIN is in the file: it all goes back in front of the kept writes.
    pending_.insert(pending_.begin(), std::make_move_iterator(journal_.begin()),
                    std::make_move_iterator(journal_.end()));
    journal_.clear();
    pending_presence_.clear();
    for (const write_op& op : pending_) {
        if (op.changes_presence()) {
            pending_presence_.insert(op.path, op.kind == write_op::insert);
        }
    }
    pending_reason_ = reason;
}

bool upload_record_store::begin(int wait_ms) {
    if (writes_blocked()) {
        return false;
    }
    set_wait(wait_ms);
    const bool begun = exec("BEGIN IMMEDIATE");
    set_wait(kWriteWaitMs);
    if (!begun) {
        note_failure();
        pending_reason_ = problem_detail_;
        return false;
    }
    in_transaction_ = true;
    // The kept writes go first, so that every path sees its writes in the order asked for.
    while (!pending_.empty()) {
        const int rc = run(pending_.front());
        const bool duplicate = pending_.front().kind == write_op::insert && rc == SQLITE_CONSTRAINT;
        if (rc != SQLITE_DONE && !duplicate) {
            abandon_transaction();
            return false;
        }
        journal_.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    return true;
}

void upload_record_store::commit() {
    if (!in_transaction_) {
        return;
    }
    if (!exec("COMMIT")) {
        abandon_transaction();
        return;
    }
    in_transaction_ = false;
    // Written: whatever kept writes out before is over.
    problem_ = problem_kind::none;
    problem_detail_.clear();
    std::vector<write_op> made;
    made.swap(journal_);
    if (pending_.empty()) {
        pending_presence_.clear();
        pending_reason_.clear();
    }
    if (on_state_saved) {
        for (const write_op& op : made) {
            if (op.kind == write_op::update) {
                on_state_saved(QString::fromUtf8(op.path), op.state);
            }
        }
    }
}

void upload_record_store::pending_changed(size_t before) {
    if (pending_.size() != before && on_pending_changed) {
        on_pending_changed(pending_.size());
    }
}

upload_record_store::outcome upload_record_store::submit(write_op op) {
    if (!db_) {
        return outcome::failed;
    }
    if (!in_transaction_) {
        return keep(std::move(op));
    }
    const int rc = run(op);
    if (rc == SQLITE_DONE) {
        journal_.push_back(std::move(op));
        return outcome::made;
    }
    if (op.kind == write_op::insert && rc == SQLITE_CONSTRAINT) {
        return outcome::duplicate;
    }
    // A full disk or an I/O error: nothing of this transaction will be in the file.
    abandon_transaction();
    return keep(std::move(op));
}

bool upload_record_store::add_file(const QString& path) {
    return add_files(QStringList{path}).front();
}

std::vector<bool> upload_record_store::add_files(const QStringList& paths, int64_t first_position) {
    std::vector<bool> added(size_t(paths.size()), false);
    if (!can_take()) {
        return added;
    }
    const bool outermost = batch_depth_ == 0;
    {
        batch group(*this);
        for (qsizetype i = 0; i < paths.size(); ++i) {
            auto utf8 = stored_path(paths[i]);
            if (!utf8) {
                continue;
            }
            write_op op{write_op::insert, std::move(*utf8), 0, 0, std::nullopt};
            op.position = first_position != 0 ? first_position + i : 0;
            const outcome result = submit(std::move(op));
            added[size_t(i)] = result == outcome::made || result == outcome::kept;
        }
    }
    if (outermost && !can_take()) {
        // The disk is full (or worse): a job that cannot be stored is refused, not kept in
        // memory to be lost at the quit. Only this call's inserts go; the other kept writes
        // stay, in order.
        QSet<QByteArray> refused;
        for (qsizetype i = 0; i < paths.size(); ++i) {
            if (added[size_t(i)]) {
                refused.insert(paths[i].toUtf8());
                added[size_t(i)] = false;
            }
        }
        const size_t before = pending_.size();
        std::erase_if(pending_, [&refused](const write_op& op) {
            return op.kind == write_op::insert && refused.contains(op.path);
        });
        pending_presence_.clear();
        for (const write_op& op : pending_) {
            if (op.changes_presence()) {
                pending_presence_.insert(op.path, op.kind == write_op::insert);
            }
        }
        pending_changed(before);
    }
    return added;
}

bool upload_record_store::remove_file(const QString& path) {
    auto utf8 = stored_path(path);
    if (!db_ || !utf8) {
        return false;
    }
    batch group(*this);
    return submit({write_op::erase, std::move(*utf8), 0, 0, std::nullopt}) != outcome::failed;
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
    auto utf8 = stored_path(path);
    if (!db_ || !utf8) {
        return false;
    }
    write_op op{write_op::update, std::move(*utf8), state, error, std::nullopt};
    if (result_text) {
        op.url = std::string(*result_text);
    }
    batch group(*this);
    return submit(std::move(op)) != outcome::failed;
}

bool upload_record_store::set_held(const QString& path, bool held) {
    auto utf8 = stored_path(path);
    if (!db_ || !utf8) {
        return false;
    }
    batch group(*this);
    return submit({write_op::hold, std::move(*utf8), held ? 1 : 0, 0, std::nullopt}) !=
           outcome::failed;
}

bool upload_record_store::set_position(const QString& path, int64_t position) {
    auto utf8 = stored_path(path);
    if (!db_ || !utf8) {
        return false;
    }
    write_op op{write_op::move, std::move(*utf8), 0, 0, std::nullopt};
    op.position = position;
    batch group(*this);
    return submit(std::move(op)) != outcome::failed;
}

bool upload_record_store::set_identity(const QString& path, const std::string& identity) {
    auto utf8 = stored_path(path);
    if (!db_ || !utf8) {
        return false;
    }
    write_op op{write_op::identify, std::move(*utf8), 0, 0, identity};
    batch group(*this);
    return submit(std::move(op)) != outcome::failed;
}

bool upload_record_store::retry_pending(int wait_ms) {
    if (!db_ || pending_.empty() || batch_depth_ > 0 || writes_blocked()) {
        return pending_.empty();
    }
    const size_t before = pending_.size();
    if (begin(wait_ms)) {
        commit();
    }
    pending_changed(before);
    return pending_.empty();
}

upload_record_store::export_result upload_record_store::export_rows(const QString& out_path,
                                                                    int state_filter) {
    export_result result;
    const QString source = file_for_export();
    if (source.isEmpty()) {
        // Still as before: the file is made, empty.
        partial_file out(QFile::encodeName(out_path));
        if (!out.commit()) {
            result.system_error = out.error();
            result.reason = QString::fromLocal8Bit(std::strerror(out.error()));
        }
        return result;
    }
    export_file(source, out_path, state_filter, {}, &result);
    return result;
}

QString upload_record_store::file_for_export() {
    if (!db_) {
        return {};
    }
    // The export shows what the user sees listed: kept writes first, when they can be made.
    retry_pending(kWriteWaitMs);
    const char* name = sqlite3_db_filename(db_, "main");
    return name && *name ? QFile::decodeName(name) : QString();
}

bool upload_record_store::export_file(
    const QString& db_path, const QString& out_path, int state_filter,
    const std::function<bool(size_t written, size_t total)>& go_on, export_result* result) {
    export_result ignored;
    export_result& done = result ? *result : ignored;
    done = export_result();
    const auto system_failure = [&done](int error) {
        done.system_error = error;
        done.reason = QString::fromLocal8Bit(std::strerror(error));
        return false;
    };
    // Binary mode with explicit CR LF: the line end does not depend on the platform's text mode.
    partial_file out(QFile::encodeName(out_path));
    if (!out.get()) {
        return system_failure(out.error());
    }
    int code = SQLITE_OK;
    int system_error = 0;
    const connection db = open_reader(QFile::encodeName(db_path), &code, &system_error);
    const auto database_failure = [&done, &db] {
        done.reason = QString::fromUtf8(sqlite3_errmsg(db.get()));
        return false;
    };
    if (!db) {
        done.system_error = system_error;
        done.reason = QString::fromUtf8(sqlite3_errstr(code));
        return false;
    }
    // A writer's checkpoint may hold the file for a moment; a reader of a WAL file waits little.
    sqlite3_busy_timeout(db.get(), kWriteWaitMs);
    // One read transaction: the count and the lines describe the same moment.
    if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return database_failure();
    }
    size_t total = 0;
    {
        statement count(db.get(), state_filter > 0
                                      ? "SELECT count(*) FROM upload_file WHERE state=?1"
                                      : "SELECT count(*) FROM upload_file");
        if (!count || (state_filter > 0 && !count.bind_int(1, state_filter)) ||
            count.step() != SQLITE_ROW) {
            return database_failure();
        }
        total = size_t(sqlite3_column_int64(count.get(), 0));
    }
    statement select(db.get(), state_filter > 0
                                   ? "SELECT file,url,state,error FROM upload_file WHERE state=?1 "
                                     "ORDER BY position, rowid"
                                   : "SELECT file,url,state,error FROM upload_file "
                                     "ORDER BY position, rowid");
    if (!select || (state_filter > 0 && !select.bind_int(1, state_filter))) {
        return database_failure();
    }
    int rc_step = SQLITE_ROW;
    while ((rc_step = select.step()) == SQLITE_ROW) {
        sqlite3_stmt* row = select.get();
        write_field(row, 0, out.get());
        std::fputc(',', out.get());
        write_field(row, 1, out.get());
        std::fprintf(out.get(), ",%d,%d\r\n", sqlite3_column_int(row, 2),
                     sqlite3_column_int(row, 3));
        // A full disk shows at the first write that does not fit: no point going on.
        if (out.failed() != 0) {
            return system_failure(out.error());
        }
        if (++done.lines % 512 == 0 && go_on && !go_on(done.lines, std::max(total, done.lines))) {
            done.stopped = true;
            return false;
        }
    }
    if (rc_step != SQLITE_DONE) {
        return database_failure();
    }
    // Buffered lines meet a full disk only here, or at the close.
    if (!out.commit()) {
        return system_failure(out.error());
    }
    return true;
}

void upload_record_store::forget_pending() {
    const size_t before = pending_.size();
    pending_.clear();
    pending_presence_.clear();
    pending_reason_.clear();
    pending_changed(before);
}

void upload_record_store::close_store() {
    if (db_) {
        // Closing inside a batch: what it made so far is kept, not rolled back.
        commit();
        batch_depth_ = 0;
        if (!pending_.empty()) {
            retry_pending(kCloseWaitMs);
        }
        if (!pending_.empty()) {
            quilloncloudpublish::log_error(
                "uploader",
                "%zu change(s) to the job list could not be written to %s: "
                "%s",
                pending_.size(), sqlite3_db_filename(db_, "main"), qPrintable(pending_reason_));
        }
        statements_.reset();
        if (checkpointer_) {
            sqlite3_wal_hook(db_, nullptr, nullptr);
            checkpointer_.reset();
        }
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    statements_.reset();
    checkpointer_.reset();
    batch_depth_ = 0;
    in_transaction_ = false;
    read_only_ = false;
    problem_ = problem_kind::none;
    problem_detail_.clear();
    journal_.clear();
    pending_.clear();
    pending_presence_.clear();
    pending_reason_.clear();
}

upload_record_store::batch::batch(upload_record_store& store) : store_(store) {
    if (!store_.db_) {
        return;
    }
    counted_ = true;
    if (store_.batch_depth_++ == 0) {
        store_.pending_at_batch_ = store_.pending_.size();
        // While writes are kept the database was busy a moment ago: one try, no wait, so that
        // the window does not stall on every write; the retries wait.
        store_.begin(store_.pending_.empty() ? kWriteWaitMs : 0);
    }
}

upload_record_store::batch::~batch() {
    if (!counted_ || store_.batch_depth_ == 0) {
        return;  // the store was closed meanwhile
    }
    if (--store_.batch_depth_ == 0) {
        store_.commit();
        store_.pending_changed(store_.pending_at_batch_);
    }
}
