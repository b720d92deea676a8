// The record store on real data.db files.
#include "upload_record_store.h"
#include "uploader_test_support.h"
#include "vod_service_process.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Exercises the record store against SQLite files on disk and compares what it wrote with what
// should be there. Writes go through the store; results come back through its load callbacks, its
// export, or a second read-only connection that sees just what reached the file. The fixture gives
// its tests an open store on a new file, while the upgrade and damage tests first build a file by
// hand and then open it. Tests of persistence close the first store before opening another on the
// same path. The later tests block writes with a foreign lock or a file size limit, then check how
// many are kept, in what order, and what the rows are once they go through.
struct StoredRow {
    QString path;
    int state;
    int error;
    // Member by member equality lets whole vectors of rows be compared in one EXPECT_EQ, so a
    // wrong order fails just as a wrong value does.
    bool operator==(const StoredRow&) const = default;
};

// Keeps the rows in the order the store hands them over, because the tests compare list order too.
// A store that is closed calls back for nothing, which gives an empty vector.
std::vector<StoredRow> LoadAll(upload_record_store& store) {
    std::vector<StoredRow> rows;
    store.load_all([&rows](const QString& path, int state, int error) {
        rows.push_back({path, state, error});
    });
    return rows;
}

// Binary mode keeps each CR LF pair as written. A file that cannot be opened reads as an empty
// string, so a test that expects an empty file has to check separately that it exists.
std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One query through a connection of the test's own, to see what the store really wrote.
std::vector<std::vector<std::string>> Query(const std::filesystem::path& db_path,
                                            const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    // Opened read-only, so looking can neither create the file nor change it. A failed open or
    // prepare returns no rows, which then differs from the rows a caller expects.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                    const auto* text = sqlite3_column_text(stmt, i);
                    // SQLite's text pointer is good only until the next step, so the value is
                    // copied here. Numbers arrive as text (state 3 as "3"), and NULL becomes
                    // "<null>" to keep it apart from an empty string.
                    row.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
                }
                rows.push_back(std::move(row));
            }
        }
        // Finalizing a null statement does nothing, so this also serves the path where prepare
        // failed.
        sqlite3_finalize(stmt);
    }
    // SQLite usually hands back a handle even when opening fails, and that handle has to be closed
    // as well, hence the call outside the if.
    sqlite3_close(db);
    return rows;
}

