// The upload run against a real vod-service on loopback, with the engine and real widgets.
#include "bitmap_button.h"
#include "job_format.h"
#include "quilloncloud/engine_settings.h"
#include "quilloncloud/status_codes.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"
#include "user_info_dialog.h"

#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QToolTip>
#include <QUrl>

#include <fstream>
#include <sstream>

namespace {

using namespace uploader_test;
using qcp_test::VodServiceProcess;

// An upper bound for a whole run; a wait ends as soon as its condition holds, so a quick run does
// not pay for it.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Adds to the service fixture the three things these tests repeat: waiting for a run to end,
// reading back the stored rows, and hovering a progress cell.
class RunTest : public ServiceWindowFixture {
  protected:
    // Gives false when the limit passes with the run still going, so callers assert on the result
    // before they look at outcomes.
    bool WaitForRunEnd(CUploaderDialog& window) {
        return WaitUntil([&] { return !window.is_running(); }, kRunLimit);
    }

    // The stored rows as the export writes them: file, url, state, error.
    std::vector<std::vector<std::string>> Exported(CUploaderDialog& window, int filter) {
        // The filter is a state number as it appears in the third field, such as 3 for uploaded or
        // 4 for failed; -1 gives rows of every state.
        const auto out = dir() / "export.txt";
        window.store().export_rows(Q(out), filter);
        // Binary mode keeps CR LF as written; text mode on Windows would turn it into LF and the
        // search below would find no line.
        std::ifstream in(out, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        std::vector<std::vector<std::string>> rows;
        std::string text = all.str();
        size_t start = 0;
        // Each pass takes the text up to the next CR LF and continues two characters later. For
        // "a,b" CR LF "c,d" CR LF, start goes 0, 5, 10, and 10 is the text's size.
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::vector<std::string> fields;
            std::stringstream line(text.substr(start, end - start));
            for (std::string field; std::getline(line, field, ',');) {
                fields.push_back(field);
            }
            // getline yields nothing after a final comma, so "a,b," would give two fields. The
            // empty third one is added here to keep the field count true.
            if (text[end - 1] == ',')
                fields.push_back("");
            rows.push_back(fields);
        }
        // Text left after the last CR LF would make start smaller than the size. An empty export
        // passes, since both are 0.
        EXPECT_EQ(start, text.size()) << "every line ends in CR LF";
        return rows;
    }

    // Hovers the row's progress cell until its tip shows; returns the tip's text and saves a
    // picture of the window with the tip as `picture` (see SavePicture).
    QString HoverProgressTip(CUploaderDialog& window, int row, const QString& picture) {
        // Moving the window to the screen's corner leaves room for the tip inside the area grabbed
        // below.
        window.move(0, 0);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        QWidget* viewport = window.list()->viewport();
        const QPoint at =
            window.list()
                ->visualRect(window.list()->model()->index(row, UploadListModel::kProgressColumn))
                .center();
        // The first move places the pointer 5 pixels to the left and the second moves it within
        // the cell, so a real movement is seen even if it already rested there.
        QTest::mouseMove(viewport, at - QPoint(5, 0));
        QTest::mouseMove(viewport, at);
        // Without a tip the result is an empty string, which fails the callers' checks on the text
        // instead of stopping the test here.
        if (!WaitUntil([] { return QToolTip::isVisible(); }, std::chrono::seconds(10)))
            return {};
        const QString text = QToolTip::text();
        QTest::qWait(300);  // the tip's fade-in
        // The tip is a window of its own and may reach past the frame, so the picture also takes
        // in 400 by 100 pixels from the pointer's global position.
        const QRect area =
            window.frameGeometry().united(QRect(viewport->mapToGlobal(at), QSize(400, 100)));
        SavePicture(QGuiApplication::primaryScreen()
                        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                        .toImage(),
                    picture);
        // Hidden before returning, because a tip left open would satisfy the next hover's wait at
        // once with the old text.
        QToolTip::hideText();
        return text;
    }
};

TEST_F(RunTest, RunUploadsEveryJobAndRecordsItsUrl) {
    auto window = WindowOnService();
    // The sizes cover a tiny file, one that ends 17 bytes past a whole MiB (3145745 bytes), and
    // one of exactly 5 MiB.
    const auto paths = AddMedia(*window, {1000, 3 * 1024 * 1024 + 17, 5 * 1024 * 1024});
    window->ToggleRun();
    EXPECT_TRUE(window->is_running());
    // The button's idle bitmap tells what a click would do: 151 while there is something to stop,
    // 138 when a click would start.
    EXPECT_EQ(window->run_button()->idle_bitmap(), 151);
    ASSERT_TRUE(WaitForRunEnd(*window));

    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(ProgressCellText(*window, row), "上传完成") << row;
        EXPECT_EQ(CellText(*window, row, UploadListModel::kSpeedColumn), "") << row;
        // A task id of 0 means that no engine task belongs to the job; a finished job must have
        // let go of its task.
        EXPECT_EQ(window->model()->job(row)->task_id, 0);
    }
    EXPECT_EQ(window->run_button()->idle_bitmap(), 138);
    EXPECT_EQ(window->total_label()->text(), "3个上传任务");
    EXPECT_EQ(window->succeeded_label()->text(), "3个上传成功");
    EXPECT_EQ(window->failed_label()->text(), "0个上传失败");

