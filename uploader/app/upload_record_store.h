// The persistent job list: one row per listed file in the SQLite table upload_file.
#pragma once

#include "job_state.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

// Paths longer than this many bytes of UTF-8 are refused whole, never cut.
inline constexpr int kMaxStoredPathBytes = 4095;

// Owns one SQLite connection. Every call is synchronous and comes from the UI thread; no call
// throws, failures are reported as false (or as an empty export).
//
// Another program may write to data.db at the same time (a backup tool, sqlite3 by hand). A
// write therefore waits a while for that program's write lock; when it still cannot be made
// (the lock is held for longer, the disk is full) it is kept, in order, with every later write
// behind it, and made by retry_pending. A kept write counts as made for the caller: the window
// lists the job, and tells the user that the job list is not saved yet.
class upload_record_store {
  public:
    // How long a write waits for another connection's write lock before it is kept.
    static constexpr int kWriteWaitMs = 1000;
    // How long a retry of the kept writes waits; short, as it runs on the UI thread again and
    // again while the database stays busy.
    static constexpr int kRetryWaitMs = 250;
    // How long closing waits to make the kept writes before it gives them up (and says so).
    static constexpr int kCloseWaitMs = 5000;

    upload_record_store();
    ~upload_record_store();
    upload_record_store(const upload_record_store&) = delete;
    upload_record_store& operator=(const upload_record_store&) = delete;

    // What keeps the job list from being read or written.
    enum class problem_kind {
        none,
        busy,         // another program holds data.db's write lock
        full,         // the file system is full
        read_only,    // data.db or its file system cannot be written
        no_access,    // no permission for data.db or its folder
        damaged,      // no SQLite database, or a damaged page in it
        folder,       // data.db is a folder
        cannot_open,  // anything else the system refused (a missing folder, an I/O error)
    };

    // Opens (creating when missing) the database and its table. False when it cannot be opened
    // for writing; problem() says why. A file that can still be read (intact, but on a read-only
    // or full file system) is then open read-only: its jobs load, every write is kept unmade.
    // A damaged file is never written to.
    bool open_store(const QString& db_path);
    bool is_open() const { return db_ != nullptr; }
    bool read_only() const { return read_only_; }
    // Why the store cannot be opened, read or written now; none once a write went in again.
    problem_kind problem() const { return problem_; }
    // The system's own words for it (SQLite's message and the system error).
    const QString& problem_detail() const { return problem_detail_; }
    // Whether a new job can be stored: open for writing, and writes are not failing for any
    // reason but another program's lock.
    bool can_take() const;

    // One stored job. Its position orders the list (lowest first); held jobs are passed by.
    struct stored_job {
        QString path;
        QString url;
        JobState state = JOB_WAITING;
        int error = 0;
        bool held = false;
        int64_t position = 0;
        // What the file was when its newest upload began (upload_identity_for's record); empty
        // when none began since the job was stored.
        std::string identity;
    };
    // Hands every stored job to the receiver, in list order. Kept writes are not part of it.
    using job_receiver = std::function<void(const stored_job& job)>;
    void load_jobs(const job_receiver& receiver);
    // The same, giving (path, state, error) only.
    using row_receiver = std::function<void(const QString& path, JobState state, int error)>;
    void load_all(const row_receiver& receiver);

    // Inserts a waiting row at the end of the list. False when the path is already stored (or
    // kept to be), over-long, or the store cannot take it (can_take() is false afterwards):
    // an insert is kept for later only while another program holds the lock.
    bool add_file(const QString& path);
    // The same for many paths inside one transaction; result[i] tells whether paths[i] went in.
    // With a first_position, paths[i] gets first_position + i (the caller keeps the list's
    // positions); without, each goes after the last stored.
    std::vector<bool> add_files(const QStringList& paths, int64_t first_position = 0);

    bool remove_file(const QString& path);
    bool remove_files(const QStringList& paths);

    // Sets state and error, and url when a result text is given.
    bool set_state(const QString& path, JobState state, int error,
                   std::optional<std::string_view> result_text = std::nullopt);

    // Holds a job (the run passes it by) or releases it.
    bool set_held(const QString& path, bool held);
    // Moves a job in the list's order.
    bool set_position(const QString& path, int64_t position);
    // Remembers what the file was when an upload of the job began.
    bool set_identity(const QString& path, const std::string& identity);

