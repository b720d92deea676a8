// Finding jobs and acting on many: the find bar's text and views by state, the commands on the
// shown selection, 重新上传 and F5 on every selected job, retrying the failed and removing the
// finished, and Ctrl+C copying URLs. Real widgets offscreen, a real data.db, and for uploads a
// real vod-service on loopback.
#include "find_bar.h"
#include "job_filter_model.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>

namespace {

using namespace uploader_test;

constexpr auto kRunLimit = std::chrono::seconds(60);

class FindTest : public ServiceWindowFixture {
  protected:
    // The names of the jobs the list shows, in order.
    static QStringList ShownNames(CUploaderDialog& window) {
        QStringList names;
        for (int row : window.shown()->ShownJobRows()) {
            names << QFileInfo(window.model()->job(row)->path).fileName();
        }
        return names;
    }

    static QStringList ListedNames(CUploaderDialog& window) {
        QStringList names;
        for (int row = 0; row < window.model()->rowCount(); ++row) {
            if (const UploadJob* job = window.model()->job(row)) {
                names << QFileInfo(job->path).fileName();
            }
        }
        return names;
    }

    QStringList StoredNames(CUploaderDialog& window) {
        QStringList names;
        window.store().load_all(
            [&](const QString& path, JobState, int) { names << QFileInfo(path).fileName(); });
        return names;
    }

    // Marks the job finished in the list and data.db alike.
    static void Finish(CUploaderDialog& window, int row, JobState state, const QString& url = {}) {
        window.model()->SetState(row, state, state == JOB_FAILED ? 132 : 0);
        ASSERT_TRUE(window.store().set_state(window.model()->job(row)->path, state,
                                             state == JOB_FAILED ? 132 : 0,
                                             std::string_view(url.toStdString())));
        if (!url.isEmpty()) {
            window.model()->JobFinished(row, 0, url);
        }
    }
};

// Ctrl+F opens the bar over the list; the letters typed leave the jobs whose folder or name
// holds them, whatever their case; Ctrl+A and Delete then act on those alone; Escape shows
// every job again and gives the list its place back.
TEST_F(FindTest, TheFilterShowsMatchingJobsAndCommandsActOnThemAlone) {
    auto window = ShownWindow();
    const QRect list_place = window->list()->geometry();
    for (const char* name : {"intro.mp4", "work.mov", "Holiday-1.mp4", "notes.mp4", "holiday-2.mp4",
                             "trip/beach.mp4"}) {
        std::filesystem::create_directories((dir() / "media" / name).parent_path());
        ASSERT_TRUE(window->AddJob(Q(Media(name, 10))));
    }
    // A folder of that name holds one of them too.
    std::filesystem::create_directories(dir() / "media" / "HOLIDAY");
    ASSERT_TRUE(window->AddJob(Q(Media("HOLIDAY/sea.mp4", 10))));

    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(window->find_bar()->isVisible());
    EXPECT_TRUE(window->find_bar()->field()->hasFocus());
    EXPECT_EQ(window->list()->geometry().top(), list_place.top() + FindBar::kHeight);
    QTest::keyClicks(window->find_bar()->field(), QStringLiteral("holi"));
    EXPECT_EQ(ShownNames(*window), (QStringList{"Holiday-1.mp4", "holiday-2.mp4", "sea.mp4"}));
    EXPECT_EQ(window->list()->model()->rowCount(), 3) << "no placeholders while filtering";

    window->list()->setFocus();
    QTest::keyClick(window.get(), Qt::Key_A, Qt::ControlModifier);
    window->DeleteSelected();
    if (window->list_work()) {
        ASSERT_TRUE(WaitUntil([&] { return window->list_work() == nullptr; }, kRunLimit));
    }
    const QStringList left = {"intro.mp4", "work.mov", "notes.mp4", "beach.mp4"};
    EXPECT_EQ(ListedNames(*window), left);
    EXPECT_EQ(StoredNames(*window), left);
    EXPECT_TRUE(ShownNames(*window).isEmpty());

    window->find_bar()->field()->setFocus();
    QTest::keyClick(window->find_bar()->field(), Qt::Key_Escape);
    EXPECT_FALSE(window->find_bar()->isVisible());
    EXPECT_TRUE(window->shown()->text().isEmpty());
    EXPECT_EQ(ShownNames(*window), left);
    EXPECT_EQ(window->list()->geometry(), list_place);
    // Only the jobs are rows; the list paints its empty stripes itself.
    EXPECT_EQ(window->list()->model()->rowCount(), left.size());
}

// The views by state count their jobs and show only theirs; a job that changes state moves to
// its new view at once, and a held one is counted as held whatever its state.
TEST_F(FindTest, TheViewsByStateCountAndShowTheirJobs) {
    auto window = OpenWindow();
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        ASSERT_TRUE(window->AddJob(Q(Media(name, 10))));
    }
    Finish(*window, 1, JOB_FAILED);
    Finish(*window, 2, JOB_SUCCEEDED, QStringLiteral("http://h/c"));
    window->model()->SetState(3, JOB_UPLOADING, 0);
    window->list()->selectRow(4);
    window->HoldSelected(true);
    window->OpenFind();
    QComboBox* views = window->find_bar()->views();
    const QStringList expected = {"全部任务 (6)", "等待上传 (2)", "正在上传 (1)",
                                  "已暂停 (1)",   "上传失败 (1)", "上传成功 (1)"};
    QStringList texts;
    for (int i = 0; i < views->count(); ++i) {
        texts << views->itemText(i);
    }
    EXPECT_EQ(texts, expected);