    const auto rows = Exported(*window, 3);
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 4u);
        EXPECT_EQ(rows[i][0], paths[i].toStdString());
        // Searching backwards from position 0 can match just at the start, so this asks whether
        // the URL begins with the service's base address.
        EXPECT_EQ(rows[i][1].rfind(service_->base_url(), 0), 0u) << rows[i][1];
        EXPECT_EQ(rows[i][2], "3");
        EXPECT_EQ(rows[i][3], "0");
    }
}

TEST_F(RunTest, MissingKeysOpenTheUserInformationDialogFirst) {
    auto window = WindowOnService();
    window->user_info() = UserInfo{};
    // One key is present on purpose: a single missing key must be enough to open the dialog, and
    // the key that is there must be shown in it.
    window->user_info().access_key = VodServiceProcess::kAccessKey;  // the secret is missing
    AddMedia(*window, {2000});
    bool asked = false;
    // The handler has to be in place before the run is toggled, because the dialog is modal and
    // ToggleRun does not return until it is closed.
    WhenModalOpens([&](QWidget* widget) {
        auto* dialog = qobject_cast<CUserInfoDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        asked = true;
        EXPECT_EQ(dialog->access_key_edit()->text(), VodServiceProcess::kAccessKey);
        dialog->secret_key_edit()->setText(VodServiceProcess::kSecretKey);
        dialog->accept();
    });
    // Accepting the dialog lets the same call go on to start the run, so no second toggle is
    // needed.
    window->ToggleRun();
    EXPECT_TRUE(asked);
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(ProgressCellText(*window, 0), "上传完成");

    // With both keys set, the next run asks nothing.
    AddMedia(*window, {10, 3000});
    window->ToggleRun();
    bool dialog_seen = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Once a dialog has been seen the flag stays set, even if the dialog is gone by the
            // next poll.
            dialog_seen = dialog_seen || QApplication::activeModalWidget() != nullptr;
            return !window->is_running();
        },
        kRunLimit));
    EXPECT_FALSE(dialog_seen);
    // One success from the first run and two from this one.
    EXPECT_EQ(window->succeeded_label()->text(), "3个上传成功");
}

// A key prompt that is cancelled, or confirmed with a key still empty, starts nothing: no job
// changes state, in the list or in data.db, whichever command asked.
TEST_F(RunTest, AKeyPromptWithoutBothKeysStartsNothing) {
    // A case pairs the command that asks for keys with the way the user answers the prompt.
    struct Case {
        const char* name;
        int command;
        std::function<void(CUserInfoDialog&)> answer;
    };
    const std::vector<Case> cases = {
        {"cancelled before a run", CUploaderDialog::kCmdStartUpload,
         [](CUserInfoDialog& dialog) { dialog.reject(); }},
        {"confirmed with the secret empty", CUploaderDialog::kCmdStartUpload,
         [](CUserInfoDialog& dialog) {
             dialog.access_key_edit()->setText(VodServiceProcess::kAccessKey);
             dialog.accept();
         }},
        {"confirmed with the access key empty", CUploaderDialog::kCmdStartUpload,
         [](CUserInfoDialog& dialog) {
             dialog.secret_key_edit()->setText(VodServiceProcess::kSecretKey);
             dialog.accept();
         }},
        {"cancelled before a retry", CUploaderDialog::kCmdRetry,
         [](CUserInfoDialog& dialog) { dialog.reject(); }},
    };
    // All cases share this window and its jobs. That works because each case must leave both jobs
    // exactly as it found them, which is what the checks in the loop verify.
    auto window = WindowOnService();
    AddMedia(*window, {1000, 2000});
    // The second job failed in an earlier session: the retry has a job to start.
    window->model()->SetState(1, JOB_FAILED, 132);
    window->store().set_state(window->model()->job(1)->path, JOB_FAILED, 132);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared in each round, since a confirmed dialog may have left one key behind and the
        // next case must start from none.
        window->user_info() = UserInfo{};
        // The retry command works on the selection, so the failed job has to be selected; the
        // start command does not depend on it.
        window->list()->selectRow(1);
        bool asked = false;
        WhenModalOpens([&](QWidget* widget) {
            auto* dialog = qobject_cast<CUserInfoDialog*>(widget);
            ASSERT_NE(dialog, nullptr);
            asked = true;
            c.answer(*dialog);
        });
        window->RunCommand(c.command);
        EXPECT_TRUE(asked);
        EXPECT_FALSE(window->is_running());
        // -1 stands for no row uploading.
        EXPECT_EQ(window->UploadingRow(), -1);
        EXPECT_EQ(window->run_button()->idle_bitmap(), 138);
        QTest::qWait(200);  // a started task would report by now
        EXPECT_EQ(StateOf(*window, 0), JOB_WAITING);
        EXPECT_EQ(StateOf(*window, 1), JOB_FAILED);
        EXPECT_EQ(window->model()->job(1)->error, 132);
        EXPECT_EQ(window->failed_label()->text(), "1个上传失败");
        // Reads data.db rather than the list: 0 is waiting and 4 is failed, the same states the
        // cells had before the prompt.
        const auto rows = Exported(*window, -1);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0][2], "0");
        EXPECT_EQ(rows[1][2], "4");
    }
}

