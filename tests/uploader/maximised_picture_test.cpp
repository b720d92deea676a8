// The maximised window on whatever screen the tests run (Xvfb at 1920x1080 with a window manager
// for scripts/screenshot.sh, at QT_SCALE_FACTOR=2 too), a file uploading to a real vod-service
// and jobs in other states, with the find bar's text and a view by state in use, in the light and
// the dark palette, its menu open. With UPLOADER_SCREENSHOT_DIR the screen is saved each time.
#include "desktop_color_scheme.h"
#include "find_bar.h"
#include "job_filter_model.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>

namespace {

using namespace uploader_test;

class MaximisedPicture : public ServiceWindowFixture {
  protected:
    void TearDown() override {
        QApplication::setPalette(DesktopColorScheme::LightPalette());
        ServiceWindowFixture::TearDown();
    }

    static void Save(CUploaderDialog& window, const QString& name) {
        QTest::qWait(200);  // the window manager's part and the last paint
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
        SavePicture(window.screen()->grabWindow(0).toImage(),
                    QStringLiteral("maximised-%1-%2x.png").arg(name, scale));
    }
};

TEST_F(MaximisedPicture, TheFilterAndAViewByStateWhileAFileUploads) {
    // 64 KiB a second keeps the big file uploading while the pictures are taken.
    auto window = WindowOnService({"--rate-limit", "65536"});
    const struct {
        const char* name;
        size_t size;
        JobState state;
        int error;
    } jobs[] = {
        {"宣传片 2026.mp4", 8 << 20, JOB_WAITING, 0},
        {"trailer.mp4", 3145728, JOB_SUCCEEDED, 0},
        {"rejected.mp4", 1000, JOB_FAILED, 132},
        {"interview-raw.mov", 15728640, JOB_WAITING, 0},
        {"behind the scenes.mp4", 98304, JOB_WAITING, 0},
        {"product demo.mp4", 5242880, JOB_SUCCEEDED, 0},
        {"missing-codec.mp4", 1048576, JOB_FAILED, -1009},
    };
    for (const auto& job : jobs) {
        ASSERT_TRUE(window->AddJob(Q(Media(job.name, job.size))));
    }
    for (int row = 0; row < int(std::size(jobs)); ++row) {
        if (jobs[row].state != JOB_WAITING) {
            window->model()->SetState(row, jobs[row].state, jobs[row].error);
        }
    }
    // One held, the waiting one after it stays for the run's next.
    window->list()->selectRow(3);
    window->HoldSelected(true);
    window->list()->clearSelection();

    window->showMaximized();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(WaitUntil([&] { return window->isMaximized(); }, std::chrono::seconds(5)));
    window->ToggleRun();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const UploadJob* job = window->model()->job(0);
            return job && job->state == JOB_UPLOADING && job->progress > 0;
        },
        std::chrono::seconds(30)));

    window->OpenFind();
    QTest::keyClicks(window->find_bar()->field(), "mp4");
    EXPECT_EQ(window->shown()->ShownJobRows().size(), 6u);
    window->list()->selectRow(1);

    for (const bool dark : {false, true}) {
        const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
        QApplication::setPalette(dark ? DesktopColorScheme::DarkPalette()
                                      : DesktopColorScheme::LightPalette());
        window->find_bar()->views()->setCurrentIndex(0);
        Save(*window, QStringLiteral("filter-") + look);

        // The failed ones of those, and the list's menu over them.
        window->find_bar()->views()->setCurrentIndex(int(UploadListModel::View::kFailed));
        EXPECT_EQ(window->shown()->ShownJobRows().size(), 2u);
        window->list()->selectRow(0);
        const std::unique_ptr<QMenu> menu = window->CreateContextMenu();
        menu->popup(window->list()->viewport()->mapToGlobal(QPoint(300, 30)));
        Save(*window, QStringLiteral("failed-view-") + look);
        menu->close();
    }
    window->StopAllJobs();
}

}  // namespace