// A data.db as an earlier version left it: the SQL run on a new file.
void WriteEarlierDataDb(const std::filesystem::path& path, const char* sql) {
    sqlite3* db = nullptr;
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // void.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Every stored job, in list order.
std::vector<upload_record_store::stored_job> StoredJobs(upload_record_store& store) {
    std::vector<upload_record_store::stored_job> jobs;
    store.load_jobs([&](const upload_record_store::stored_job& job) { jobs.push_back(job); });
    return jobs;
}

class RecordStoreTest : public ::testing::Test {
  protected:
    // Each fixture test starts from a data.db that the store has just created with no rows. If
    // opening fails, the assertion here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(store_.open_store(db())); }
    QString db() const { return QString::fromStdString(db_path().string()); }
    std::filesystem::path db_path() const { return dir_.path() / "data.db"; }
    QString Out(const std::string& name) const {
        return QString::fromStdString((dir_.path() / name).string());
    }

    // Declared before the store, so it is destroyed after it: the store is gone before the
    // directory object that holds its file.
    qcp_test::TempDir dir_{"record-store"};
    upload_record_store store_;
};

TEST_F(RecordStoreTest, CreatesUploadFileWithItsColumnsInWriteAheadLogMode) {
    const auto columns = Query(db_path(), "PRAGMA table_info(upload_file)");
    // cid, name, type, notnull, default, pk
    const std::vector<std::vector<std::string>> expected = {
        {"0", "file", "VARCHAR(1024)", "1", "<null>", "1"},
        {"1", "url", "VARCHAR(1024)", "1", "''", "0"},
        {"2", "state", "INT", "1", "<null>", "0"},
        {"3", "error", "INT", "1", "<null>", "0"},
        {"4", "held", "INT", "1", "0", "0"},
        {"5", "position", "INTEGER", "0", "<null>", "0"},
        {"6", "identity", "TEXT", "1", "''", "0"},
    };
    // An exact comparison of names, types, defaults and order: a column added to the table must be
    // added to this list, and the version checked below and in the upgrade tests has to be looked
    // at with it.
    EXPECT_EQ(columns, expected);
    EXPECT_EQ(Query(db_path(), "PRAGMA user_version"),
              (std::vector<std::vector<std::string>>{{"3"}}));
    // Write-ahead logging is recorded in the database file itself, so a second connection reports
    // it too.
    EXPECT_EQ(Query(db_path(), "PRAGMA journal_mode"),
              (std::vector<std::vector<std::string>>{{"wal"}}));
    EXPECT_TRUE(LoadAll(store_).empty());
}

// A data.db written before jobs could be held or moved opens with its rows as they were, in the
// order they were added, none held; the file gains the two columns once.
TEST(RecordStoreUpgradeTest, AnEarlierDataDbOpensUnchangedAndGainsHeldAndPosition) {
    qcp_test::TempDir dir("record-store-upgrade");
    const auto path = dir.path() / "data.db";
    // The version 1 layout has neither held, position nor identity. The rows go in as z, a, k, so
    // a store that sorted by path (a, k, z) instead of by insertion would fail the checks below.
    WriteEarlierDataDb(
        path,
        "CREATE TABLE upload_file(file VARCHAR(1024) PRIMARY KEY NOT NULL, "
        "url VARCHAR(1024) NOT NULL DEFAULT '', state INT NOT NULL, error INT NOT NULL);"
        "PRAGMA user_version=1;"
        "INSERT INTO upload_file VALUES('/m/z.mp4', '', 0, 0);"
        "INSERT INTO upload_file VALUES('/m/a.mp4', 'http://h/a', 3, 0);"
        "INSERT INTO upload_file VALUES('/m/k.mp4', '', 4, 132);");
    const QString db = QString::fromStdString(path.string());
    // The first pass upgrades the file; the second opens one already upgraded and must leave it
    // alone, without adding columns or renumbering rows again.
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        upload_record_store store;
        ASSERT_TRUE(store.open_store(db));
        const auto jobs = StoredJobs(store);
        // Three rows on the first pass and four on the second, because the first pass adds
        // /m/new.mp4 before it closes.
        ASSERT_EQ(jobs.size(), 3u + size_t(opening));
        EXPECT_EQ(jobs[0].path, "/m/z.mp4");
        EXPECT_EQ(jobs[1].path, "/m/a.mp4");
        EXPECT_EQ(jobs[1].url, "http://h/a");
        EXPECT_EQ(jobs[1].state, 3);
        EXPECT_EQ(jobs[2].path, "/m/k.mp4");
        EXPECT_EQ(jobs[2].error, 132);
        for (const auto& job : jobs) {
            EXPECT_FALSE(job.held);
            EXPECT_EQ(job.identity, "");
        }
        // Strictly rising positions mean that the upgrade gave each old row a place of its own,
        // with no ties. On the second pass this covers the added job as well.
        for (size_t i = 1; i < jobs.size(); ++i)
            EXPECT_LT(jobs[i - 1].position, jobs[i].position);
        // A job added now goes after the earlier ones.
        if (opening == 0) {
            ASSERT_TRUE(store.add_file("/m/new.mp4"));
        }
        store.close_store();
    }
    EXPECT_EQ(Query(path, "SELECT file FROM upload_file ORDER BY position").back(),
              std::vector<std::string>{"/m/new.mp4"});
    EXPECT_EQ(Query(path, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"3"}}));
    // Finding the end of the list for each job added reads an index, not the whole table (which
    // made adding 30,000 jobs take 18 s).
    std::string plan;
    // The last column of each EXPLAIN QUERY PLAN row is the readable description of the step, so
    // only that one is gathered.
    for (const auto& row : Query(path, "EXPLAIN QUERY PLAN SELECT MAX(position) FROM upload_file"))
        plan += row.back() + "\n";
    // Looks for part of the text only, so the plan may call the index covering or not.
    EXPECT_NE(plan.find("INDEX upload_file_position"), std::string::npos) << plan;
}

