// The whole window as painted, with jobs in every state (one held, one moved to the top), and what
// a user meets beside it: Qt's file dialog and message box, and a failed job's tip on hover. With
// UPLOADER_SCREENSHOT_DIR set, the pictures are also saved there (scripts/screenshot.sh uses this).
#include "job_format.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QToolTip>

namespace {

using namespace uploader_test;

TEST(WindowPicture, PaintsBandsListAndCountersWithJobsInEveryState) {
    qcp_test::TempDir work("uploader-picture");
    std::filesystem::create_directories(work.path() / "media");
    UploaderOptions options;
    options.db_path = Q(work.path() / "data.db");
    options.manage_engine = false;
    CUploaderDialog window(options);

    const struct {
        const char* name;
        size_t size;
        JobState state;
        int error;
        int progress;
    } jobs[] = {
        {"宣传片 2026.mp4", 734003, JOB_UPLOADING, 0, 37},
        {"interview-raw.mov", 15728640, JOB_STOPPED, 0, 0},
        {"trailer.mp4", 3145728, JOB_SUCCEEDED, 0, 0},
        {"missing-codec.mkv", 1048576, JOB_FAILED, -1009, 0},
        {"behind the scenes.mp4", 98304, JOB_WAITING, 0, 0},
        {"product demo.mp4", 5242880, JOB_SUCCEEDED, 0, 0},
        {"rejected.mp4", 1000, JOB_FAILED, 132, 0},
        {"teaser.webm", 2300000, JOB_UPLOADING, 0, 100},
    };
    int row = 0;
    for (const auto& job : jobs) {
        window.AddJobRow(Q(WriteFile(work.path() / "media" / job.name, job.size)), job.state,
                         job.error);
        if (job.state == JOB_UPLOADING) {
            // Its percentage sent in the last second.
            const int64_t now = MonotonicMilliseconds();
            window.model()->JobStarted(row, 0, now - 2000);
            window.model()->JobProgressed(row, 0, job.size, now - 1000);
            window.model()->JobProgressed(row, (job.size * job.progress + 99) / 100, job.size, now);
        }
        ++row;
    }
    // A held job, and the last one moved to the top of the list.
    window.list()->selectRow(1);
    window.HoldSelected(true);
    window.list()->selectRow(7);
    window.MoveSelected(UploadListModel::Move::kToTop);
    ASSERT_EQ(window.model()->job(0)->path, Q(work.path() / "media" / "teaser.webm"));
    ASSERT_TRUE(window.model()->job(2)->held);
    window.list()->selectRow(5);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QImage picture = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The pixels are counted at 1x; at another scale (scripts/screenshot.sh with
    // QT_SCALE_FACTOR) the window fits its screen, and the picture is its size at that scale.
    if (picture.devicePixelRatio() == 1.0) {
        ASSERT_EQ(picture.size(), QSize(722, 643));
        EXPECT_EQ(picture.pixelColor(400, 10), QColor(44, 49, 52));
        EXPECT_EQ(picture.pixelColor(400, 35), QColor(41, 44, 45));
        EXPECT_EQ(picture.pixelColor(400, 60), QColor(27, 30, 32));
        EXPECT_EQ(picture.pixelColor(700, 620), QColor(27, 30, 32));
    } else {
        EXPECT_EQ(picture.size(), window.size() * picture.devicePixelRatio());
    }
    EXPECT_EQ(window.total_label()->text(), "8个上传任务");
    EXPECT_EQ(window.succeeded_label()->text(), "2个上传成功");
    EXPECT_EQ(window.failed_label()->text(), "2个上传失败");

    SavePicture(picture, QStringLiteral("uploader-states.png"));
}

TEST(WindowPicture, FileDialogAndMessageBoxOverTheWindow) {
    qcp_test::TempDir work("uploader-picture");
    CUploaderDialog window(UploaderOptions{Q(work.path() / "data.db"), false});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.choose_files = [&window, &work] {
        return QFileDialog::getOpenFileNames(&window, QString(), Q(work.path()), QString(), nullptr,
                                             QFileDialog::DontUseNativeDialog);
    };
    bool shown = false;
    WhenModalOpens([&shown](QWidget* dialog) {
        shown = QTest::qWaitForWindowExposed(dialog);
        SavePicture(dialog->grab().toImage(), QStringLiteral("file-dialog.png"));
        static_cast<QDialog*>(dialog)->reject();
    });
    window.RunCommand(CUploaderDialog::kCmdAddFile);
    EXPECT_TRUE(shown);

    window.AddJobRow(Q(WriteFile(work.path() / "clip.mp4", 10)), JOB_WAITING, 0);
    window.list()->selectRow(0);
    shown = false;
    WhenModalOpens([&shown](QWidget* box) {
        shown = QTest::qWaitForWindowExposed(box);
        SavePicture(box->grab().toImage(), QStringLiteral("message-box.png"));
        static_cast<QDialog*>(box)->reject();
    });
    window.DeleteSelected();
    EXPECT_TRUE(shown);
}

TEST(WindowPicture, FailedJobsTipOnHoverWithoutAClick) {
    qcp_test::TempDir work("uploader-picture");
    CUploaderDialog window(UploaderOptions{Q(work.path() / "data.db"), false});
    window.AddJobRow(Q(WriteFile(work.path() / "missing-codec.mkv", 1048576)), JOB_FAILED, -1009);
    window.AddJobRow(Q(WriteFile(work.path() / "trailer.mp4", 3145728)), JOB_SUCCEEDED, 0);
    window.move(0, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWidget* viewport = window.list()->viewport();
    const QPoint at = window.list()
                          ->visualRect(window.model()->index(0, UploadListModel::kProgressColumn))
                          .center();
    QTest::mouseMove(viewport, at - QPoint(5, 0));
    QTest::mouseMove(viewport, at);
    ASSERT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }, 10000));
    QTest::qWait(300);  // the tip's fade-in
    // The tip is a window of its own: the picture is the screen around both.
    const QRect area =
        window.frameGeometry().united(QRect(viewport->mapToGlobal(at), QSize(400, 80)));
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(
        0, area.x(), area.y(), area.width(), area.height());
    ASSERT_FALSE(screen.isNull());
    SavePicture(screen.toImage(), QStringLiteral("failed-tip.png"));
    QToolTip::hideText();
}

}  // namespace
