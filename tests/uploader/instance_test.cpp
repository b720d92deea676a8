// One uploader per data folder, the folder chosen with --data-dir, and the hand-over socket: the
// real program started as a child, offscreen, and for other users this test program as a child
// that becomes another user.
#include "single_instance.h"
#include "upload_record_store.h"
#include "uploader_test_support.h"
#include "window_place.h"

#include <QLabel>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtEndian>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

namespace {

using namespace uploader_test;

// nobody: the other user of the tests that run as root.
constexpr uid_t kOtherUser = 65534;

QString UploaderBinary() {
    return QStringLiteral(QCP_BIN_DIR "/uploader");
}

// The program as a user starts it, offscreen, with a home of the test's own (and the runtime
// folder the test chose, which it inherits).
void StartUploader(QProcess& process, const std::filesystem::path& home, const QStringList& args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), Q(home));
    env.insert(QStringLiteral("XDG_DATA_HOME"), Q(home / "data"));
    process.setProcessEnvironment(env);
    process.start(UploaderBinary(), args);
}

// Waits for a child while this process serves its own events (an owner in this process must
// answer the child's hand-over).
bool Finished(QProcess& process, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitUntil([&] { return process.state() == QProcess::NotRunning; }, limit);
}

// Every test gets a runtime folder of its own, private as the system makes it (mkdtemp: 0700).
class InstanceTest : public ::testing::Test {
  protected:
    qcp_test::TempDir runtime_{"uploader-runtime"};
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", QFile::encodeName(Q(runtime_.path()))};
};

// An owner in this process that records what it is asked for.
struct RecordingOwner {
    explicit RecordingOwner(const QString& data_dir) : instance(data_dir), data_dir_(data_dir) {
        QObject::connect(&instance, &SingleInstance::pathsRequested,
                         [this](const QStringList& paths) { handed += paths; });
        QObject::connect(&instance, &SingleInstance::raiseRequested, [this] { ++raised; });
    }
    QString Socket() const {
        QString problem;
        return SingleInstance::SocketPath(data_dir(), &problem);
    }
    QString data_dir() const { return data_dir_; }

    SingleInstance instance;
    QString data_dir_;
    QStringList handed;
    int raised = 0;
};

TEST_F(InstanceTest, ASecondStartRaisesTheFirstAndEndsWithZero) {
    qcp_test::TempDir dir("uploader-instance");
    RecordingOwner first(Q(dir.path()));
    ASSERT_TRUE(first.instance.Claim());
    EXPECT_TRUE(first.instance.listening());
    EXPECT_TRUE(first.instance.problem().isEmpty()) << first.instance.problem().toStdString();

    // Another spelling of the same folder is the same folder.
    QProcess second;
    StartUploader(second, dir.path(), {QStringLiteral("--data-dir"), Q(dir.path() / ".")});
    ASSERT_TRUE(Finished(second)) << "the second start did not end";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return first.raised == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data.db"));  // never opened by the second

    // The socket is in the runtime folder, the lock beside data.db.
    QString problem;
    const QString socket = SingleInstance::SocketPath(Q(dir.path()), &problem);
    EXPECT_TRUE(socket.startsWith(Q(runtime_.path()) + u'/')) << socket.toStdString();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "uploader.lock"));

    // A start on another folder is an uploader of its own.
    qcp_test::TempDir other("uploader-instance-other");
    SingleInstance elsewhere(Q(other.path()));
    EXPECT_TRUE(elsewhere.Claim());
}

TEST_F(InstanceTest, FilesGivenToASecondStartAreHandedToTheFirstWhole) {
    qcp_test::TempDir dir("uploader-instance");
    RecordingOwner first(Q(dir.path()));
    ASSERT_TRUE(first.instance.Claim());

    // As the desktop entry starts it: relative and odd names arrive whole and absolute; a line
    // break in a name is one file, not two.
    const auto media = dir.path() / "media";
    std::filesystem::create_directories(media);
    const auto odd = WriteFile(media / "line\nbreak 100%.mp4", 10);
    const auto plain = WriteFile(media / "宣传片.mp4", 10);
    QProcess second;
    second.setWorkingDirectory(Q(media));
    StartUploader(
        second, dir.path(),
        {QStringLiteral("--data-dir"), Q(dir.path()), Q(odd), QStringLiteral("宣传片.mp4")});
    ASSERT_TRUE(Finished(second)) << "the second start did not end";
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return first.raised == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(first.handed, (QStringList{Q(odd), Q(plain)}));
}