// What each file was when its upload began survives a reopen, also in a data.db of the version
// before, which gains the column with its rows as they were.
TEST(RecordStoreUpgradeTest, WhatAFileWasWhenItsUploadBeganIsKeptAlsoInAVersionTwoDataDb) {
    qcp_test::TempDir dir("record-store-identity");
    const auto path = dir.path() / "data.db";
    // A version 2 file already has held and position. The values 1 and 7 on the first row differ
    // from what a new job would get, so an upgrade that reset them would be noticed.
    WriteEarlierDataDb(
        path,
        "CREATE TABLE upload_file(file VARCHAR(1024) PRIMARY KEY NOT NULL, "
        "url VARCHAR(1024) NOT NULL DEFAULT '', state INT NOT NULL, error INT NOT NULL, "
        "held INT NOT NULL DEFAULT 0, position INTEGER);"
        "PRAGMA user_version=2;"
        "INSERT INTO upload_file VALUES('/m/a.mp4', 'http://h/a', 3, 0, 1, 7);"
        "INSERT INTO upload_file VALUES('/m/b.mp4', '', 0, 0, 0, 8);");
    const QString db = QString::fromStdString(path.string());
    // The store is to treat this text as opaque: it must come back exactly, spaces included.
    const std::string began = "v1 1000 1700000000123456789 0123456789abcdef0123456789abcdef x";
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        upload_record_store store;
        ASSERT_TRUE(store.open_store(db));
        const auto jobs = StoredJobs(store);
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_EQ(jobs[0].path, "/m/a.mp4");
        EXPECT_EQ(jobs[0].url, "http://h/a");
        EXPECT_TRUE(jobs[0].held);
        EXPECT_EQ(jobs[0].position, 7);
        EXPECT_EQ(jobs[0].identity, "");
        // On the first opening the new column holds its empty default; on the second it holds what
        // was set in between. The first row stays empty both times, so setting an identity touches
        // one row only.
        EXPECT_EQ(jobs[1].identity, opening == 0 ? "" : began);
        if (opening == 0) {
            ASSERT_TRUE(store.set_identity("/m/b.mp4", began));
        }
        store.close_store();
    }
    EXPECT_EQ(Query(path, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"3"}}));
}

TEST_F(RecordStoreTest, HeldJobsAndTheListOrderSurviveAReopen) {
    const QStringList paths = {"/m/1.mp4", "/m/2.mp4", "/m/3.mp4"};
    // The second argument is the position of the first path, and the others follow it in the order
    // given.
    const auto added = store_.add_files(paths, 10);
    ASSERT_EQ(added, (std::vector<bool>{true, true, true}));
    ASSERT_TRUE(store_.set_held("/m/2.mp4", true));
    // 9 is below the 10 given to the first path, so the order becomes 3, 1, 2 without any other
    // row being renumbered.
    ASSERT_TRUE(store_.set_position("/m/3.mp4", 9));  // to the top
    store_.close_store();

    // A second store object has nothing in memory from the first, so what it loads must come from
    // the file.
    upload_record_store reopened;
    ASSERT_TRUE(reopened.open_store(db()));
    std::vector<upload_record_store::stored_job> jobs;
    reopened.load_jobs([&](const upload_record_store::stored_job& job) { jobs.push_back(job); });
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].path, "/m/3.mp4");
    EXPECT_EQ(jobs[0].position, 9);
    EXPECT_EQ(jobs[1].path, "/m/1.mp4");
    EXPECT_EQ(jobs[1].position, 10);
    EXPECT_EQ(jobs[2].path, "/m/2.mp4");
    EXPECT_TRUE(jobs[2].held);
    EXPECT_FALSE(jobs[0].held);
    // The export format is the one it always was.
    reopened.export_rows(Out("export.txt"), -1);
    // Held and position decide nothing here but the line order: a line is still path, url, state
    // and error, even for the held job.
    EXPECT_EQ(ReadBytes(dir_.path() / "export.txt"),
              "/m/3.mp4,,0,0\r\n/m/1.mp4,,0,0\r\n/m/2.mp4,,0,0\r\n");
}

TEST_F(RecordStoreTest, SamePathIsStoredOnce) {
    EXPECT_TRUE(store_.add_file("/media/a.mp4"));
    EXPECT_FALSE(store_.add_file("/media/a.mp4"));
    EXPECT_EQ(LoadAll(store_), (std::vector<StoredRow>{{"/media/a.mp4", 0, 0}}));
}