    // What an export did.
    struct export_result {
        size_t lines = 0;
        bool stopped = false;
        // The system error (errno) that stopped writing or reading, 0 when none; and the words
        // of SQLite or the system for it.
        int system_error = 0;
        QString reason;
    };
    // Writes "file,url,state,error" lines in list order, ending in CR LF (a text field holding a
    // comma, quote or line break quoted as RFC 4180 says); a filter above 0 selects
    // that state. A store that is closed gives an empty file.
    export_result export_rows(const QString& out_path, int state_filter);
    // The same lines from a connection of its own to the store's file, so that it can run on
    // another thread while the window goes on. `go_on` is asked every few hundred rows with the
    // rows written so far and the rows to write; false stops. The lines go to a new file beside
    // out_path that replaces it only once whole: a failure or a stop leaves no partial file, and
    // an earlier file of that name as it was. True when out_path holds every line.
    static bool export_file(const QString& db_path, const QString& out_path, int state_filter,
                            const std::function<bool(size_t written, size_t total)>& go_on,
                            export_result* result = nullptr);
    // The file the store keeps, after making the kept writes (what an export should see); empty
    // when the store is closed.
    QString file_for_export();

    // Makes the kept writes first (waiting up to kCloseWaitMs), then closes. Writes that still
    // cannot be made are reported on standard error, never dropped without a word.
    void close_store();

    // Writes that could not be made yet, in the order they were asked for.
    size_t pending_writes() const { return pending_.size(); }
    // Why the newest of them could not be made (SQLite's message); empty when none is kept.
    const QString& pending_reason() const { return pending_reason_; }
    // Makes the kept writes in one transaction, waiting up to wait_ms for the write lock. True
    // when none is left.
    bool retry_pending(int wait_ms = kRetryWaitMs);
    // Drops the kept writes without a word: for a caller that writes what they were for into
    // another store.
    void forget_pending();
    // Whether what happens to the jobs can be written down: open for writing and not damaged
    // (writes that wait for another program's lock count).
    bool can_record() const { return db_ && !writes_blocked(); }

    // Called whenever the number of kept writes changes.
    std::function<void(size_t pending)> on_pending_changed;
    // Called once a state given to set_state is in data.db (at once, or when a retry made it).
    std::function<void(const QString& path, JobState state)> on_state_saved;

    // Groups the calls made during its life into one transaction (fast batches of writes).
    class batch {
      public:
        explicit batch(upload_record_store& store);
        ~batch();
        batch(const batch&) = delete;
        batch& operator=(const batch&) = delete;

      private:
        upload_record_store& store_;
        bool counted_ = false;
    };

  private:
    struct write_op {
        enum kind_t { insert, erase, update, hold, move, identify } kind;
        QByteArray path;  // UTF-8
        int state = 0;    // the state, or for hold 1 (held) or 0
        int error = 0;
        std::optional<std::string> url;  // for identify, the identity
        int64_t position = 0;            // for insert (0: after the last) and move

        // Whether the write stores or removes the path (the others change a stored row).
        bool changes_presence() const { return kind == insert || kind == erase; }
    };
    enum class outcome { made, duplicate, kept, failed };
    struct statements;
    class checkpointer;

    bool exec(const char* sql);
    // Adds the columns a data.db of an earlier version lacks.
    bool add_missing_columns();
    // The index that finds the end of the list at once; made when the file lacks it.
    void add_position_index();
    // One write, made now inside the open transaction, or kept.
    outcome submit(write_op op);
    // Runs one write inside the open transaction; SQLITE_DONE, SQLITE_CONSTRAINT for an insert
    // of a stored path, or the error.
    int run(const write_op& op);
    // Keeps a write for later; an insert of a path already stored (or kept) is a duplicate.
    outcome keep(write_op op);
    bool stored(const QByteArray& path);
    // Opens db_name for reading only, after the file could not be opened for writing for
    // `kind`; false (the store closed) when there is nothing to read.
    bool open_read_only(const QByteArray& db_name, problem_kind kind, const QString& detail);
    // Names the problem of the last failed call on the connection (before anything else runs).
    void note_failure();
    // Writes are not even tried: the file is read-only to this store, or damaged.
    bool writes_blocked() const { return read_only_ || problem_ == problem_kind::damaged; }
    // BEGIN IMMEDIATE, waiting up to wait_ms; the kept writes go first inside it.
    bool begin(int wait_ms);
    // COMMIT; on failure everything made since begin is kept again.
    void commit();
    void abandon_transaction();
    void set_wait(int wait_ms);
    void pending_changed(size_t before);
    static int wait_for_lock(void* self, int tries);

    sqlite3* db_ = nullptr;
    std::unique_ptr<statements> statements_;
    std::unique_ptr<checkpointer> checkpointer_;
    int batch_depth_ = 0;
    size_t pending_at_batch_ = 0;
    bool in_transaction_ = false;
    // The writes made inside the open transaction, to be kept again if it does not commit.
    std::vector<write_op> journal_;
    std::deque<write_op> pending_;
    // Whether each path with kept writes will be stored once they are made.
    QHash<QByteArray, bool> pending_presence_;
    QString pending_reason_;
    bool read_only_ = false;
    problem_kind problem_ = problem_kind::none;
    QString problem_detail_;
    int wait_ms_ = kWriteWaitMs;
    std::chrono::steady_clock::time_point wait_started_;
};