TEST_F(InstanceTest, AnyByteAPathMayHoldCrossesTheSocket) {
    qcp_test::TempDir dir("uploader-instance");
    RecordingOwner first(Q(dir.path()));
    ASSERT_TRUE(first.instance.Claim());
    const QStringList paths = {
        QStringLiteral("/m/two\nlines.mp4"),
        QStringLiteral("/m/crlf\r\n.mp4"),
        QStringLiteral("/m/\n"),
        QStringLiteral("/m/100% %0A%25.mp4"),
        QStringLiteral("/m/back\\slash\t tab .mp4"),
        QStringLiteral("/m/ leading and trailing "),
        QString::fromUtf8("/m/\x01\x02\x1f\x7f control.mp4"),
        QStringLiteral("/m/视频 一.mp4"),
        QStringLiteral("/") + QString(4000, u'x'),
    };
    auto handing = HandOverInThread(first.Socket(), paths);
    ASSERT_TRUE(WaitUntil([&] { return Ready(handing); }));
    const HandOverResult result = handing.get();
    EXPECT_TRUE(result.handed) << result.problem.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return first.raised == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(first.handed, paths);

    // No paths: only the raise.
    auto raising = HandOverInThread(first.Socket(), {});
    ASSERT_TRUE(WaitUntil([&] { return Ready(raising); }));
    EXPECT_TRUE(raising.get().handed);
    EXPECT_TRUE(WaitUntil([&] { return first.raised == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(first.handed.size(), paths.size());
}

// Sends raw bytes to the socket from a thread, as a broken or hostile start would, and tells
// whether the owner answered.
std::future<bool> SendRaw(const QString& socket_path, QByteArray bytes) {
    return std::async(std::launch::async, [socket_path, bytes = std::move(bytes)] {
        QLocalSocket socket;
        socket.connectToServer(socket_path);
        if (!socket.waitForConnected(5000)) {
            return false;
        }
        socket.write(bytes);
        QElapsedTimer limit;
        limit.start();
        while (socket.bytesToWrite() > 0 && limit.elapsed() < 20000 &&
               socket.state() == QLocalSocket::ConnectedState) {
            socket.waitForBytesWritten(200);
        }
        // A request cut short: the start goes away without its end.
        if (!bytes.endsWith(QByteArray(4, '\0'))) {
            socket.disconnectFromServer();
            return false;
        }
        while (socket.bytesAvailable() < 1 && limit.elapsed() < 20000 &&
               socket.state() == QLocalSocket::ConnectedState) {
            socket.waitForReadyRead(200);
        }
        return socket.bytesAvailable() > 0;
    });
}

QByteArray Frame(const QByteArray& payload, quint32 length) {
    char prefix[4];
    qToBigEndian<quint32>(length, prefix);
    return QByteArray(prefix, 4) + payload;
}

TEST_F(InstanceTest, OversizedMalformedOrCutRequestsAreRefusedWhole) {
    qcp_test::TempDir dir("uploader-instance");
    RecordingOwner first(Q(dir.path()));
    ASSERT_TRUE(first.instance.Claim());

    const QByteArray path = "/m/a.mp4";
    const QByteArray end(4, '\0');
    QByteArray oversized;
    const QByteArray long_path = "/" + QByteArray(4000, 'p');
    while (oversized.size() <= SingleInstance::kMaxRequestBytes) {
        oversized += Frame(long_path, quint32(long_path.size()));
    }
    oversized += end;
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"over the request limit", Frame(path, quint32(path.size())) + oversized},
        {"a frame longer than any path",
         Frame(path, quint32(path.size())) +
             Frame(QByteArray(SingleInstance::kMaxPathBytes + 1, 'x'),
                   SingleInstance::kMaxPathBytes + 1) +
             end},
        {"cut short inside a frame", Frame(path, quint32(path.size())) + Frame("/m/b", 100)},
        {"without its end", Frame(path, quint32(path.size()))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sending = SendRaw(first.Socket(), c.bytes);
        ASSERT_TRUE(WaitUntil([&] { return Ready(sending); }, std::chrono::seconds(60)));
        EXPECT_FALSE(sending.get()) << "the owner answered";
        QTest::qWait(100);
        EXPECT_TRUE(first.handed.isEmpty());
        EXPECT_EQ(first.raised, 0);
    }

    // The owner still serves a proper request.
    auto handing = HandOverInThread(first.Socket(), {QString::fromLatin1(path)});
    ASSERT_TRUE(WaitUntil([&] { return Ready(handing); }));
    EXPECT_TRUE(handing.get().handed);
    EXPECT_TRUE(WaitUntil([&] { return first.raised == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(first.handed, QStringList{QString::fromLatin1(path)});

    // A start refuses to send more than the owner would take, and says so.
    QStringList too_many;
    for (int i = 0; i < 9000; ++i) {
        too_many.push_back(QString::fromLatin1(long_path) + QString::number(i));
    }
    QString problem;
    EXPECT_FALSE(SingleInstance::HandOver(first.Socket(), too_many, 1000, &problem));
    EXPECT_TRUE(problem.contains(QStringLiteral("cannot be handed over"))) << problem.toStdString();
}

TEST_F(InstanceTest, AKilledOwnerLeavesNoLockBehind) {
    qcp_test::TempDir dir("uploader-instance");
    QProcess owner;
    StartUploader(owner, dir.path(), {QStringLiteral("--data-dir"), Q(dir.path())});
    ASSERT_TRUE(owner.waitForStarted(10000));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.path() / "data.db"); }));
    {
        SingleInstance later(Q(dir.path()));
        EXPECT_FALSE(later.Claim());
        EXPECT_TRUE(later.problem().isEmpty()) << later.problem().toStdString();
    }
    ::kill(static_cast<pid_t>(owner.processId()), SIGKILL);
    ASSERT_TRUE(owner.waitForFinished(10000));
    SingleInstance after(Q(dir.path()));
    EXPECT_TRUE(after.Claim());
    EXPECT_TRUE(after.listening());
}

// Without a private $XDG_RUNTIME_DIR the socket goes into a folder of ours under the temporary
// folder, which must be this user's, mode 0700 and not a symbolic link: another user who made
// that name first must not receive what a later start hands over.
TEST_F(InstanceTest, TheSocketFolderMustBeOursAndPrivate) {
    qcp_test::TempDir temp("uploader-temp");
    ScopedEnv temp_env("TMPDIR", QFile::encodeName(Q(temp.path())));
    const std::filesystem::path ours =
        temp.path() / ("quilloncloud-uploader-" + std::to_string(::geteuid()));
    qcp_test::TempDir dir("uploader-instance");
    const auto file = WriteFile(dir.path() / "clip.mp4", 10);

    // A runtime folder others may enter is not used; a missing one is not either.
    std::filesystem::permissions(runtime_.path(), std::filesystem::perms(0755));
    {
        QString problem;
        const QString socket = SingleInstance::SocketPath(Q(dir.path()), &problem);
        EXPECT_TRUE(socket.startsWith(Q(ours) + u'/')) << socket.toStdString();
        EXPECT_EQ(std::filesystem::status(ours).permissions(), std::filesystem::perms(0700));
        std::filesystem::remove(ours);
    }
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);

    struct Case {
        const char* name;
        std::function<void()> make;
        const char* says;
        bool as_root;
    };
    const auto elsewhere = temp.path() / "elsewhere";
    const Case cases[] = {
        {"a symbolic link to a private folder",
         [&] {
             std::filesystem::create_directory(elsewhere);
             std::filesystem::permissions(elsewhere, std::filesystem::perms(0700));
             std::filesystem::create_directory_symlink(elsewhere, ours);
         },
         "symbolic link", false},
        {"a folder others may enter",
         [&] {
             std::filesystem::create_directory(ours);
             std::filesystem::permissions(ours, std::filesystem::perms(0755));
         },
         "mode 0755", false},
        {"a file", [&] { WriteFile(ours, 1); }, "not a folder", false},
        {"another user's folder",
         [&] {
             std::filesystem::create_directory(ours);
             std::filesystem::permissions(ours, std::filesystem::perms(0700));
             ASSERT_EQ(::chown(ours.c_str(), kOtherUser, kOtherUser), 0);
         },
         "belongs to user 65534", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_root && ::geteuid() != 0) {
            std::printf("[ SKIPPED  ] %s: only root can make another user's folder\n", c.name);
            continue;
        }
        std::filesystem::remove_all(ours);
        std::filesystem::remove_all(elsewhere);
        c.make();

        QString problem;
        EXPECT_TRUE(SingleInstance::SocketPath(Q(dir.path()), &problem).isEmpty());
        EXPECT_TRUE(problem.contains(QString::fromUtf8(c.says))) << problem.toStdString();

        // The owner opens its window without listening, and says so there.
        SingleInstance owner(Q(dir.path()));
        ASSERT_TRUE(owner.Claim());
        EXPECT_FALSE(owner.listening());
        EXPECT_TRUE(owner.problem().contains(QString::fromUtf8(c.says)));
        UploaderOptions options;
        options.db_path = Q(dir.path() / "data.db");
        options.manage_engine = false;
        CUploaderDialog window(options);
        ConnectHandOver(owner, window);
        EXPECT_FALSE(window.notice_label()->isHidden());
        EXPECT_TRUE(window.notice_label()->text().contains(QStringLiteral("无法接收")));

        // A later start hands nothing over and says why, with a status that is not success.
        QProcess later;
        StartUploader(later, dir.path(), {QStringLiteral("--data-dir"), Q(dir.path()), Q(file)});
        ASSERT_TRUE(Finished(later));
        EXPECT_EQ(later.exitCode(), 1);
        const QString said = QString::fromLocal8Bit(later.readAllStandardError());
        EXPECT_TRUE(said.contains(QStringLiteral("hand-over unavailable"))) << said.toStdString();
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.says))) << said.toStdString();
        // The folder was left as it was found: never taken over, never removed.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(ours)));
    }
}