// A job started with 重新上传 outside a run shows the stop button and menu item, and they stop
// it; the job resumes in a later run.
TEST_F(RunTest, AJobStartedByRetryCanBeStoppedFromTheButtonAndTheMenu) {
    // Each answer is held back 300 ms, so the 2 MiB job is still uploading when the stop arrives.
    auto window = WindowOnService({"--delay-ms", "300"});
    AddMedia(*window, {2 * 1024 * 1024, 1000});
    for (const bool by_menu : {false, true}) {
        SCOPED_TRACE(by_menu ? "menu" : "button");
        // The second round finds the job stopped by the first, so it is set to failed again to
        // give the retry its starting point.
        window->model()->SetState(0, JOB_FAILED, -1001);
        window->list()->selectRow(0);
        window->RunCommand(CUploaderDialog::kCmdRetry);
        ASSERT_EQ(StateOf(*window, 0), JOB_UPLOADING);
        // A retry uploads one job without a run, so is_running() stays false although the button
        // offers to stop. Code that wants to know whether anything uploads cannot rely on
        // is_running() alone.
        EXPECT_FALSE(window->is_running());
        EXPECT_EQ(window->run_button()->idle_bitmap(), 151);
        const auto menu = window->CreateContextMenu();
        // Both flags start at the opposite of what is expected, so a menu that lacks either item
        // fails the checks.
        bool stop_enabled = false;
        bool start_enabled = true;
        for (QAction* action : menu->actions()) {
            if (action->data().toInt() == CUploaderDialog::kCmdStopUpload)
                stop_enabled = action->isEnabled();
            if (action->data().toInt() == CUploaderDialog::kCmdStartUpload)
                start_enabled = action->isEnabled();
        }
        EXPECT_TRUE(stop_enabled);
        EXPECT_FALSE(start_enabled);

        if (by_menu)
            window->RunCommand(CUploaderDialog::kCmdStopUpload);
        else
            window->run_button()->click();
        EXPECT_EQ(StateOf(*window, 0), JOB_STOPPED);
        EXPECT_EQ(window->model()->job(0)->task_id, 0);
        EXPECT_EQ(StateOf(*window, 1), JOB_WAITING);  // the stop started nothing else
        EXPECT_EQ(window->run_button()->idle_bitmap(), 138);
    }
    // This run has to take both the stopped job and the one still waiting, which is why two
    // successes are expected.
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(window->succeeded_label()->text(), "2个上传成功");
}

TEST_F(RunTest, StartingWithNothingToStartLeavesTheRunIdle) {
    auto window = WindowOnService();
    // With an empty list the run has no job to take, so it must end within the call itself and the
    // button must keep its start picture.
    window->ToggleRun();
    EXPECT_FALSE(window->is_running());
    EXPECT_EQ(window->run_button()->idle_bitmap(), 138);
}

TEST_F(RunTest, StopShowsStoppedAndTheNextStartTakesTheFirstFromTheTop) {
    // Slow answers keep the first job uploading long enough to stop it.
    auto window = WindowOnService({"--delay-ms", "300"});
    AddMedia(*window, {2 * 1024 * 1024, 1000, 1000});
    window->ToggleRun();
    ASSERT_EQ(StateOf(*window, 0), JOB_UPLOADING);
    // Lets the task get under way, yet is shorter than the 300 ms delay of a single answer.
    QTest::qWait(100);

    window->ToggleRun();
    EXPECT_FALSE(window->is_running());
    EXPECT_EQ(ProgressCellText(*window, 0), "已停止");
    EXPECT_EQ(CellText(*window, 0, UploadListModel::kSpeedColumn), "");
    // Stopping detaches the job from its task at once, so a late report for the old id no longer
    // finds a job.
    EXPECT_EQ(window->model()->job(0)->task_id, 0);
    EXPECT_EQ(StateOf(*window, 1), JOB_WAITING);
    EXPECT_EQ(window->run_button()->idle_bitmap(), 138);
    // More than two of the 300 ms answer delays, so an answer that was on its way at the stop has
    // had time to come in.
    QTest::qWait(700);  // a report of the removed task would arrive now; it must change nothing
    EXPECT_EQ(ProgressCellText(*window, 0), "已停止");

    window->ToggleRun();
    // The stopped job is chosen before the waiting ones below it: order in the list decides, not
    // the state.
    EXPECT_EQ(StateOf(*window, 0), JOB_UPLOADING);
    EXPECT_EQ(StateOf(*window, 1), JOB_WAITING);
    ASSERT_TRUE(WaitForRunEnd(*window));
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(ProgressCellText(*window, row), "上传完成") << row;
    }
    // Stopping changed nothing in the store; the finishes did.
    for (const auto& row : Exported(*window, -1)) {
        EXPECT_EQ(row[2], "3");
    }
}