TEST_F(RecordStoreTest, BatchAddReportsEachPath) {
    ASSERT_TRUE(store_.add_file("/m/b"));
    // Covers both kinds of duplicate: /m/b is already in the table, and /m/a comes twice in the
    // same call. The answers match the input by index, and a refused path does not stop the ones
    // after it.
    const std::vector<bool> added = store_.add_files({"/m/a", "/m/b", "/m/c", "/m/a"});
    EXPECT_EQ(added, (std::vector<bool>{true, false, true, false}));
    // The refused /m/b keeps its earlier place at the front instead of moving to where the batch
    // named it.
    EXPECT_EQ(LoadAll(store_),
              (std::vector<StoredRow>{{"/m/b", 0, 0}, {"/m/a", 0, 0}, {"/m/c", 0, 0}}));
}

TEST_F(RecordStoreTest, AwkwardPathsAreStoredFoundUpdatedAndRemoved) {
    // Quotes, commas, SQL text and non-ASCII characters must all reach the database as plain data.
    // If a path were pasted into a statement, the apostrophe would break it and the fourth name
    // could end it early and drop the table.
    const QStringList paths = {
        QStringLiteral("/media/say \"hello\".mp4"),
        QStringLiteral("/media/it's.mp4"),
        QStringLiteral("/media/a,b,c.mp4"),
        QStringLiteral("/media/'); DROP TABLE upload_file; --.mp4"),
        QStringLiteral("/媒体/视频 一.mp4"),
    };
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        ASSERT_TRUE(store_.add_file(path));
        ASSERT_TRUE(store_.set_state(path, JOB_FAILED, -1009, std::string_view("x")));
    }
    std::vector<StoredRow> expected;
    for (const QString& path : paths) {
        expected.push_back({path, 4, -1009});
    }
    // Comparing the full list shows that each update found its own row and that no path was
    // changed on the way in.
    EXPECT_EQ(LoadAll(store_), expected);
    for (const QString& path : paths) {
        EXPECT_TRUE(store_.remove_file(path));
    }
    EXPECT_TRUE(LoadAll(store_).empty());
}

TEST_F(RecordStoreTest, ResultTextIsKeptUnchangedAndOnlyWhenGiven) {
    ASSERT_TRUE(store_.add_file("/m/a"));
    ASSERT_TRUE(store_.set_state("/m/a", JOB_SUCCEEDED, 0,
                                 std::string_view("http://h/f?name=\"x\"&y='z'")));
    // Called without a result text, set_state writes state and error and leaves url alone. The row
    // goes from state 3 to 0 and still has its address.
    ASSERT_TRUE(store_.set_state("/m/a", JOB_WAITING, 0));  // a reset keeps the url
    EXPECT_EQ(Query(db_path(), "SELECT url, state, error FROM upload_file"),
              (std::vector<std::vector<std::string>>{{"http://h/f?name=\"x\"&y='z'", "0", "0"}}));
}

TEST_F(RecordStoreTest, EmptyResultTextIsStoredAsEmptyText) {
    ASSERT_TRUE(store_.add_file("/m/a"));
    // An empty view still counts as given, unlike leaving the argument out. A default string_view
    // has a null data pointer, yet url is NOT NULL, so the store must write empty text and not
    // NULL.
    ASSERT_TRUE(store_.set_state("/m/a", JOB_FAILED, -1009, std::string_view()));
    EXPECT_EQ(Query(db_path(), "SELECT url, state, error FROM upload_file"),
              (std::vector<std::vector<std::string>>{{"", "4", "-1009"}}));
}

// A removal or update that matches no row is a success, so callers need not check first. The
// update must not create the row either.
TEST_F(RecordStoreTest, MissingPathsChangeNothingButSucceed) {
    EXPECT_TRUE(store_.remove_file("/nowhere"));
    EXPECT_TRUE(store_.set_state("/nowhere", JOB_SUCCEEDED, 0, std::string_view("u")));
    EXPECT_TRUE(LoadAll(store_).empty());
}

TEST_F(RecordStoreTest, RestartBringsBackTheStoredStates) {
    // Nothing more is written for /m/waiting and /m/uploading, so both come back with the 0 that
    // adding them stored.
    for (const char* path : {"/m/waiting", "/m/done", "/m/failed", "/m/uploading"}) {
        ASSERT_TRUE(store_.add_file(path));
    }
    ASSERT_TRUE(store_.set_state("/m/done", JOB_SUCCEEDED, 0, std::string_view("http://h/done")));
    ASSERT_TRUE(store_.set_state("/m/failed", JOB_FAILED, 132, std::string_view("")));
    store_.close_store();

    upload_record_store reopened;
    ASSERT_TRUE(reopened.open_store(db()));
    EXPECT_EQ(LoadAll(reopened), (std::vector<StoredRow>{{"/m/waiting", 0, 0},
                                                         {"/m/done", 3, 0},
                                                         {"/m/failed", 4, 132},
                                                         {"/m/uploading", 0, 0}}));
}

