// The measurement options of the real program, started as a child offscreen: --quit-after-run
// uploads its job list to a real vod-service on loopback and quits with one outcome line;
// --quit-after-shown and --add-folder report and quit; --help lists none of them.
#include "uploader_test_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

namespace {

using namespace uploader_test;
using qcp_test::VodServiceProcess;

// The limit applies to each child process on its own. It only bounds a hang, and a normal run ends
// as soon as the program quits.
constexpr int kProcessLimitMs = 60000;

class MeasuredRun : public ::testing::Test {
  protected:
    enum class Keys { kRight, kNone, kWrongSecret };

    // The program on `files`, reading its settings from an ini file that names the service, and
    // its keys from the environment.
    void Run(const QStringList& files, Keys keys = Keys::kRight) {
        const auto ini = dir_.path() / "measured.ini";
        // The stream is a temporary, destroyed at the end of this statement, so the settings are
        // flushed and closed before the child starts. With no retries, a refused upload fails at
        // once.
        std::ofstream(ini) << "upload_request_url = " << service_.upload_url()
                           << "\nconnections_per_task = 3\nretry_count = 0\n";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), Q(dir_.path()));
        // Keys exported in the shell that runs the tests would be inherited by the child. They are
        // removed first, so kNone really means that there are none.
        env.remove(QStringLiteral("UPLOADER_ACCESS_KEY"));
        env.remove(QStringLiteral("UPLOADER_SECRET_KEY"));
        if (keys != Keys::kNone) {
            env.insert(QStringLiteral("UPLOADER_ACCESS_KEY"), VodServiceProcess::kAccessKey);
            env.insert(QStringLiteral("UPLOADER_SECRET_KEY"),
                       keys == Keys::kRight ? QString::fromLatin1(VodServiceProcess::kSecretKey)
                                            : QStringLiteral("not-the-secret"));
        }
        process_.setProcessEnvironment(env);
        process_.start(
            QStringLiteral(QCP_BIN_DIR "/uploader"),
            QStringList{QStringLiteral("--data-dir"), Q(dir_.path() / "data"),
                        QStringLiteral("--settings"), Q(ini), QStringLiteral("--quit-after-run")} +
                files);
        // A timeout leaves only Run, not the calling test. The captured output is then still
        // empty, so the caller's own check for an outcome line or an error text fails as well.
        ASSERT_TRUE(process_.waitForFinished(kProcessLimitMs)) << "the run did not end";
        out_ = QString::fromUtf8(process_.readAllStandardOutput());
        err_ = QString::fromUtf8(process_.readAllStandardError());
    }

    // Members are destroyed in reverse order: the process goes first, then the service, and the
    // directory holding their files last. Keep the directory declared ahead of both.
    qcp_test::TempDir dir_{"uploader-measured-run"};
    VodServiceProcess service_;
    QProcess process_;
    QString out_;
    QString err_;
};

TEST_F(MeasuredRun, UploadsItsJobListAndQuitsWithTheOutcome) {
    // The two sizes differ widely: 3 MiB plus 5 bytes, which is no round multiple, and 1000 bytes,
    // so one run covers a large and a small upload.
    const auto first = WriteFile(dir_.path() / "first.mp4", 3 * 1024 * 1024 + 5);
    const auto second = WriteFile(dir_.path() / "second.mp4", 1000);
    Run({Q(first), Q(second)});
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process_.exitCode(), 0) << err_.toStdString();
    // The pattern is anchored at both ends, so any further output on stdout fails the match. Only
    // the duration is left open.
    const QRegularExpression line(
        QStringLiteral("^run_ms=\\d+ outcome=succeeded jobs=2 succeeded=2 failed=0\\n$"));
    EXPECT_TRUE(line.match(out_).hasMatch()) << out_.toStdString();
    EXPECT_FALSE(out_.contains(QStringLiteral("secret"))) << out_.toStdString();
}

TEST_F(MeasuredRun, WithoutKeysItRefusesToStart) {
    const auto file = WriteFile(dir_.path() / "clip.mp4", 2000);
    Run({Q(file)}, Keys::kNone);
    // Status 2 separates a run that never began from one whose jobs failed, which ends with 1.
    // Standard output stays empty because there is no outcome to report.
    EXPECT_EQ(process_.exitCode(), 2);
    EXPECT_TRUE(err_.contains(QStringLiteral("UPLOADER_ACCESS_KEY"))) << err_.toStdString();
    EXPECT_TRUE(out_.isEmpty()) << out_.toStdString();
}

TEST_F(MeasuredRun, RefusedJobsGiveTheFailedOutcomeAndStatusOne) {
    const auto file = WriteFile(dir_.path() / "clip.mp4", 2000);
    // A wrong secret still counts as a key for the start-up check, so the program runs, and the
    // job fails only when the service refuses it.
    Run({Q(file)}, Keys::kWrongSecret);
    EXPECT_EQ(process_.exitCode(), 1) << err_.toStdString();
    const QRegularExpression line(
        QStringLiteral("^run_ms=\\d+ outcome=failed jobs=1 succeeded=0 failed=1\\n$"));
    EXPECT_TRUE(line.match(out_).hasMatch()) << out_.toStdString();
}

// The options are for bench.sh, scripts/screenshot.sh and tests: --help keeps them to itself,
// and the program still takes them.
TEST(MeasurementOptions, HelpListsNoneAndShownAndAddFolderStillReport) {
    QProcess help;
    help.start(QStringLiteral(QCP_BIN_DIR "/uploader"), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(kProcessLimitMs));
    const QString listed = QString::fromUtf8(help.readAllStandardOutput());
    // An option that must be listed is checked first. Otherwise empty help output would satisfy
    // the absence checks below.
    EXPECT_TRUE(listed.contains(QStringLiteral("--data-dir"))) << listed.toStdString();
    for (const char* hidden : {"--quit-after-shown", "--add-folder", "--quit-after-run",
                               "--print-recorded", "--screenshot"}) {
        EXPECT_FALSE(listed.contains(QLatin1String(hidden))) << hidden;
    }

    qcp_test::TempDir dir{"uploader-measured-shown"};
    const auto folder = dir.path() / "clips";
    std::filesystem::create_directories(folder);
    WriteFile(folder / "a.mp4", 1000);
    WriteFile(folder / "b.mp4", 2000);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), Q(dir.path()));
    QProcess shown;
    shown.setProcessEnvironment(env);
    // No settings file or service is involved here: the folder is only added to the list, and
    // nothing has to be uploaded before the program quits.
    shown.start(QStringLiteral(QCP_BIN_DIR "/uploader"),
                {QStringLiteral("--data-dir"), Q(dir.path() / "data"),
                 QStringLiteral("--quit-after-shown"), QStringLiteral("--add-folder"), Q(folder)});
    ASSERT_TRUE(shown.waitForFinished(kProcessLimitMs)) << "the program did not quit";
    EXPECT_EQ(shown.exitCode(), 0) << shown.readAllStandardError().toStdString();
    const QString out = QString::fromUtf8(shown.readAllStandardOutput());
    // The order of the lines matters: the window is reported while the list is still empty, and
    // the folder's two files are counted only in the second line.
    const QRegularExpression lines(
        QStringLiteral("^shown_ms=\\d+ jobs=0\\nadd_folder_ms=\\d+ jobs=2\\n$"));
    EXPECT_TRUE(lines.match(out).hasMatch()) << out.toStdString();
}

}  // namespace
