// The persistent job list: one row per listed file in the SQLite table upload_file.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct sqlite3;

// Paths longer than this many bytes of UTF-8 are refused whole, never cut.
inline constexpr int kMaxStoredPathBytes = 4095;

// Owns one SQLite connection. Every call is synchronous and comes from the UI thread; no call
// throws, failures are reported as false (or as an empty export).
class upload_record_store {
  public:
    upload_record_store();
    ~upload_record_store();
    upload_record_store(const upload_record_store&) = delete;
    upload_record_store& operator=(const upload_record_store&) = delete;

    // Opens (creating when missing) the database and its table. False when the file cannot be
    // opened or is not a usable database; the store then stays closed.
    bool open_store(const QString& db_path);
    bool is_open() const { return db_ != nullptr; }

    // Hands every stored (path, state, error) to the receiver, in insertion order.
    using row_receiver = std::function<void(const QString& path, int state, int error)>;
    void load_all(const row_receiver& receiver);

    // Inserts a waiting row. False when the path is already stored, over-long, or the store closed.
    bool add_file(const QString& path);
    // The same for many paths inside one transaction; result[i] tells whether paths[i] went in.
    std::vector<bool> add_files(const QStringList& paths);

    bool remove_file(const QString& path);
    bool remove_files(const QStringList& paths);

    // Sets state and error, and url when a result text is given.
    bool set_state(const QString& path, int state, int error,
                   std::optional<std::string_view> result_text = std::nullopt);

    // Writes "file,url,state,error" lines ending in CR LF; a filter above 0 selects that state.
    // A store that is closed, or a file that cannot be written, gives an empty (or no) file.
    void export_rows(const QString& out_path, int state_filter);

    void close_store();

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
        bool active_ = false;
    };

  private:
    bool exec(const char* sql);
    bool run_path_statement(const char* sql, const QString& path);

    sqlite3* db_ = nullptr;
    int batch_depth_ = 0;
};