TEST_F(RecordStoreTest, ExportWritesTheStoredRowsWithCrLf) {
    ASSERT_TRUE(store_.add_file("/m/a,1.mp4"));
    ASSERT_TRUE(store_.add_file("/m/b.mp4"));
    ASSERT_TRUE(store_.add_file("/m/c.mp4"));
    ASSERT_TRUE(store_.set_state("/m/a,1.mp4", JOB_SUCCEEDED, 0, std::string_view("http://h/a")));
    ASSERT_TRUE(store_.set_state("/m/b.mp4", JOB_FAILED, -1007, std::string_view("")));

    struct Case {
        int filter;
        std::string expected;
    };
    // Filters 3 and 4 pick the rows in that state, while -1 and 0 both export everything. So 0
    // does not mean only the waiting jobs: it gives all three lines. Only the path with a comma is
    // put in quotes.
    const Case cases[] = {
        {3, "\"/m/a,1.mp4\",http://h/a,3,0\r\n"},
        {4, "/m/b.mp4,,4,-1007\r\n"},
        {-1, "\"/m/a,1.mp4\",http://h/a,3,0\r\n/m/b.mp4,,4,-1007\r\n/m/c.mp4,,0,0\r\n"},
        {0, "\"/m/a,1.mp4\",http://h/a,3,0\r\n/m/b.mp4,,4,-1007\r\n/m/c.mp4,,0,0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        // The same file is used for each case, and the second result is shorter than the first, so
        // an export has to replace the old content and not append to it or leave its tail.
        const QString out = Out("export.txt");
        store_.export_rows(out, c.filter);
        EXPECT_EQ(ReadBytes(out.toStdString()), c.expected);
    }
}

// Names with commas, quotes and line breaks read back by another program's CSV reader as the
// jobs they are, four fields a line; a name without them keeps its bytes.
TEST_F(RecordStoreTest, ExportOfAwkwardNamesReadsBackAsFourFieldsEach) {
    struct Job {
        QString path;
        JobState state;
        int error;
        std::string url;
    };
    const std::vector<Job> jobs = {
        {QStringLiteral("/m/a,b,c.mp4"), JOB_SUCCEEDED, 0, "http://h/a?x=1,2"},
        {QStringLiteral("/m/say \"hi\".mp4"), JOB_FAILED, -1007, ""},
        {QStringLiteral("/m/two\nlines.mp4"), JOB_WAITING, 0, ""},
        {QStringLiteral("/m/cr\r\nlf.mp4"), JOB_SUCCEEDED, 0, "http://h/\"q\""},
        {QStringLiteral("/m/\"\",\".mp4"), JOB_FAILED, 132, ""},
        {QStringLiteral("/媒体/视频, 一.mp4"), JOB_SUCCEEDED, 0, "http://h/v"},
        {QStringLiteral("/m/plain.mp4"), JOB_SUCCEEDED, 0, "http://h/plain"},
    };
    for (const Job& job : jobs) {
        ASSERT_TRUE(store_.add_file(job.path));
        ASSERT_TRUE(store_.set_state(job.path, job.state, job.error, std::string_view(job.url)));
    }
    const QString out = Out("export.txt");
    // The result's reason is empty when the export succeeded.
    ASSERT_TRUE(store_.export_rows(out, -1).reason.isEmpty());

    QProcess python;
    // Python's csv module is the outside reader, so python3 must be on the path. Opening with
    // newline='' leaves line breaks inside quoted fields untouched, and JSON brings the fields
    // back without another round of CSV parsing.
    python.start("python3", {"-c",
                             "import csv, json, sys\n"
                             "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                             "    print(json.dumps(list(csv.reader(f))))\n",
                             out});
    ASSERT_TRUE(python.waitForFinished(30000)) << python.errorString().toStdString();
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QJsonArray lines = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    // Two of the names contain line breaks, so counting raw lines would give more than the seven
    // records expected here.
    ASSERT_EQ(size_t(lines.size()), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(jobs[i].path.toStdString());
        const QJsonArray fields = lines[qsizetype(i)].toArray();
        ASSERT_EQ(fields.size(), 4);
        EXPECT_EQ(fields[0].toString(), jobs[i].path);
        EXPECT_EQ(fields[1].toString().toStdString(), jobs[i].url);
        EXPECT_EQ(fields[2].toString(), QString::number(jobs[i].state));
        EXPECT_EQ(fields[3].toString(), QString::number(jobs[i].error));
    }
    const std::string bytes = ReadBytes(out.toStdString());
    // A CSV reader gives the same value with or without quotes, so the raw bytes are needed to
    // show that a plain name is written bare.
    EXPECT_TRUE(bytes.ends_with("\r\n/m/plain.mp4,http://h/plain,3,0\r\n")) << bytes;
}

TEST_F(RecordStoreTest, ClosedStoreRefusesAndExportsAnEmptyFile) {
    ASSERT_TRUE(store_.add_file("/m/a"));
    store_.close_store();
    // A closed store refuses writes outright. It does not keep them for later as an open store
    // does when the file is locked.
    EXPECT_FALSE(store_.add_file("/m/b"));
    EXPECT_FALSE(store_.remove_file("/m/a"));
    EXPECT_FALSE(store_.set_state("/m/a", JOB_SUCCEEDED, 0));
    EXPECT_TRUE(LoadAll(store_).empty());
    const QString out = Out("empty.txt");
    store_.export_rows(out, -1);
    // Checked on its own because ReadBytes returns an empty string for a missing file too.
    EXPECT_TRUE(std::filesystem::exists(out.toStdString()));
    EXPECT_EQ(ReadBytes(out.toStdString()), "");
}

TEST_F(RecordStoreTest, OverLongPathsAreRefusedWhole) {
    // The slash plus one letter fewer than the limit is exactly the limit, so this is the longest
    // path accepted; one more letter is refused.
    const QString longest = "/" + QString(kMaxStoredPathBytes - 1, u'a');
    const QString too_long = longest + "a";
    // Three bytes per character in UTF-8: the limit counts bytes, not characters.
    const QString wide_too_long = "/" + QString(kMaxStoredPathBytes / 3, QChar(0x4e2d));
    EXPECT_TRUE(store_.add_file(longest));
    EXPECT_FALSE(store_.add_file(too_long));
    EXPECT_FALSE(store_.add_file(wide_too_long));
    // A path over the limit makes set_state fail, whereas an unknown path of allowed length
    // succeeds and changes nothing.
    EXPECT_FALSE(store_.set_state(too_long, JOB_SUCCEEDED, 0));
    const auto rows = LoadAll(store_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, longest);
}

// Another program holds data.db's write lock: a short hold is waited for, a long one keeps the
// writes, in order, until they can be made; nothing is dropped and the caller hears of it.
TEST_F(RecordStoreTest, AShortForeignLockIsWaitedFor) {
    uploader_test::LockHolder holder(db(), 300);
    ASSERT_TRUE(holder.holding());
    size_t pending_reports = 0;
    store_.on_pending_changed = [&](size_t) { ++pending_reports; };
    // The lock is never released by the test: it ends on its own while this call waits. The insert
    // then goes straight into the file, so nothing is kept and the callback stays silent.
    EXPECT_TRUE(store_.add_file("/m/a"));
    EXPECT_EQ(store_.pending_writes(), 0u);
    EXPECT_EQ(pending_reports, 0u);
    EXPECT_EQ(LoadAll(store_), (std::vector<StoredRow>{{"/m/a", 0, 0}}));
}

TEST_F(RecordStoreTest, WritesThatCannotBeMadeAreKeptInOrderAndMadeOnceTheLockIsFree) {
    ASSERT_TRUE(store_.add_file("/m/old"));
    std::vector<size_t> pending_reports;
    std::vector<std::pair<QString, int>> saved;
    store_.on_pending_changed = [&](size_t pending) { pending_reports.push_back(pending); };
    store_.on_state_saved = [&](const QString& path, int state) {
        saved.emplace_back(path, state);
    };

    uploader_test::LockHolder holder(db());
    ASSERT_TRUE(holder.holding());
    // In write-ahead mode a foreign writer does not block reading, so the store can still see that
    // /m/old is in the table and refuse it while the two new inserts are kept.
    EXPECT_EQ(store_.add_files({"/m/a", "/m/b", "/m/old"}), (std::vector<bool>{true, true, false}))
        << "a kept insert is an insert; a stored path is still refused";
    EXPECT_EQ(store_.pending_writes(), 2u);
    EXPECT_FALSE(store_.pending_reason().isEmpty());
    // The check for duplicates has to take in the kept writes as well as the table, or the same
    // path would be queued twice.
    EXPECT_FALSE(store_.add_file("/m/a")) << "a path kept to be stored is already stored";
    EXPECT_TRUE(store_.set_state("/m/a", JOB_SUCCEEDED, 0, std::string_view("http://h/a")));
    EXPECT_TRUE(store_.remove_file("/m/b"));
    EXPECT_TRUE(store_.add_file("/m/b")) << "added again after its kept removal";
    {
        // Writes made within a batch are reported together when it ends: the count goes from 5 to
        // 7 with no report of 6.
        upload_record_store::batch group(store_);
        EXPECT_TRUE(store_.set_state("/m/old", JOB_FAILED, -1009, std::string_view("")));
        EXPECT_TRUE(store_.set_state("/m/b", JOB_FAILED, 132, std::string_view("")));
    }
    // Two inserts, a state, a removal, an insert and the two states of the batch make seven. The
    // removal and the second insert of /m/b do not cancel each other out; they are replayed in
    // order.
    EXPECT_EQ(store_.pending_writes(), 7u);
    EXPECT_FALSE(store_.retry_pending(50));
    EXPECT_EQ(store_.pending_writes(), 7u);
    // The state callback waits until the write is really in the file, so it must not have fired
    // yet.
    EXPECT_TRUE(saved.empty());
    // Loading shows the file alone, without the kept writes.
    EXPECT_EQ(LoadAll(store_), (std::vector<StoredRow>{{"/m/old", 0, 0}}));

    holder.Release();
    EXPECT_TRUE(store_.retry_pending());
    EXPECT_EQ(store_.pending_writes(), 0u);
    EXPECT_TRUE(store_.pending_reason().isEmpty());
    // One report for each change of the count. The refused duplicate and the failed retry left it
    // as it was, so they add no entry, and the successful retry goes from 7 to 0 in one step.
    EXPECT_EQ(pending_reports, (std::vector<size_t>{2, 3, 4, 5, 7, 0}));
    // Only state writes are announced, in the order they were asked for; inserts and removals are
    // not.
    EXPECT_EQ(saved,
              (std::vector<std::pair<QString, int>>{{"/m/a", 3}, {"/m/old", 4}, {"/m/b", 4}}));
    EXPECT_EQ(LoadAll(store_),
              (std::vector<StoredRow>{{"/m/old", 4, -1009}, {"/m/a", 3, 0}, {"/m/b", 4, 132}}));
    EXPECT_EQ(Query(db_path(), "SELECT url FROM upload_file WHERE file='/m/a'"),
              (std::vector<std::vector<std::string>>{{"http://h/a"}}));

    // With nothing kept, the next write waits and goes in at once again.
    EXPECT_TRUE(store_.add_file("/m/c"));
    EXPECT_EQ(store_.pending_writes(), 0u);
}

TEST_F(RecordStoreTest, ClosingMakesTheKeptWritesOnceTheLockIsFree) {
    {
        uploader_test::LockHolder holder(db());
        ASSERT_TRUE(holder.holding());
        ASSERT_TRUE(store_.add_file("/m/kept"));
        ASSERT_EQ(store_.pending_writes(), 1u);
        // Frees the lock from another thread because close_store blocks this one: it has to go on
        // trying for longer than the half second before the release.
        std::thread release([&holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            holder.Release();
        });
        store_.close_store();
        // The thread uses the holder by reference, so it must be finished before the holder goes
        // out of scope.
        release.join();
    }
    upload_record_store reopened;
    ASSERT_TRUE(reopened.open_store(db()));
    EXPECT_EQ(LoadAll(reopened), (std::vector<StoredRow>{{"/m/kept", 0, 0}}));
}

// Every file of this process may grow to `bytes` at most while it lives, as on a disk that is
// full: a write beyond fails with EFBIG (SIGXFSZ ignored) instead of ending the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // The signal is ignored before the limit is set. In the other order, a write in between
        // could end the process.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        // Only the soft limit is lowered. The hard limit stays as it was, so an ordinary process
        // may raise the soft one again.
        limit.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    // Not copyable, since a second object would put the saved limit and handler back a second
    // time, possibly too early.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool set() const { return set_; }
    void Lift() {
        // Makes a second call do nothing, so the destructor may run after an explicit Lift.
        if (lifted_) {
            return;
        }
        lifted_ = true;
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        // The handler comes back last, after the limit is raised, so the default action is not in
        // force while writes can still hit the limit.
        std::signal(SIGXFSZ, previous_handler_);
    }

  private:
    rlimit previous_{};
    void (*previous_handler_)(int) = SIG_DFL;
    bool set_ = false;
    bool lifted_ = false;
};

