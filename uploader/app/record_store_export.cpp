// The text export of the job list: read from a connection of its own, written beside its target
// and renamed over it once whole.
#include "record_store_sqlite.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

using namespace record_store_sqlite;

namespace {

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