// A test that needs another user: root only.
#define REQUIRE_ROOT()                                                                    \
    if (::geteuid() != 0) {                                                               \
        GTEST_SKIP() << "needs root: another user (65534) must listen or connect on the " \
                        "hand-over socket";                                               \
    }

TEST_F(InstanceTest, ANameHeldByAnotherUserIsDetectedAndNeverSentTo) {
    REQUIRE_ROOT();
    qcp_test::TempDir dir("uploader-instance");
    const auto file = WriteFile(dir.path() / "private name.mp4", 10);
    QString problem;
    const QString socket = SingleInstance::SocketPath(Q(dir.path()), &problem);
    ASSERT_FALSE(socket.isEmpty()) << problem.toStdString();

    // The socket file is root's, in root's private runtime folder: only the credentials of
    // the process listening on it tell that it is not ours.
    QProcess foreign;
    foreign.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--foreign-listener"), socket, QString::number(kOtherUser)});
    ASSERT_TRUE(foreign.waitForStarted(10000));
    ASSERT_EQ(ReadChildLine(foreign), "listening") << foreign.readAllStandardError().toStdString();

    SingleInstance owner(Q(dir.path()));
    ASSERT_TRUE(owner.Claim());
    EXPECT_FALSE(owner.listening());
    EXPECT_TRUE(owner.problem().contains(QStringLiteral("held by user 65534")))
        << owner.problem().toStdString();

    QProcess later;
    StartUploader(later, dir.path(), {QStringLiteral("--data-dir"), Q(dir.path()), Q(file)});
    ASSERT_TRUE(Finished(later));
    EXPECT_EQ(later.exitCode(), 1);
    const QString said = QString::fromLocal8Bit(later.readAllStandardError());
    EXPECT_TRUE(said.contains(QStringLiteral("held by user 65534"))) << said.toStdString();

    foreign.write("stop\n");
    ASSERT_TRUE(foreign.waitForFinished(10000));
    // Both looked (the owner's check, the later start's connection), neither sent a byte.
    const QList<QByteArray> lines = foreign.readAllStandardOutput().trimmed().split('\n');
    EXPECT_EQ(lines, (QList<QByteArray>{"received 0", "received 0"}));
}