TEST_F(RunTest, ServiceStatusFailsEveryJobWithItsCodeAndTheRunMovesOn) {
    // The service answers uploads with status 132, which must reach the cell, the tip and the
    // stored row unchanged.
    auto window = WindowOnService({"--upload-status", "132"});
    AddMedia(*window, {1000, 2000});
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    const std::string message = quilloncloudpublish::status_message(132);
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(ProgressCellText(*window, row), "上传失败: 132");
        const QString reason = window->model()->job(row)->failure_reason;
        // The tip is put together from code, message, an optional reason and advice. The reason
        // line is expected just when the engine gave one, and dynamic parts are HTML-escaped
        // because the tip is rich text.
        EXPECT_EQ(
            window->model()->ToolTipText(row, UploadListModel::kProgressColumn),
            QString::fromStdString("<b>错误码:</b> 132<br><b>错误信息:</b> " + message) +
                (reason.isEmpty() ? QString()
                                  : QStringLiteral("<br><b>原因:</b> ") + reason.toHtmlEscaped()) +
                QStringLiteral("<br><b>处理:</b> ") +
                UploadListModel::FailureAdvice(132, reason).toHtmlEscaped());
    }
    EXPECT_EQ(window->failed_label()->text(), "2个上传失败");
    // Filter 4 picks the failed rows; the fourth field is the error code.
    const auto rows = Exported(*window, 4);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][3], "132");
}

TEST_F(RunTest, ServiceFaultFailsOneJobAndTheNextStillUploads) {
    // The fault on block 1 is used up by the first hit, so it strikes the first job and leaves the
    // second alone. The same option lets a retried job through in the next test.
    auto window = WindowOnService({"--fail-block", "1:500"});
    AddMedia(*window, {1000, 2000});
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    const UploadJob* failed = window->model()->job(0);
    EXPECT_EQ(failed->state, JOB_FAILED);
    // Which code the engine picks for this fault is left open; the cell and the tip are checked
    // against whatever the job recorded.
    EXPECT_NE(failed->error, 0);
    EXPECT_EQ(ProgressCellText(*window, 0), QStringLiteral("上传失败: %1").arg(failed->error));
    EXPECT_TRUE(window->model()
                    ->ToolTipText(0, UploadListModel::kProgressColumn)
                    .startsWith(QStringLiteral("<b>错误码:</b> %1<br>").arg(failed->error)));
    EXPECT_EQ(ProgressCellText(*window, 1), "上传完成");
    EXPECT_EQ(window->succeeded_label()->text(), "1个上传成功");
    EXPECT_EQ(window->failed_label()->text(), "1个上传失败");
}

TEST_F(RunTest, TheRowShowsTheWaitBeforeAnAutomaticRetryThenTheJobUploads) {
    // One retry is allowed after a wait of 0.2 seconds, so the single fault delays the job without
    // failing it.
    auto window =
        WindowOnService({"--fail-block", "1:500"}, "retry_count = 1\nretry_delay = 0.2\n");
    AddMedia(*window, {3000});
    // Every text the speed cell shows, and the progress cell's tip while the retry is pending.
    QStringList speed_texts;
    QString tip_during_wait;
    UploadListModel* model = window->model();
    // The wait is too short to catch by polling, so each change of the model is recorded as it
    // happens.
    QObject::connect(model, &QAbstractItemModel::dataChanged, window.get(), [&] {
        const QString text =
            model->index(0, UploadListModel::kSpeedColumn).data(Qt::DisplayRole).toString();
        // Repeated signals with an unchanged text are dropped, leaving the sequence of distinct
        // texts.
        if (speed_texts.isEmpty() || speed_texts.back() != text)
            speed_texts.append(text);
        // The tip is taken at the first signal of the wait, since the line about the retry is gone
        // once the job uploads again.
        if (text.startsWith(QStringLiteral("重试")) && tip_during_wait.isEmpty())
            tip_during_wait = model->ToolTipText(0, UploadListModel::kProgressColumn);
    });
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_TRUE(speed_texts.contains(QStringLiteral("重试 1/1")))
        << speed_texts.join('|').toStdString();
    // 0.2 seconds is shown as 1 second: a part of a second counts as a whole one, so the tip does
    // not promise 0 seconds.
    EXPECT_TRUE(tip_during_wait.endsWith(QStringLiteral("<br>等待重试 1/1，1 秒后")))
        << tip_during_wait.toStdString();
    EXPECT_EQ(ProgressCellText(*window, 0), "上传完成");
    EXPECT_EQ(model->index(0, UploadListModel::kSpeedColumn).data(Qt::DisplayRole).toString(), "");
    // The first attempt's failure must leave no reason behind on a job that succeeded in the end.
    EXPECT_TRUE(model->job(0)->failure_reason.isEmpty());
    EXPECT_EQ(window->succeeded_label()->text(), "1个上传成功");
}

TEST_F(RunTest, TheWaitBeforeARetryShowsInTheProgressTipOnHover) {
    // A wait long enough to point at the row during it (1.6 to 2.4 s with the jitter).
    auto window = WindowOnService({"--fail-block", "1:500"}, "retry_count = 1\nretry_delay = 2\n");
    AddMedia(*window, {3000});
    window->ToggleRun();
    const QModelIndex speed = window->model()->index(0, UploadListModel::kSpeedColumn);
    // Pointing starts when the speed cell announces the retry, because the tip has no line about
    // the wait before that.
    ASSERT_TRUE(WaitUntil([&] { return speed.data().toString() == QStringLiteral("重试 1/1"); },
                          kRunLimit));
    const QString tip = HoverProgressTip(*window, 0, QStringLiteral("retry-tip.png"));
    // A wait of up to 2.4 seconds can show as 3, and the hover itself uses up some of it, so 1 to
    // 3 are accepted. The $ requires the line to be the tip's last.
    EXPECT_TRUE(tip.contains(QRegularExpression(QStringLiteral("<br>等待重试 1/1，[1-3] 秒后$"))))
        << tip.toStdString();
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(ProgressCellText(*window, 0), "上传完成");
}