// The writes of a batch are made inside its transaction, and only its COMMIT meets the full
// disk: nothing of them is in the file, so all of them are kept, in order, for the next try.
TEST_F(RecordStoreTest, ACommitThatFailsKeepsEveryWriteOfItsBatch) {
    ASSERT_TRUE(store_.add_file("/m/old"));
    {
        FileSizeLimit full(1);
        ASSERT_TRUE(full.set());
        {
            // This inner scope ends before the limit is lifted, so the commit made at the end of
            // the batch is what runs into it.
            upload_record_store::batch group(store_);
            EXPECT_EQ(store_.add_files({"/m/a", "/m/b"}), (std::vector<bool>{true, true}));
            EXPECT_TRUE(
                store_.set_state("/m/old", JOB_SUCCEEDED, 0, std::string_view("http://h/old")));
            EXPECT_TRUE(store_.set_held("/m/a", true));
            // SQLite keeps the changed pages in memory until the commit, so each statement
            // succeeds by itself and nothing counts as kept yet.
            ASSERT_EQ(store_.pending_writes(), 0u) << "made inside the transaction";
        }
        // The failed commit turns all the writes of the batch into kept ones: two inserts, one
        // state and one hold.
        EXPECT_EQ(store_.pending_writes(), 4u);
        EXPECT_FALSE(store_.pending_reason().isEmpty());
        EXPECT_FALSE(store_.retry_pending(50)) << "the disk is still full";
        EXPECT_EQ(store_.pending_writes(), 4u);
    }
    // The limit ended with the scope above, so the same four writes now go through.
    EXPECT_TRUE(store_.retry_pending());
    EXPECT_EQ(store_.pending_writes(), 0u);
    const std::vector<StoredRow> expected = {{"/m/old", 3, 0}, {"/m/a", 0, 0}, {"/m/b", 0, 0}};
    EXPECT_EQ(LoadAll(store_), expected);
    store_.close_store();
    upload_record_store reopened;
    ASSERT_TRUE(reopened.open_store(db()));
    EXPECT_EQ(LoadAll(reopened), expected);
    // Reads url and held directly, since StoredRow carries neither, to show that the replay
    // brought back every field.
    EXPECT_EQ(Query(db_path(), "SELECT file, url, held FROM upload_file ORDER BY position"),
              (std::vector<std::vector<std::string>>{
                  {"/m/old", "http://h/old", "0"}, {"/m/a", "", "1"}, {"/m/b", "", "0"}}));
}

TEST(RecordStoreDamage, UnusableDatabaseFilesLeaveTheStoreClosed) {
    qcp_test::TempDir dir("record-store-damage");
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"garbage",
         [](const std::filesystem::path& p) {
             std::ofstream(p, std::ios::binary) << std::string(8192, '\x5a');
         }},
        {"damaged header",
         [](const std::filesystem::path& p) {
             // The SQLite signature is these 15 characters and a zero byte, added separately
             // because a string built from a literal stops before it. The file thus passes the
             // first check and fails on the rest of its header.
             std::string bytes = "SQLite format 3";
             bytes.push_back('\0');
             bytes += std::string(4096, '\xff');
             std::ofstream(p, std::ios::binary) << bytes;
         }},
        {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / c.name;
        c.make(path);
        upload_record_store store;
        EXPECT_FALSE(store.open_store(QString::fromStdString(path.string())));
        EXPECT_FALSE(store.is_open());
        // After a failed open the write is refused, not kept for a retry, and loading gives no
        // rows.
        EXPECT_FALSE(store.add_file("/m/a"));
        EXPECT_TRUE(LoadAll(store).empty());
    }
}

}  // namespace