    const struct {
        int index;
        QStringList names;
    } cases[] = {{1, {"a", "f"}}, {2, {"d"}}, {3, {"e"}}, {4, {"b"}}, {5, {"c"}}};
    window->list()->selectRow(5);
    window->HoldSelected(true);
    window->list()->selectRow(5);
    window->HoldSelected(false);  // held and released: waiting again, counted once
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        views->setCurrentIndex(c.index);
        EXPECT_EQ(ShownNames(*window), c.names);
    }
    EXPECT_EQ(views->itemText(1), "等待上传 (2)");

    views->setCurrentIndex(4);  // failed
    window->model()->SetState(1, JOB_WAITING, 0);
    EXPECT_TRUE(ShownNames(*window).isEmpty()) << "a requeued job leaves the failed view";
    EXPECT_EQ(views->itemText(4), "上传失败 (0)");
    EXPECT_EQ(views->itemText(1), "等待上传 (3)");
}

// 重新上传 takes every selected job, the failed ones included, and uploads them one by one
// without starting the run: a job not selected keeps waiting. 重试失败的任务 does the same for
// every failed job shown; F5 starts the run with the selected failed jobs in it.
TEST_F(FindTest, ReuploadRetryFailedAndStartTakeEverySelectedJob) {
    auto window = WindowOnService();
    AddMedia(*window, {1000, 2000, 3000, 4000, 5000});
    Finish(*window, 0, JOB_FAILED);
    Finish(*window, 2, JOB_FAILED);
    Finish(*window, 4, JOB_FAILED);

    window->list()->selectRow(0);
    window->list()->selectionModel()->select(
        window->list()->model()->index(2, 0),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    window->list()->selectionModel()->select(
        window->list()->model()->index(3, 0),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    window->RunCommand(CUploaderDialog::kCmdRetry);
    EXPECT_FALSE(window->is_running());
    ASSERT_TRUE(WaitUntil([&] { return !window->run().busy(); }, kRunLimit));
    for (const auto& [row, state] : std::vector<std::pair<int, JobState>>{{0, JOB_SUCCEEDED},
                                                                          {1, JOB_WAITING},
                                                                          {2, JOB_SUCCEEDED},
                                                                          {3, JOB_SUCCEEDED},
                                                                          {4, JOB_FAILED}}) {
        EXPECT_EQ(StateOf(*window, row), state) << row;
    }

    // The failed job shown: retried alone, the waiting one still left.
    window->RunCommand(CUploaderDialog::kCmdRetryFailed);
    ASSERT_TRUE(WaitUntil([&] { return !window->run().busy(); }, kRunLimit));
    EXPECT_EQ(StateOf(*window, 4), JOB_SUCCEEDED);
    EXPECT_EQ(StateOf(*window, 1), JOB_WAITING);

    // F5 with a failed job selected: the run takes it with the waiting one.
    Finish(*window, 3, JOB_FAILED);
    window->list()->selectRow(3);
    window->RunCommand(CUploaderDialog::kCmdStartUpload);
    EXPECT_TRUE(window->is_running());
    ASSERT_TRUE(WaitUntil([&] { return !window->is_running(); }, kRunLimit));
    EXPECT_EQ(StateOf(*window, 1), JOB_SUCCEEDED);
    EXPECT_EQ(StateOf(*window, 3), JOB_SUCCEEDED);
    EXPECT_EQ(window->failed_label()->text(), "0个上传失败");
}

// 移除已完成的任务 removes the uploaded jobs shown, after asking, from the list and data.db; an
// uploaded job the filter hides stays. Ctrl+C on the selection copies the URLs of its finished
// jobs and says how many.
TEST_F(FindTest, RemoveFinishedAndCopyLinksActOnWhatIsShown) {
    auto window = ShownWindow();
    for (const char* name : {"keep-1.mp4", "done-1.mp4", "done-2.mp4", "keep-done.mp4"}) {
        ASSERT_TRUE(window->AddJob(Q(Media(name, 10))));
    }
    Finish(*window, 1, JOB_SUCCEEDED, QStringLiteral("http://h/1"));
    Finish(*window, 2, JOB_SUCCEEDED, QStringLiteral("http://h/2"));
    Finish(*window, 3, JOB_SUCCEEDED, QStringLiteral("http://h/3"));

    // Links: every row selected, the waiting one has none.
    window->list()->setFocus();
    QTest::keyClick(window.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window.get(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "http://h/1\nhttp://h/2\nhttp://h/3");
    EXPECT_TRUE(window->notice_label()->text().contains("已复制 3 个链接"))
        << window->notice_label()->text().toStdString();

    window->OpenFind();
    QTest::keyClicks(window->find_bar()->field(), QStringLiteral("done-"));
    window->RunCommand(CUploaderDialog::kCmdRemoveFinished);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_TRUE(questions_.front().contains("2")) << questions_.front().toStdString();
    if (window->list_work()) {
        ASSERT_TRUE(WaitUntil([&] { return window->list_work() == nullptr; }, kRunLimit));
    }
    const QStringList left = {"keep-1.mp4", "keep-done.mp4"};
    EXPECT_EQ(ListedNames(*window), left);
    EXPECT_EQ(StoredNames(*window), left);
}

// A click on a header orders the shown rows by that column, a second the other way round, a
// third back to the queue's order. Whatever is shown, the run uploads in the queue's order and
// the moves change it.
TEST_F(FindTest, HeaderClicksSortTheViewAndTheRunKeepsTheQueueOrder) {
    auto window = WindowOnService();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    for (const auto& [name, size] : std::vector<std::pair<const char*, size_t>>{
             {"b.mp4", 3000}, {"C.mp4", 1000}, {"a.mp4", 2000}}) {
        ASSERT_TRUE(window->AddJob(Q(Media(name, size))));
    }
    QHeaderView* header = window->list()->horizontalHeader();
    const auto click = [&](int column) {
        const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    };
    const QStringList queue = {"b.mp4", "C.mp4", "a.mp4"};
    const struct {
        int column;
        QStringList shown;
    } clicks[] = {
        {UploadListModel::kNameColumn, {"a.mp4", "b.mp4", "C.mp4"}},
        {UploadListModel::kNameColumn, {"C.mp4", "b.mp4", "a.mp4"}},
        {UploadListModel::kNameColumn, queue},
        {UploadListModel::kSizeColumn, {"C.mp4", "a.mp4", "b.mp4"}},
        {UploadListModel::kSizeColumn, {"b.mp4", "a.mp4", "C.mp4"}},
    };
    for (const auto& c : clicks) {
        click(c.column);
        EXPECT_EQ(ShownNames(*window), c.shown);
        EXPECT_EQ(window->list()->model()->rowCount(), 3) << "the empty stripes are no rows";
    }
    EXPECT_EQ(ListedNames(*window), queue);

    // Sorted by size, largest first: the first row shown is b, moved to the bottom of the queue.
    window->list()->selectRow(0);
    window->MoveSelected(UploadListModel::Move::kToBottom);
    EXPECT_EQ(ListedNames(*window), (QStringList{"C.mp4", "a.mp4", "b.mp4"}));
    EXPECT_EQ(ShownNames(*window), (QStringList{"b.mp4", "a.mp4", "C.mp4"}));

    QStringList uploaded;
    QObject::connect(&window->run(), &UploadRun::jobEnded, window.get(), [&](int row, int) {
        uploaded << QFileInfo(window->model()->job(row)->path).fileName();
    });
    window->list()->clearSelection();
    window->RunCommand(CUploaderDialog::kCmdStartUpload);
    ASSERT_TRUE(WaitUntil([&] { return !window->is_running(); }, kRunLimit));
    EXPECT_EQ(uploaded, (QStringList{"C.mp4", "a.mp4", "b.mp4"}));
}

}  // namespace