TEST_F(RunTest, AFailedJobsTipGivesTheReasonTheEngineGave) {
    auto window = WindowOnService({"--fail-block", "1:500"});
    AddMedia(*window, {3000});
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    const UploadJob* failed = window->model()->job(0);
    ASSERT_EQ(failed->state, JOB_FAILED);
    EXPECT_EQ(ProgressCellText(*window, 0), QStringLiteral("上传失败: %1").arg(failed->error));
    ASSERT_FALSE(failed->failure_reason.isEmpty());
    const QString tip = window->model()->ToolTipText(0, UploadListModel::kProgressColumn);
    EXPECT_TRUE(tip.startsWith(QStringLiteral("<b>错误码:</b> %1<br>").arg(failed->error)));
    // Here the tip ends with the reason and no advice line follows, unlike the tips for 132 and
    // -1009.
    EXPECT_TRUE(
        tip.endsWith(QStringLiteral("<br><b>原因:</b> ") + failed->failure_reason.toHtmlEscaped()))
        << tip.toStdString();
    EXPECT_TRUE(failed->failure_reason.contains(QStringLiteral("500")))
        << failed->failure_reason.toStdString();
    // The tip on screen must equal the model's text, which shows that hovering goes through the
    // same function.
    EXPECT_EQ(HoverProgressTip(*window, 0, QStringLiteral("failed-reason-tip.png")), tip);
}

TEST_F(RunTest, MissingFileFailsAndRetryUploadsItAlone) {
    auto window = WindowOnService();
    const auto paths = AddMedia(*window, {1000, 1000});
    // The file is removed after the job was added, so the loss is met when the upload starts and
    // not when the file is listed.
    std::filesystem::remove(paths[0].toStdString());
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(ProgressCellText(*window, 0), "上传失败: -1009");
    const QString reason = window->model()->job(0)->failure_reason;
    EXPECT_EQ(
        window->model()->ToolTipText(0, UploadListModel::kProgressColumn),
        QStringLiteral("<b>错误码:</b> -1009<br><b>错误信息:</b> local file not found") +
            (reason.isEmpty() ? QString()
                              : QStringLiteral("<br><b>原因:</b> ") + reason.toHtmlEscaped()) +
            QStringLiteral("<br><b>处理:</b> ") +
            UploadListModel::FailureAdvice(-1009, reason).toHtmlEscaped());
    // The engine said the file is missing; the advice says so, not "empty".
    EXPECT_TRUE(UploadListModel::FailureAdvice(-1009, reason).startsWith(u"文件不存在或无法访问"))
        << reason.toStdString();
    EXPECT_EQ(ProgressCellText(*window, 1), "上传完成");

    // The file returns under the same path, so the existing job can be retried without being added
    // again.
    WriteFile(paths[0].toStdString(), 1000);
    window->list()->selectRow(0);
    window->RunCommand(CUploaderDialog::kCmdRetry);
    EXPECT_FALSE(window->is_running());
    // A retry is not a run, so waiting for the run to end would return at once; the job's own
    // state is watched instead.
    ASSERT_TRUE(WaitUntil([&] { return StateOf(*window, 0) == JOB_SUCCEEDED; }, kRunLimit));
    // The job moves from one counter to the other: failed drops from 1 to 0 and succeeded rises
    // from 1 to 2.
    EXPECT_EQ(window->failed_label()->text(), "0个上传失败");
    EXPECT_EQ(window->succeeded_label()->text(), "2个上传成功");
}

// A stored job whose file was gone at start-up shows as missing; when the run reaches it, it
// uploads if the file is back and fails with -1009 if not.
TEST_F(RunTest, AJobShownAsMissingIsCheckedAgainWhenTheRunReachesIt) {
    auto window = WindowOnService();
    const auto paths = AddMedia(*window, {1000, 2000});
    // The window is closed before the files change, because the missing mark checked below is set
    // when a window loads the stored jobs.
    window.reset();
    const std::filesystem::path back = paths[0].toStdString();
    std::filesystem::rename(back, dir() / "away.mp4");
    std::filesystem::remove(paths[1].toStdString());

    window = OpenWindow(/*with_engine=*/true);
    // Keys are not kept across windows. Without them the toggle below would open the key dialog
    // and wait for an answer.
    window->user_info().access_key = VodServiceProcess::kAccessKey;
    window->user_info().secret_key = VodServiceProcess::kSecretKey;
    ASSERT_EQ(window->model()->total_jobs(), 2);
    ASSERT_TRUE(window->model()->job(0)->missing);
    ASSERT_TRUE(window->model()->job(1)->missing);
    // Back in place after the list was loaded: the row still says missing, and the run has to look
    // at the disk again rather than trust the mark.
    std::filesystem::rename(dir() / "away.mp4", back);

    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(ProgressCellText(*window, 0), "上传完成");
    EXPECT_FALSE(window->model()->job(0)->missing);
    // The size cell is filled in again once the file is found, 1000 bytes here.
    EXPECT_EQ(CellText(*window, 0, UploadListModel::kSizeColumn), FormatSize(1000));
    EXPECT_EQ(ProgressCellText(*window, 1), "上传失败: -1009");
    const auto rows = Exported(*window, -1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][2], "3");
    EXPECT_EQ(rows[1][2], "4");
    EXPECT_EQ(rows[1][3], "-1009");
}