TEST_F(InstanceTest, AConnectionFromAnotherUserIsNeverRead) {
    REQUIRE_ROOT();
    qcp_test::TempDir dir("uploader-instance");
    RecordingOwner first(Q(dir.path()));
    ASSERT_TRUE(first.instance.Claim());
    ASSERT_TRUE(first.instance.listening());
    // Let the other user reach the socket at all, which the folder's mode would prevent.
    const QString socket = first.Socket();
    ASSERT_EQ(::chmod(QFile::encodeName(Q(runtime_.path())).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(socket).constData(), 0777), 0);

    QProcess foreign;
    foreign.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--foreign-sender"), socket, QString::number(kOtherUser),
                   QStringLiteral("/etc/passwd")});
    ASSERT_TRUE(foreign.waitForStarted(10000));
    ASSERT_TRUE(Finished(foreign));
    EXPECT_TRUE(foreign.readAllStandardOutput().trimmed().endsWith("no answer"));
    QTest::qWait(200);
    EXPECT_TRUE(first.handed.isEmpty());
    EXPECT_EQ(first.raised, 0);

    // This user's own start is still served.
    auto handing = HandOverInThread(socket, {QStringLiteral("/m/a.mp4")});
    ASSERT_TRUE(WaitUntil([&] { return Ready(handing); }));
    EXPECT_TRUE(handing.get().handed);
    EXPECT_TRUE(WaitUntil([&] { return first.raised == 1; }, std::chrono::seconds(10)));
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

TEST_F(InstanceTest, DataDirChoosesWhereTheJobsLiveAndTheDefaultIsTheUsersDataFolder) {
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
