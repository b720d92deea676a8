// The record store's writes: each made inside a transaction, or kept, in order, while another
// program holds the write lock (or the disk is full), and made again by retry_pending.
#include "record_store_sqlite.h"

#include <QSet>

using namespace record_store_sqlite;

// Binds one write to its prepared statement and steps it once, returning SQLite's primary code:
// SQLITE_DONE when made, SQLITE_CONSTRAINT for an insert the table refuses. An erase or update
// that matches no row is SQLITE_DONE too. Needs statements_ to be there; the transaction is the
// caller's matter.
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
            // Without a url the statement leaves that column as it is; an empty url is still a
            // value and overwrites it.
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
    // Stays SQLITE_ERROR when a bind fails, so the callers treat that like a failed step.
    int rc = SQLITE_ERROR;
    if (stmt->bind_text(1, op.path)) {
        bool bound = true;
        switch (op.kind) {
            case write_op::insert:
                // Position 0 means "at the end": it is bound as NULL, and the statement's IFNULL
                // then takes MAX(position) + 1, which is 1 in an empty table.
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
    // The path was bound without a copy, so the bindings must be cleared before the caller moves
    // or drops op.
    stmt->reset();
    // The low byte is the primary code: SQLITE_CONSTRAINT_UNIQUE, 2067, becomes SQLITE_CONSTRAINT,
    // 19, which is what the callers compare with.
    return rc & 0xff;
}

// Asks the file alone; kept writes are not considered. A failed look-up counts as not stored, and
// the replay in begin() then meets the duplicate.
bool upload_record_store::stored(const QByteArray& path) {
    statement& exists = statements_->exists;
    const bool found = exists.bind_text(1, path) && exists.step() == SQLITE_ROW;
    exists.reset();
    return found;
}

// Queues a write at the end of pending_. A duplicate insert has to be found here, since no
// statement runs to refuse it. The latest kept insert or erase of the path outweighs the file:
// with the row stored and its erase kept, a new insert is accepted.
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

// Ends a failed transaction and turns its writes back into kept ones, for a later begin() to make
// again. With A and B in journal_ and C in pending_, the queue becomes A, B, C.
void upload_record_store::abandon_transaction() {
    // Before the rollback, which would take the failure's code with it.
    note_failure();
    const QString reason = problem_detail_;
    // SQLite may have rolled back by itself after a full disk or an I/O error; a ROLLBACK would
    // then fail.
    if (db_ && !sqlite3_get_autocommit(db_)) {
        exec("ROLLBACK");
    }
    in_transaction_ = false;
    // Nothing made since BEGIN is in the file: it all goes back in front of the kept writes.
    pending_.insert(pending_.begin(), std::make_move_iterator(journal_.begin()),
                    std::make_move_iterator(journal_.end()));
    journal_.clear();
    pending_presence_.clear();
    // Rebuilt in queue order, so that the last insert or erase of a path decides.
    for (const write_op& op : pending_) {
        if (op.changes_presence()) {
            pending_presence_.insert(op.path, op.kind == write_op::insert);
        }
    }
    pending_reason_ = reason;
}

// Opens the transaction and replays the kept writes into it. On false no transaction is open, and
// submit() keeps whatever comes next.
bool upload_record_store::begin(int wait_ms) {
    if (writes_blocked()) {
        return false;
    }
    set_wait(wait_ms);
    // IMMEDIATE takes the write lock now, so a busy database shows here and not halfway through
    // the writes.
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
        // The path may have come into the file since the insert was kept. The row is there, so the
        // write counts as done and must not hold up the queue.
        const bool duplicate = pending_.front().kind == write_op::insert && rc == SQLITE_CONSTRAINT;
        if (rc != SQLITE_DONE && !duplicate) {
            // The failed write is still at the front of pending_, so the journal put before it
            // restores the old order.
            abandon_transaction();
            return false;
        }
        journal_.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    return true;
}

// Does nothing when begin() failed or the transaction was abandoned, so the end of a batch can
// call it regardless.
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
    // Emptied before the callbacks run, so that a write made from on_state_saved starts with a
    // journal of its own.
    made.swap(journal_);
    if (pending_.empty()) {
        pending_presence_.clear();
        pending_reason_.clear();
    }
    // States are reported only once they are committed, which for a kept update may be long after
    // set_state() returned.
    if (on_state_saved) {
        for (const write_op& op : made) {
            if (op.kind == write_op::update) {
                on_state_saved(QString::fromUtf8(op.path), JobState(op.state));
            }
        }
    }
}

void upload_record_store::pending_changed(size_t before) {
    if (pending_.size() != before && on_pending_changed) {
        on_pending_changed(pending_.size());
    }
}

// Makes the write in the open transaction, or keeps it when there is none. After one failure in a
// batch the rest of that batch is kept too, behind the writes already made.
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
        // Only the insert was undone; the transaction goes on.
        return outcome::duplicate;
    }
    // A full disk or an I/O error: nothing of this transaction will be in the file.
    abandon_transaction();
    return keep(std::move(op));
}

bool upload_record_store::add_file(const QString& path) {
    return add_files(QStringList{path}).front();
}

// The answer runs parallel to paths: false for a path that is empty, too long, a duplicate or
// refused. With first_position 10, three paths get 10, 11 and 12; a skipped one leaves its number
// unused.
std::vector<bool> upload_record_store::add_files(const QStringList& paths, int64_t first_position) {
    std::vector<bool> added(size_t(paths.size()), false);
    if (!can_take()) {
        return added;
    }
    // Read before the batch below raises the depth. Inside an outer batch nothing is committed
    // yet, so the check after the block would come too early.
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
        // The call stands before &&, so that one failure does not keep the remaining paths from
        // being tried.
        all = remove_file(path) && all;
    }
    return all;
}

bool upload_record_store::set_state(const QString& path, JobState state, int error,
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
    // The held flag travels in the state field, which run() binds for this kind.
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
    // The identity travels in the url field; run() reads it there without a check, so it must be
    // set.
    write_op op{write_op::identify, std::move(*utf8), 0, 0, identity};
    batch group(*this);
    return submit(std::move(op)) != outcome::failed;
}

// True when nothing is left waiting. Inside a batch it leaves the queue alone, as the batch's own
// begin() has already tried it.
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

// Drops the kept writes unmade; what they asked for does not reach the file.
void upload_record_store::forget_pending() {
    const size_t before = pending_.size();
    pending_.clear();
    pending_presence_.clear();
    pending_reason_.clear();
    pending_changed(before);
}

// Only the outermost batch opens a transaction; inner ones just count. A failed begin() needs no
// handling here, since submit() then keeps the writes.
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
        // Compared with the count at the batch's start, so listeners hear of one change and not of
        // each write.
        store_.pending_changed(store_.pending_at_batch_);
    }
}
