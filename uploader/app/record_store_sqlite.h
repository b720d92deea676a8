// The SQLite pieces the record store's files share: an owner of a prepared statement, the
// store's prepared statements, what a failure means for the user, and a connection that only
// reads. Only the record store's own files include this.
#pragma once

#include "upload_record_store.h"

#include <sqlite3.h>

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <string_view>

namespace record_store_sqlite {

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
std::optional<QByteArray> stored_path(const QString& path);

// Makes SQLite lock data.db with open-file-description locks (why: record_store_sqlite.cpp); once
// per process, before the first connection.
void use_description_locks();

using problem_kind = upload_record_store::problem_kind;

// What a failed SQLite call means for the user: SQLite's code first, and where SQLite only says
// "I/O error" or "unable to open", the system's error behind it.
problem_kind classify(int code, int system_error);
// Why a file cannot be made in the folder of `path`, when SQLite's own error (after its retries)
// no longer tells: the folder's file system is read-only or full, or the folder is not ours.
problem_kind folder_problem(const QString& path);
// SQLite's message with the system's reason, when there is one.
QString describe(sqlite3* db, int system_error);

using connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
// A connection that only reads; null, with SQLite's code and the system error, when the file
// cannot be read.
connection open_reader(const QByteArray& name, int* code, int* system_error);

}  // namespace record_store_sqlite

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

    record_store_sqlite::statement insert;
    record_store_sqlite::statement erase;
    record_store_sqlite::statement update;
    record_store_sqlite::statement update_url;
    record_store_sqlite::statement hold;
    record_store_sqlite::statement move;
    record_store_sqlite::statement identify;
    record_store_sqlite::statement exists;
};