TEST_F(RunTest, ResetWhileRunningStopsTheRun) {
    auto window = WindowOnService({"--delay-ms", "300"});
    AddMedia(*window, {1024 * 1024, 1000});
    window->ToggleRun();
    ASSERT_EQ(StateOf(*window, 0), JOB_UPLOADING);
    // The reset is applied to a waiting job, not the uploading one, and still has to stop the
    // whole run.
    window->list()->selectRow(1);
    window->ResetSelected();
    EXPECT_FALSE(window->is_running());
    EXPECT_EQ(StateOf(*window, 0), JOB_STOPPED);
    EXPECT_EQ(StateOf(*window, 1), JOB_WAITING);
    EXPECT_EQ(window->run_button()->idle_bitmap(), 138);
    // Leaves time for two delayed answers; none of them may turn the stopped job back to uploading
    // or finish it.
    QTest::qWait(700);
    EXPECT_EQ(StateOf(*window, 0), JOB_STOPPED);
}

TEST_F(RunTest, DeletingTheUploadingJobEndsItsTaskAndTheRunGoesOn) {
    auto window = WindowOnService({"--delay-ms", "200"});
    const auto paths = AddMedia(*window, {2 * 1024 * 1024, 1000, 1000});
    window->ToggleRun();
    ASSERT_EQ(StateOf(*window, 0), JOB_UPLOADING);
    window->list()->selectRow(0);
    window->DeleteSelected();
    EXPECT_TRUE(window->is_running());
    // The rows below move up by one, so row 0 is now the second file. It is already uploading when
    // DeleteSelected returns, with no gap in the run.
    EXPECT_EQ(window->model()->job(0)->path, paths[1]);
    EXPECT_EQ(StateOf(*window, 0), JOB_UPLOADING);
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(window->total_label()->text(), "2个上传任务");
    EXPECT_EQ(window->succeeded_label()->text(), "2个上传成功");
    const auto rows = Exported(*window, -1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], paths[1].toStdString());
}

TEST_F(RunTest, JobAddedDuringTheRunIsUploadedInItsTurn) {
    auto window = WindowOnService({"--delay-ms", "100"});
    AddMedia(*window, {1000});
    window->ToggleRun();
    const QString late = Q(Media("late.mp4", 4000));
    // Added once the run has begun, so the run must look for its next job in the current list and
    // not in a copy made at the start.
    ASSERT_TRUE(window->AddJob(late));
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(ProgressCellText(*window, 1), "上传完成");
}

