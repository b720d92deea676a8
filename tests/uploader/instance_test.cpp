// One uploader per data folder, and the folder chosen with --data-dir: the real program started
// as a child, offscreen.
#include "single_instance.h"
#include "upload_record_store.h"
#include "uploader_test_support.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

namespace {

using namespace uploader_test;

QString UploaderBinary() {
    return QStringLiteral(QCP_BIN_DIR "/uploader");
}

// The program as a user starts it, offscreen, with a home of the test's own.
void StartUploader(QProcess& process, const std::filesystem::path& home, const QStringList& args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), Q(home));
    env.insert(QStringLiteral("XDG_DATA_HOME"), Q(home / "data"));
    process.setProcessEnvironment(env);
    process.start(UploaderBinary(), args);
}

TEST(SingleUploader, ASecondStartRaisesTheFirstAndEndsWithZero) {
    qcp_test::TempDir dir("uploader-instance");
    SingleInstance first(Q(dir.path()));
    ASSERT_TRUE(first.Claim());
    int raised = 0;
    QObject::connect(&first, &SingleInstance::raiseRequested, [&raised] { ++raised; });

    // Another spelling of the same folder is the same folder.
    QProcess second;
    StartUploader(second, dir.path(), {QStringLiteral("--data-dir"), Q(dir.path() / ".")});
    ASSERT_TRUE(second.waitForFinished(20000)) << "the second start did not end";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return raised == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data.db"));  // never opened by the second

    // A start on another folder is an uploader of its own.
    qcp_test::TempDir other("uploader-instance-other");
    SingleInstance elsewhere(Q(other.path()));
    EXPECT_TRUE(elsewhere.Claim());
}

TEST(SingleUploader, FilesGivenToASecondStartAreHandedToTheFirst) {
    qcp_test::TempDir dir("uploader-instance");
    SingleInstance first(Q(dir.path()));
    ASSERT_TRUE(first.Claim());
    QStringList handed;
    int raised = 0;
    QObject::connect(&first, &SingleInstance::pathsRequested,
                     [&handed](const QStringList& paths) { handed += paths; });
    QObject::connect(&first, &SingleInstance::raiseRequested, [&raised] { ++raised; });

    // As the desktop entry starts it: relative and odd names arrive whole and absolute.
    const auto media = dir.path() / "media";
    std::filesystem::create_directories(media);
    const auto odd = WriteFile(media / "line\nbreak 100%.mp4", 10);
    const auto plain = WriteFile(media / "宣传片.mp4", 10);
    QProcess second;
    second.setWorkingDirectory(Q(media));
    StartUploader(
        second, dir.path(),
        {QStringLiteral("--data-dir"), Q(dir.path()), Q(odd), QStringLiteral("宣传片.mp4")});
    ASSERT_TRUE(second.waitForFinished(20000)) << "the second start did not end";
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return raised == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(handed, (QStringList{Q(odd), Q(plain)}));
}

TEST(SingleUploader, AKilledOwnerLeavesNoLockBehind) {
    qcp_test::TempDir dir("uploader-instance");
    QProcess owner;
    StartUploader(owner, dir.path(), {QStringLiteral("--data-dir"), Q(dir.path())});
    ASSERT_TRUE(owner.waitForStarted(10000));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.path() / "data.db"); }));
    {
        SingleInstance later(Q(dir.path()));
        EXPECT_FALSE(later.Claim());
    }
    ::kill(static_cast<pid_t>(owner.processId()), SIGKILL);
    ASSERT_TRUE(owner.waitForFinished(10000));
    SingleInstance after(Q(dir.path()));
    EXPECT_TRUE(after.Claim());
}

TEST(SingleUploader, BringToFrontShowsAMinimisedWindow) {
    QWidget window;
    window.resize(200, 100);
    window.showMinimized();
    ASSERT_TRUE(WaitUntil([&] { return window.isMinimized(); }, std::chrono::seconds(5)));
    BringToFront(&window);
    EXPECT_TRUE(WaitUntil([&] { return !window.isMinimized() && window.isVisible(); },
                          std::chrono::seconds(5)));
}

TEST(DataFolder, DataDirChoosesWhereTheJobsLiveAndTheDefaultIsTheUsersDataFolder) {
    qcp_test::TempDir home("uploader-home");
    const auto media = home.path() / "media";
    std::filesystem::create_directories(media);
    const auto chosen = home.path() / "chosen";
    std::filesystem::create_directories(chosen);
    {
        upload_record_store store;
        ASSERT_TRUE(store.open_store(Q(chosen / "data.db")));
        ASSERT_TRUE(store.add_file(Q(WriteFile(media / "a.mp4", 10))));
        ASSERT_TRUE(store.add_file(Q(WriteFile(media / "b.mp4", 10))));
    }

    const struct {
        QStringList args;
        const char* jobs;
        std::filesystem::path db;
    } cases[] = {
        {{QStringLiteral("--data-dir"), Q(chosen)}, "jobs=2", chosen / "data.db"},
        {{}, "jobs=0", home.path() / "data" / "uploader" / "data.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db.string());
        QProcess uploader;
        StartUploader(uploader, home.path(), c.args + QStringList{"--quit-after-shown"});
        ASSERT_TRUE(uploader.waitForFinished(30000));
        EXPECT_EQ(uploader.exitCode(), 0) << uploader.readAllStandardError().toStdString();
        EXPECT_TRUE(uploader.readAllStandardOutput().contains(c.jobs));
        EXPECT_TRUE(std::filesystem::exists(c.db));
    }
    // Nothing lands in the working directory any more.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "data.db"));
}

}  // namespace
