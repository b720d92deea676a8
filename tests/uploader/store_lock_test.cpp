// Committed job-list changes survive whatever else the process does with data.db, a second
// SQLite client and a crash. The writer is a child process (this test program, started with
// --store-writer), so that it can be killed outright.
#include "upload_record_store.h"
#include "uploader_test_support.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QProcess>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

using namespace uploader_test;

constexpr int kRowsEachSide = 50;

QString BeforePath(int i) {
    return QStringLiteral("/before/clip-%1.mp4").arg(i);
}
QString AfterPath(int i) {
    return QStringLiteral("/after/clip-%1.mp4").arg(i);
}

TEST(StoreLocks, CommittedRowsSurviveForeignDescriptorsASecondClientAndAKill) {
    qcp_test::TempDir dir("store-lock");
    const QString db = Q(dir.path() / "data.db");

    QProcess writer;
    writer.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--store-writer"), db});
    ASSERT_TRUE(writer.waitForStarted(10000));
    ASSERT_EQ(ReadChildLine(writer), "ready") << writer.readAllStandardError().toStdString();

    // A second client opens the database, reads and closes it. Had the writer lost its locks,
    // this client would take itself for the last one: checkpoint and delete data.db-wal.
    sqlite3* second = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(QFile::encodeName(db).constData(), &second, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(second, "SELECT count(*) FROM upload_file", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), kRowsEachSide);
    sqlite3_finalize(count);
    sqlite3_close(second);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data.db-wal"));

    writer.write("go\n");
    ASSERT_EQ(ReadChildLine(writer), "written") << writer.readAllStandardError().toStdString();
    writer.kill();  // SIGKILL: no close, no checkpoint
    ASSERT_TRUE(writer.waitForFinished(10000));

    upload_record_store store;
    ASSERT_TRUE(store.open_store(db));
    std::vector<std::string> stored;
    store.load_all(
        [&stored](const QString& path, int, int) { stored.push_back(path.toStdString()); });
    std::vector<std::string> expected;
    for (int i = 0; i < kRowsEachSide; ++i) {
        expected.push_back(BeforePath(i).toStdString());
    }
    for (int i = 0; i < kRowsEachSide; ++i) {
        expected.push_back(AfterPath(i).toStdString());
    }
    ASSERT_EQ(stored.size(), expected.size());
    EXPECT_EQ(stored, expected);
}

}  // namespace

int RunStoreWriter(const QString& db) {
    upload_record_store store;
    if (!store.open_store(db)) {
        std::cerr << "cannot open " << db.toStdString() << '\n';
        return 1;
    }
    QStringList before;
    for (int i = 0; i < kRowsEachSide; ++i) {
        before.push_back(BeforePath(i));
    }
    store.add_files(before);

    // The rest of the process opens and closes the files, as a file dialog does when it shows
    // the folder: each close would drop every POSIX lock the process holds on that file.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const QByteArray name = QFile::encodeName(db + QString::fromLatin1(suffix));
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char byte;
            (void)::read(fd, &byte, 1);
            ::close(fd);
        }
    }
    QMimeDatabase().mimeTypeForFile(db);
    std::printf("ready\n");
    std::fflush(stdout);

    char line[16] = {};
    if (!std::fgets(line, sizeof line, stdin)) {
        return 1;
    }
    for (int i = 0; i < kRowsEachSide; ++i) {
        if (!store.add_file(AfterPath(i))) {
            std::cerr << "could not add " << AfterPath(i).toStdString() << '\n';
            return 1;
        }
    }
    std::printf("written\n");
    std::fflush(stdout);
    // Waits for the kill; a parent gone without one ends the wait with end of input.
    while (std::fgets(line, sizeof line, stdin)) {
    }
    return 0;
}
