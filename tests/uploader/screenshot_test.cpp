// The whole window as painted, with jobs in every state. With UPLOADER_SCREENSHOT_DIR set, the
// picture is also saved there as uploader-states.png (scripts/screenshot.sh uses this).
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QDir>
#include <QImage>
#include <QLabel>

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
        int state;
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
        window.model()->SetProgress(row, job.progress);
        if (job.state == JOB_UPLOADING) {
            window.model()->SetSpeedText(row,
                                         QStringLiteral("%1 KB").arg(1843.27 + row, 0, 'f', 2));
        }
        ++row;
    }
    window.list()->selectRow(4);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QImage picture = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(picture.size(), QSize(722, 643));
    EXPECT_EQ(picture.pixelColor(400, 10), QColor(44, 49, 52));
    EXPECT_EQ(picture.pixelColor(400, 35), QColor(41, 44, 45));
    EXPECT_EQ(picture.pixelColor(400, 60), QColor(27, 30, 32));
    EXPECT_EQ(picture.pixelColor(700, 620), QColor(27, 30, 32));
    EXPECT_EQ(window.total_label()->text(), "8个上传任务");
    EXPECT_EQ(window.succeeded_label()->text(), "2个上传成功");
    EXPECT_EQ(window.failed_label()->text(), "2个上传失败");

    const QByteArray out_dir = qgetenv("UPLOADER_SCREENSHOT_DIR");
    if (!out_dir.isEmpty()) {
        const QString path = QDir(QString::fromLocal8Bit(out_dir)).filePath("uploader-states.png");
        EXPECT_TRUE(picture.save(path, "PNG")) << path.toStdString();
    }
}

}  // namespace
