// The user's control over jobs: holding and releasing, the order of the list, copying URLs and
// opening a file's folder. Real widgets offscreen, a real data.db, and a real vod-service where
// jobs upload.
#include "bitmap_button.h"
#include "quilloncloud/engine_settings.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QUrl>

#include <fstream>

namespace {

using namespace uploader_test;
using qcp_test::VodServiceProcess;

// Caps each wait for a run to end, so a run that hangs fails the test at the wait.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Select sets the rows that RunCommand and the menu act on, MenuItemEnabled asks what the menu
// offers for them, and UploadOrder drives one whole run and reports which jobs it started.
class JobControlTest : public ServiceWindowFixture {
  protected:
    static void Select(CUploaderDialog& window, const std::vector<int>& rows) {
        // Select only adds to the selection, so the old one has to go first. An empty list of rows
        // therefore leaves nothing selected.
        window.list()->clearSelection();
        for (int row : rows) {
            window.list()->selectionModel()->select(
                window.list()->model()->index(row, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    static std::vector<QString> ListedPaths(const CUploaderDialog& window) {
        std::vector<QString> paths;
        // Counts jobs, not model rows: the model pads a short list with placeholder rows, which
        // have no job to take a path from.
        for (int row = 0; row < window.model()->total_jobs(); ++row)
            paths.push_back(window.model()->job(row)->path);
        return paths;
    }

    // The order in which the run starts the jobs.
    static std::vector<QString> UploadOrder(CUploaderDialog& window) {
        std::vector<QString> started;
        // Connected before the run is toggled, so that a job started inside ToggleRun is seen too.
        const QMetaObject::Connection watch = QObject::connect(
            &window.run(), &UploadRun::rowAdvanced, &window, [&window, &started](int row) {
                const QString path = window.model()->job(row)->path;
                // A job may be reported many times as it advances, and only its first report
                // counts. Reports for rows 0, 0, 2 give two paths. Paths are kept, not rows,
                // because a row number says nothing once the list is reordered.
                if (std::find(started.begin(), started.end(), path) == started.end())
                    started.push_back(path);
            });
        // This toggles, so the caller must have no run going on, or the call would stop it.
        window.ToggleRun();
        // EXPECT, because ASSERT cannot be used in a function that returns a value, and because
        // the disconnect below must be reached after a timeout too.
        EXPECT_TRUE(WaitUntil([&] { return !window.is_running(); }, kRunLimit));
        // The list lives on this frame only: no later start may reach it.
        QObject::disconnect(watch);
        return started;
    }

    static bool MenuItemEnabled(CUploaderDialog& window, int command) {
        // Built anew on each call, so the items reflect the selection of this moment. The local
        // keeps the menu, and with it the actions, alive through the loop.
        const auto menu = window.CreateContextMenu();
        for (QAction* action : menu->actions()) {
            if (action->data().toInt() == command)
                return action->isEnabled();
        }
        // Returning false alone would let an EXPECT_FALSE pass for an item that is not in the menu
        // at all, so the miss is recorded as a failure of its own.
        ADD_FAILURE() << "no menu item for " << command;
        return false;
    }
};

TEST_F(JobControlTest, AHeldJobIsPassedByKeepsItsHoldAcrossARestartAndUploadsOnceReleased) {
    auto window = WindowOnService();
    const auto paths = AddMedia(*window, {1000, 2000, 3000});
    Select(*window, {1});
    EXPECT_TRUE(MenuItemEnabled(*window, CUploaderDialog::kCmdHold));
    EXPECT_FALSE(MenuItemEnabled(*window, CUploaderDialog::kCmdRelease));
    window->RunCommand(CUploaderDialog::kCmdHold);
    EXPECT_EQ(ProgressCellText(*window, 1), "已暂停");
    EXPECT_EQ(UploadOrder(*window), (std::vector<QString>{paths[0], paths[2]}));
    // The hold is a flag beside the state: the job still counts as waiting, and only its progress
    // text tells of the hold.
    EXPECT_EQ(StateOf(*window, 1), JOB_WAITING);
    EXPECT_EQ(ProgressCellText(*window, 1), "已暂停");

    // The first window must be gone before the second opens. Assigning directly would build the
    // new window while the old one still had data.db open.
    window.reset();
    window = WindowOnService();
    ASSERT_EQ(ListedPaths(*window), paths);
    EXPECT_TRUE(window->model()->job(1)->held);
    EXPECT_EQ(ProgressCellText(*window, 1), "已暂停");
    EXPECT_EQ(UploadOrder(*window), std::vector<QString>{});  // the rest is done; 1 is held

    Select(*window, {1});
    EXPECT_TRUE(MenuItemEnabled(*window, CUploaderDialog::kCmdRelease));
    window->RunCommand(CUploaderDialog::kCmdRelease);
    EXPECT_FALSE(window->model()->job(1)->held);
    EXPECT_EQ(UploadOrder(*window), std::vector<QString>{paths[1]});
    // Two jobs finished before the restart and one after it, so the count covers what data.db
    // brought back as well.
    EXPECT_EQ(window->succeeded_label()->text(), "3个上传成功");
}

// Holding the uploading job stops it the way a stop does, so the service keeps what it holds,
// and the run goes on with the next job; a release during the run joins it.
TEST_F(JobControlTest, HoldingTheUploadingJobStopsItAndTheRunGoesOn) {
    // The delay and the 2 MiB file keep the first job uploading while the test waits 100 ms and
    // then holds it.
    auto window = WindowOnService({"--delay-ms", "300"});
    const auto paths = AddMedia(*window, {2 * 1024 * 1024, 1000});
    window->ToggleRun();
    ASSERT_EQ(StateOf(*window, 0), JOB_UPLOADING);
    // Runs the event loop, so the upload can get under way before the hold.
    QTest::qWait(100);
    Select(*window, {0});
    window->RunCommand(CUploaderDialog::kCmdHold);
    // From here to the release nothing waits: the hold must have dropped the task and started the
    // next job by the time RunCommand returns.
    EXPECT_EQ(window->model()->job(0)->task_id, 0);
    EXPECT_EQ(StateOf(*window, 0), JOB_STOPPED);
    EXPECT_EQ(ProgressCellText(*window, 0), "已暂停");
    EXPECT_EQ(StateOf(*window, 1), JOB_UPLOADING);
    EXPECT_TRUE(window->is_running());

    // Row 0 is still selected, so the release reaches the held job without a new Select. The run
    // is still busy with row 1, and its end therefore covers both jobs.
    window->RunCommand(CUploaderDialog::kCmdRelease);
    ASSERT_TRUE(WaitUntil([&] { return !window->is_running(); }, kRunLimit));
    EXPECT_EQ(ProgressCellText(*window, 0), "上传完成");
    EXPECT_EQ(ProgressCellText(*window, 1), "上传完成");
}

TEST_F(JobControlTest, MovesReorderTheListKeepTheSelectionAndSurviveARestart) {
    auto window = OpenWindow();
    std::vector<QString> p;
    for (int i = 0; i < 5; ++i) {
        p.push_back(Q(Media("m" + std::to_string(i) + ".mp4", 10)));
        ASSERT_TRUE(window->AddJob(p.back()));
    }
    struct Case {
        const char* name;
        std::vector<int> selected;
        int command;
        std::vector<int> order;  // indexes into p, top to bottom, after the move
        std::vector<int> selected_after;
    };
    // Each case starts from the order the one before left.
    const std::vector<Case> cases = {
        {"one up", {2}, CUploaderDialog::kCmdMoveUp, {0, 2, 1, 3, 4}, {1}},
        {"the top row up stays", {0}, CUploaderDialog::kCmdMoveUp, {0, 2, 1, 3, 4}, {0}},
        {"two apart down", {0, 2}, CUploaderDialog::kCmdMoveDown, {2, 0, 3, 1, 4}, {1, 3}},
        {"a block at the bottom down stays",
         {3, 4},
         CUploaderDialog::kCmdMoveDown,
         {2, 0, 3, 1, 4},
         {3, 4}},
        {"two to the top in their order",
         {2, 4},
         CUploaderDialog::kCmdMoveToTop,
         {3, 4, 2, 0, 1},
         {0, 1}},
        {"one to the bottom", {0}, CUploaderDialog::kCmdMoveToBottom, {4, 2, 0, 1, 3}, {4}},
    };
    // Traced for "two apart down": the order is 0 2 1 3 4, and rows 0 and 2 hold files 0 and 1.
    // Each passes the row below it, which gives 2 0 3 1 4, with the same two files now selected in
    // rows 1 and 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Select(*window, c.selected);
        window->RunCommand(c.command);
        std::vector<QString> expected;
        for (int i : c.order)
            expected.push_back(p[size_t(i)]);
        EXPECT_EQ(ListedPaths(*window), expected);
        EXPECT_EQ(window->list()->SelectedRows(), c.selected_after);
    }
    // Copied before the window goes, since the model goes with it.
    const std::vector<QString> final_order = ListedPaths(*window);
    window.reset();
    window = OpenWindow();
    EXPECT_EQ(ListedPaths(*window), final_order);

    // The keys do what the menu items do, and the export follows the list.
    window->show();
    window->activateWindow();
    // Qt matches a window's shortcuts only while that window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // One job is followed through all four keys, from row 4 to 0, 1, 4 and 3. It is selected just
    // once, so each key also depends on the selection having moved along with the job.
    Select(*window, {4});
    QTest::keyClick(window->list(), Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(window->model()->job(0)->path, final_order[4]);
    QTest::keyClick(window->list(), Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(window->model()->job(1)->path, final_order[4]);
    QTest::keyClick(window->list(), Qt::Key_Down, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(window->model()->job(4)->path, final_order[4]);
    QTest::keyClick(window->list(), Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(window->model()->job(3)->path, final_order[4]);
    // The application keeps the last modifiers it saw; later clicks must not read as Ctrl+click.
    QTest::keyRelease(window->list(), Qt::Key_Shift);
    QTest::keyRelease(window->list(), Qt::Key_Control);
}

TEST_F(JobControlTest, TheRunFollowsTheListOrder) {
    auto window = WindowOnService();
    const auto paths = AddMedia(*window, {1000, 1000, 1000});
    Select(*window, {2});
    window->RunCommand(CUploaderDialog::kCmdMoveToTop);
    EXPECT_EQ(UploadOrder(*window), (std::vector<QString>{paths[2], paths[0], paths[1]}));
}

TEST_F(JobControlTest, CopyLinkTakesTheUrlsOfTheSelectedFinishedJobsAlsoAfterARestart) {
    auto window = WindowOnService();
    const auto paths = AddMedia(*window, {1000, 2000});
    window->ToggleRun();
    ASSERT_TRUE(WaitUntil([&] { return !window->is_running(); }, kRunLimit));
    AddMedia(*window, {10});  // waiting: no URL
    // The first pass copies URLs of jobs finished in this window, the second those of jobs read
    // back from data.db.
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        // Without this the second pass could succeed on the URLs the first one left behind.
        QGuiApplication::clipboard()->clear();
        Select(*window, {0, 1, 2});
        ASSERT_TRUE(MenuItemEnabled(*window, CUploaderDialog::kCmdCopyUrl));
        window->RunCommand(CUploaderDialog::kCmdCopyUrl);
        const QStringList urls = QGuiApplication::clipboard()->text().split(u'\n');
        // Three rows are selected but the waiting one adds no line. A newline after the last URL
        // would split into a third, empty entry and fail here.
        ASSERT_EQ(urls.size(), 2);
        for (const QString& url : urls)
            EXPECT_TRUE(url.startsWith(QString::fromStdString(service_->base_url())))
                << url.toStdString();
        EXPECT_NE(urls[0], urls[1]);
        Select(*window, {2});
        EXPECT_FALSE(MenuItemEnabled(*window, CUploaderDialog::kCmdCopyUrl));
        window.reset();
        window = WindowOnService();
    }
}

TEST_F(JobControlTest, OpenFolderHandsTheFilesFolderToTheDesktop) {
    auto window = OpenWindow();
    const QString path = Q(Media("clip.mp4", 10));
    ASSERT_TRUE(window->AddJob(path));
    std::vector<QUrl> opened;
    // Takes the place of the desktop, so no file manager opens, and reports success.
    window->open_url = [&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    Select(*window, {0});
    ASSERT_TRUE(MenuItemEnabled(*window, CUploaderDialog::kCmdOpenFolder));
    window->RunCommand(CUploaderDialog::kCmdOpenFolder);
    ASSERT_EQ(opened.size(), 1u);
    // The folder itself is expected, not the file in it.
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(Q(dir() / "media")));
    Select(*window, {});
    EXPECT_FALSE(MenuItemEnabled(*window, CUploaderDialog::kCmdOpenFolder));
}

}  // namespace
