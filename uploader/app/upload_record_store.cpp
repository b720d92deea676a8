#include "upload_record_store.h"

#include "record_store_sqlite.h"

#include "quilloncloud/error_log.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace record_store_sqlite;

namespace {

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
        job.state = JobState(sqlite3_column_int(select.get(), 2));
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