// A new user's session, by mouse and keyboard: keys typed into the dialog, a folder dropped, the
// run started, stopped and started again; after a restart the outcomes are still listed.
TEST_F(RunTest, NewUserSessionByMouseAndKeyboard) {
    auto window = WindowOnService({"--delay-ms", "150"});
    // Starts without keys, as on a first launch, so those used later are the ones typed here.
    window->user_info() = UserInfo{};
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // Set before the click, because the click returns only after the modal dialog has been closed.
    WhenModalOpens([](QWidget* widget) {
        auto* dialog = qobject_cast<CUserInfoDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        QTest::keyClicks(dialog->access_key_edit(), VodServiceProcess::kAccessKey);
        QTest::keyClicks(dialog->secret_key_edit(), VodServiceProcess::kSecretKey);
        QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
    });
    QTest::mouseClick(window->user_info_button(), Qt::LeftButton);
    ASSERT_EQ(window->user_info().secret_key, VodServiceProcess::kSecretKey);

    const auto videos = dir() / "videos";
    std::filesystem::create_directories(videos);
    for (const char* name : {"a.mp4", "b.mov", "c.mkv"}) {
        WriteFile(videos / name, 1536 * 1024);
    }
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(Q(videos))});
    // A drop is preceded by an enter event, as in a real drag. Both go to the viewport, which is
    // where an item view receives them.
    QDragEnterEvent enter(QPoint(40, 40), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window->list()->viewport(), &enter);
    QDropEvent drop(QPointF(40, 40), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window->list()->viewport(), &drop);
    // The dropped folder is taken in through a backlog, so the job count is final just when that
    // has run empty.
    ASSERT_TRUE(WaitUntil([&] { return window->handed_over_backlog() == 0; }));
    ASSERT_EQ(window->model()->total_jobs(), 3);

    QTest::mouseClick(window->run_button(), Qt::LeftButton);
    ASSERT_TRUE(window->is_running());
    // Long enough for the first job to be under way and, with 150 ms added to each answer, short
    // enough that 1.5 MiB is not finished.
    QTest::qWait(200);
    QTest::mouseClick(window->run_button(), Qt::LeftButton);
    EXPECT_FALSE(window->is_running());
    EXPECT_EQ(ProgressCellText(*window, 0), "已停止");
    QTest::mouseClick(window->run_button(), Qt::LeftButton);
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(window->succeeded_label()->text(), "3个上传成功");
    QTest::mouseClick(window->close_button(), Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    // Destroying the first window comes before the second opens on the same data.db, as in a real
    // restart.
    window.reset();

    // Opened without an engine: the outcomes shown must come from the stored rows.
    auto restarted = OpenWindow();
    EXPECT_EQ(restarted->model()->total_jobs(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(ProgressCellText(*restarted, row), "上传完成") << row;
    }
    EXPECT_TRUE(restarted->user_info().access_key.isEmpty()) << "keys are never stored";
}

// A large upload over loopback: reports are merged on their way to the UI thread, the progress
// is redrawn at most once per percent and the speed cell alone about once a second besides, and
// queued work still runs while the upload goes on.
TEST_F(RunTest, LargeUploadRedrawsAtMostOncePerPercentAndKeepsTheWindowResponsive) {
    auto window = WindowOnService();
    const auto big = dir() / "media" / "big.bin";
    std::filesystem::create_directories(big.parent_path());
    std::ofstream(big).close();
    // The size is set to 1 GiB without writing the content, which keeps the preparation quick.
    std::filesystem::resize_file(big, uint64_t(1) << 30);
    ASSERT_TRUE(window->AddJob(Q(big)));

    int redraws = 0;
    int speed_redraws = 0;
    QObject::connect(window->model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex&) {
                         if (from.row() != 0)
                             return;
                         // Signals are sorted by their first column: one that starts at the speed
                         // cell is a refresh of the speed, anything else on this row counts as a
                         // redraw of the progress.
                         if (from.column() == UploadListModel::kSpeedColumn)
                             ++speed_redraws;
                         else
                             ++redraws;
                     });
    // Started before the run so that the measured time covers each speed redraw counted against it
    // later.
    QElapsedTimer uploading;
    uploading.start();
    bool answered_mid_upload = false;
    bool asked = false;
    QString tip;
    QString expected_tip;
    window->show();
    window->ToggleRun();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const UploadJob* job = window->model()->job(0);
            // Taken once, from 5 percent on, so that the upload has had time to build up a rate.
            if (!asked && job->state == JOB_UPLOADING && job->progress >= 5) {
                asked = true;
                // The progress cell's tip: the rate and time left of the same window that the
                // speed cell shows.
                tip = window->model()
                          ->index(0, UploadListModel::kProgressColumn)
                          .data(Qt::ToolTipRole)
                          .toString();
                // Read in the same callback as the tip, so no report can change the rate between
                // the two.
                expected_tip = UploadingToolTip(job->rate.bytes_per_second(),
                                                job->rate.seconds_left(job->total_bytes));
                // A zero timer runs when the event loop gets to it. Finding the job still
                // uploading then proves that reports do not crowd out other work.
                QTimer::singleShot(0, [&] {
                    answered_mid_upload = window->model()->job(0)->state == JOB_UPLOADING;
                });
            }
            return !window->is_running();
        },
        std::chrono::seconds(240)));
    EXPECT_EQ(ProgressCellText(*window, 0), "上传完成");
    EXPECT_TRUE(answered_mid_upload);
    EXPECT_EQ(tip, expected_tip);
    EXPECT_TRUE(tip.contains(QStringLiteral("剩余时间"))) << tip.toStdString();
    // One redraw per shown percentage (at most 100) plus the start and the finish.
    EXPECT_LE(redraws, 102);
    // The lower bound guards against the opposite error, a progress bar that hardly moves because
    // too much was merged.
    EXPECT_GE(redraws, 10);
    // One redraw for each full second and one more: an upload of 10.4 seconds may have 11.
    EXPECT_LE(speed_redraws, uploading.elapsed() / 1000 + 1);
    // A batch holds at least one report, so there can be no more batches than reports.
    EXPECT_LE(window->reports().progress_batches(), window->reports().progress_reports());
}

