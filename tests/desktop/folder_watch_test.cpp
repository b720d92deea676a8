// Watched folders (自动上传目录) with real files: a file written slowly joins the list only once it
// has settled, and once; a file already listed is not added again; a folder that goes away is
// said and watched again when it returns; a new file can start the run by itself.
#include "folder_watch.h"
#include "../uploader/uploader_test_support.h"
#include "desktop_preferences.h"

#include <QLabel>

#include <fstream>

namespace {

using namespace uploader_test;

constexpr auto kLimit = std::chrono::seconds(30);
// Must stay well above the 100 ms between two pieces in WriteSlowly, or a file still being written
// would count as settled between them. The waits of 3 * kSettleMs last 1200 ms.
constexpr int kSettleMs = 400;

class FolderWatchTest : public ServiceWindowFixture {
  protected:
    std::filesystem::path Watched() {
        const auto folder = dir() / "exports";
        std::filesystem::create_directories(folder);
        return folder;
    }
    // The short times are set before the folder is handed over, so the watch begins with them. The
    // preferences start from the window's own, which leaves its other settings as they were.
    void WatchIn(CUploaderDialog& window, const std::filesystem::path& folder, bool start) {
        window.folder_watch()->SetSettleMs(kSettleMs);
        window.folder_watch()->SetPollMs(50);
        DesktopPreferences preferences = window.preferences();
        preferences.watch_folders = {Q(folder)};
        preferences.watch_start = start;
        window.ApplyPreferences(preferences);
    }
    // Appends `chunks` pieces of 64 KiB, one every 100 ms, while the window goes on.
    static void WriteSlowly(const std::filesystem::path& path, int chunks,
                            const std::function<void()>& between = {}) {
        const std::string piece(64 * 1024, 'v');
        for (int i = 0; i < chunks; ++i) {
            // The stream is a temporary: it is flushed and closed at the end of this statement, so
            // `between` runs with the whole piece on disk and the file closed.
            std::ofstream(path, std::ios::binary | std::ios::app) << piece;
            if (between) {
                between();
            }
            // Unlike a plain sleep, this handles events, so the window's timers run between the
            // pieces.
            QTest::qWait(100);
        }
    }
    // Compares the path as an exact string; a row without a job is passed over.
    static bool Listed(CUploaderDialog& window, const QString& path) {
        for (int row = 0; row < window.model()->rowCount(); ++row) {
            if (const UploadJob* job = window.model()->job(row); job && job->path == path) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(FolderWatchTest, AFileWrittenSlowlyIsAddedOnceItHasSettledAndOnlyOnce) {
    const auto folder = Watched();
    WriteFile(folder / "before.mp4", 1000);  // there before the watch: left alone
    auto window = WindowOnService();
    WatchIn(*window, folder, /*start=*/false);

    const auto clip = folder / "export.mp4";
    // Eight pieces take about 800 ms, twice the settle time: a watch that counted from the first
    // sight of the file, not from its last change, would list it too early and fail here.
    WriteSlowly(clip, 8, [&] { EXPECT_EQ(window->model()->total_jobs(), 0) << "still written"; });
    ASSERT_TRUE(WaitUntil([&] { return window->model()->total_jobs() == 1; }, kLimit));
    EXPECT_TRUE(Listed(*window, Q(clip)));
    // 8 * 65536 = 524288 bytes: the job was made from the finished file, not from a part of it.
    EXPECT_EQ(window->model()->job(0)->file_size, 8u * 64 * 1024);
    EXPECT_EQ(window->model()->job(0)->state, JOB_WAITING) << "uploaded when a run is on";
    EXPECT_FALSE(window->run().busy());
    QTest::qWait(3 * kSettleMs);
    EXPECT_EQ(window->model()->total_jobs(), 1) << "once";
    EXPECT_FALSE(Listed(*window, Q(folder / "before.mp4")));

    // A file the user listed by hand meanwhile is not listed twice.
    const auto by_hand = folder / "by_hand.mp4";
    WriteFile(by_hand, 2000);
    // No wait stands between writing and listing, so the file is in the list before it can settle.
    // The total of 2 below is this job and export.mp4.
    ASSERT_TRUE(window->AddJob(Q(by_hand)));
    QTest::qWait(3 * kSettleMs);
    EXPECT_EQ(window->model()->total_jobs(), 2);
}

TEST_F(FolderWatchTest, AFolderThatGoesAwayIsSaidAndWatchedAgainWhenItReturns) {
    const auto folder = Watched();
    auto window = WindowOnService();
    WatchIn(*window, folder, /*start=*/false);
    EXPECT_TRUE(window->notice_label()->isHidden());

    const auto away = dir() / "unmounted";
    // A rename takes the whole folder from its path in one step, and the rename back returns it
    // the same way.
    std::filesystem::rename(folder, away);
    ASSERT_TRUE(WaitUntil([&] { return !window->notice_label()->isHidden(); }, kLimit));
    EXPECT_TRUE(window->notice_label()->text().contains("自动上传目录不在了"))
        << window->notice_label()->text().toStdString();
    EXPECT_TRUE(window->notice_label()->text().contains(Q(folder)));

    std::filesystem::rename(away, folder);
    ASSERT_TRUE(WaitUntil([&] { return window->notice_label()->isHidden(); }, kLimit));
    const auto clip = folder / "after.mp4";
    // Written only once the notice is gone, that is, with the watch on again: files already there
    // when a watch begins are left alone.
    WriteFile(clip, 3000);
    ASSERT_TRUE(WaitUntil([&] { return Listed(*window, Q(clip)); }, kLimit));
    EXPECT_EQ(window->model()->total_jobs(), 1);
}

TEST_F(FolderWatchTest, ANewFileStartsTheRunWhenTheUserChoseSoAndTheFoldersSurviveARestart) {
    const auto folder = Watched();
    const QString file = Q(dir() / "desktop.ini");
    {
        // The block ends the saved object's life, so what is compared below can only come from the
        // file.
        DesktopPreferences preferences;
        preferences.watch_folders = {Q(folder)};
        preferences.watch_start = true;
        ASSERT_TRUE(preferences.Save(file));
    }
    EXPECT_EQ(DesktopPreferences::Load(file).watch_folders, QStringList{Q(folder)});
    auto window = WindowOnService();
    WatchIn(*window, folder, /*start=*/true);
    const auto clip = folder / "export.mp4";
    WriteFile(clip, 5000);
    // Nothing here calls for a run: the new file alone has to start it. Row 0 is read only after
    // the job exists.
    ASSERT_TRUE(WaitUntil([&] { return window->model()->total_jobs() == 1; }, kLimit));
    ASSERT_TRUE(WaitUntil([&] { return ProgressCellText(*window, 0) == "上传完成"; }, kLimit));
}

}  // namespace