// With 1,200 jobs the uploading one is the last row: the list shows it, leaves it alone once the
// user scrolls away, follows it again once they scroll back, and a new run shows it again.
TEST_F(RunTest, TheUploadingRowStaysInViewUnlessTheUserScrollsAway) {
    // Its only block never gets an answer: the job stays uploading while the test looks.
    auto window = WindowOnService({"--stall-block", "1"});
    const auto folder = dir() / "many";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 1200; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "clip-%05d.mp4", i);
        // The last file is 100000 bytes, matching the totals reported by hand below; the rest need
        // just one byte.
        WriteFile(folder / name, i == 1199 ? 100000 : 1);
    }
    window->AddFolder(Q(folder));
    // Rows 0 to 1198 are marked as done in the list, so the run's first job to start is row 1199,
    // the last one.
    for (int row = 0; row < 1199; ++row) {
        window->model()->SetState(row, JOB_SUCCEEDED, 0);
    }
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    CUploadListCtrl* list = window->list();
    QScrollBar* bar = list->verticalScrollBar();
    // Asks for the whole row: a row cut off at the viewport's edge does not count as in view.
    auto in_view = [&] {
        const QRect row =
            list->visualRect(window->list()->model()->index(1199, UploadListModel::kNameColumn));
        return list->viewport()->rect().contains(row);
    };

    window->ToggleRun();
    ASSERT_EQ(window->UploadingRow(), 1199);
    EXPECT_TRUE(in_view());
    // Kept to feed progress by hand, since the stalled service will produce none and a report must
    // carry the current task's id.
    const int32_t task = window->model()->job(1199)->task_id;

    bar->setValue(0);  // the user scrolls to the top, as with the mouse wheel
    EXPECT_FALSE(window->follows_uploading_row());
    window->run().OnJobProgress(task, 50000, 100000);
    EXPECT_EQ(bar->value(), 0) << "a report must not take the list from the user";
    EXPECT_FALSE(in_view());

    // Scrolling back is all it takes to resume following; no command or new run is involved.
    bar->setValue(bar->maximum());  // back to the uploading row
    EXPECT_TRUE(window->follows_uploading_row());
    window->run().OnJobProgress(task, 60000, 100000);
    EXPECT_TRUE(in_view());
    bar->setValue(bar->maximum() - 3);  // a few rows up: the uploading row is out of view again
    EXPECT_FALSE(window->follows_uploading_row());

    // The list is scrolled away while nothing uploads, so the next start has to bring the row back
    // by itself.
    window->ToggleRun();  // stop
    bar->setValue(0);
    window->ToggleRun();  // a new run shows its job again
    ASSERT_EQ(window->UploadingRow(), 1199);
    EXPECT_TRUE(in_view());
    SavePicture(window->grab().toImage(), "uploader-1200-jobs.png");
    // Stops the task before the window goes, as the stalled block would otherwise leave it
    // uploading for good.
    window->ToggleRun();
}

}  // namespace

namespace {

// Closing during an upload asks first. Keeping on changes nothing; quitting stops the task and
// leaves the job waiting in data.db, and a window opened later on the same data.db resumes it:
// its first progress report already counts what the service held at the quit.
TEST_F(RunTest, ClosingDuringAnUploadAsksAndAQuitJobResumesFromWhatTheServiceHolds) {
    constexpr size_t kSize = 8 * 1024 * 1024;
    QString path;
    int progress_at_quit = 0;
    {
        // Blocks of 1 MiB over one connection make the 8 MiB file eight steps of 12.5 percent,
        // sent one after another. With no retries, progress depends on these blocks alone.
        auto window = WindowOnService({"--delay-ms", "200"},
                                      "retry_count = 0\nupload_block_size = 1048576\n"
                                      "connections_per_task = 1\n");
        path = AddMedia(*window, {kSize}).front();
        int asked = 0;
        bool quit = false;
        // Stands in for the question to the user: it counts how often it is asked and answers with
        // the current value of quit.
        window->confirm_quit = [&] {
            ++asked;
            return quit;
        };
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_TRUE(window->close());  // nothing uploads: no question
        EXPECT_EQ(asked, 0);
        // Closing hid the window without destroying it, so the same one can be shown again for the
        // upload.
        window->show();

        window->ToggleRun();
        ASSERT_EQ(StateOf(*window, 0), JOB_UPLOADING);
        // At 50 percent about four of the eight blocks are with the service, enough to tell a
        // resumed upload from a fresh one.
        ASSERT_TRUE(WaitUntil([&] { return window->model()->job(0)->progress >= 50; }, kRunLimit));
        EXPECT_FALSE(window->close());  // keep uploading
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(StateOf(*window, 0), JOB_UPLOADING);

        quit = true;
        // Read before the close, while the job still has its task, as the mark that the resumed
        // upload is measured against.
        progress_at_quit = window->model()->job(0)->progress;
        EXPECT_TRUE(window->close());
        EXPECT_EQ(asked, 2);
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(window->model()->job(0)->task_id, 0);
        EXPECT_FALSE(window->run().busy());
        for (const auto& row : Exported(*window, -1))
            EXPECT_EQ(row[2], "0");  // waiting, as data.db had it
    }
    // Had the upload already finished, there would be nothing to resume and the checks below would
    // prove nothing.
    ASSERT_LT(progress_at_quit, 100);

    auto window = OpenWindow(/*with_engine=*/true);
    window->user_info().access_key = VodServiceProcess::kAccessKey;
    window->user_info().secret_key = VodServiceProcess::kSecretKey;
    ASSERT_EQ(window->model()->total_jobs(), 1);
    int first_progress = -1;
    QObject::connect(window->model(), &QAbstractItemModel::dataChanged, [&] {
        const UploadJob* job = window->model()->job(0);
        // Keeps just the first report above zero; later ones would hide where the upload began.
        if (first_progress < 0 && job && job->state == JOB_UPLOADING && job->progress > 0)
            first_progress = job->progress;
    });
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(ProgressCellText(*window, 0), "上传完成");
    // The block in flight at the quit (an eighth) may be lost; a fresh start would report no
    // more than one block first.
    EXPECT_GE(first_progress, progress_at_quit - 13);
    // An absolute floor as well: a fresh start would first report about 12 percent, well below 30.
    EXPECT_GE(first_progress, 30);
    const auto rows = Exported(*window, -1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], path.toStdString());
    EXPECT_EQ(rows[0][2], "3");
}

}  // namespace
