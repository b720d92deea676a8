// Reset, delete and export of a long job list: done in steps behind a progress dialog, so the
// window goes on answering, and whatever is stopped half way leaves the list and data.db alike.
// Real widgets offscreen and a real data.db.
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"
#include "work_progress_dialog.h"

#include <QProgressDialog>
#include <QTimer>

#include <fstream>

#include <sqlite3.h>

namespace {

using namespace uploader_test;

// Enough jobs that none of the commands ends within one slice on any machine.
constexpr int kJobs = 30000;

class ListWorkTest : public WindowFixture {
  protected:
    // data.db holding kJobs finished jobs (their files need not exist: a missing one is listed
    // as missing), then a window over it.
    std::unique_ptr<CUploaderDialog> WindowOverManyJobs() {
        {
            upload_record_store store;
            EXPECT_TRUE(store.open_store(db_path()));
            QStringList paths;
            for (int i = 0; i < kJobs; ++i)
                paths.push_back(Q(dir() / "media" / ("clip" + std::to_string(i) + ".mp4")));
            store.add_files(paths);
        }
        {
            // Finished, in one statement: the store's own writes go one job at a time.
            sqlite3* db = nullptr;
            EXPECT_EQ(sqlite3_open(db_path().toUtf8().constData(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, "UPDATE upload_file SET state=3, url='http://h/f'", nullptr,
                                   nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        }
        auto window = ShownWindow();
        EXPECT_EQ(window->model()->total_jobs(), kJobs);
        return window;
    }

    // Runs the command and counts the window's event-loop turns until its work ends; the
    // progress dialog it showed, if any, is noted.
    struct Outcome {
        bool stepped = false;  // the command returned with its work still going on
        bool dialog_shown = false;
        int turns_while_working = 0;
        bool cancelled = false;
    };
    Outcome RunAndWait(CUploaderDialog& window, int command, bool cancel_once_shown = false) {
        Outcome outcome;
        bool ended = false;
        QObject::connect(&window, &CUploaderDialog::listWorkFinished, &window, [&](bool cancelled) {
            ended = true;
            outcome.cancelled = cancelled;
        });
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (SteppedWork* work = window.list_work()) {
                ++outcome.turns_while_working;
                const auto* shown = dynamic_cast<WorkProgressDialog*>(work->watcher());
                if (shown && shown->dialog() && shown->dialog()->isVisible()) {
                    outcome.dialog_shown = true;
                    if (cancel_once_shown)
                        shown->dialog()->cancel();
                }
            }
        });
        ticker.start(0);
        window.RunCommand(command);
        outcome.stepped = window.list_work() != nullptr;
        EXPECT_TRUE(WaitUntil([&] { return ended; }, std::chrono::seconds(120)));
        return outcome;
    }

    int StoredJobs(CUploaderDialog& window) {
        int count = 0;
        window.store().load_all([&count](const QString&, int, int) { ++count; });
        return count;
    }
};

struct StepCase {
    const char* name;
    int command;
    int jobs_left;
    int state_left;
};

class ListWorkSteps : public ListWorkTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(ListWorkSteps, ManyJobsGoInStepsAndTheWindowAnswersMeanwhile) {
    const StepCase& c = GetParam();
    auto window = WindowOverManyJobs();
    window->list()->selectAll();
    const Outcome outcome = RunAndWait(*window, c.command);
    EXPECT_TRUE(outcome.stepped);
    EXPECT_TRUE(outcome.dialog_shown);
    EXPECT_GE(outcome.turns_while_working, 1);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(window->model()->total_jobs(), c.jobs_left);
    EXPECT_EQ(StoredJobs(*window), c.jobs_left);
    if (c.jobs_left > 0) {
        EXPECT_EQ(window->model()->job(0)->state, c.state_left);
        EXPECT_EQ(window->model()->job(kJobs - 1)->state, c.state_left);
        int stored_in_state = 0;
        window->store().load_all([&](const QString&, int state, int) {
            stored_in_state += state == c.state_left ? 1 : 0;
        });
        EXPECT_EQ(stored_in_state, kJobs);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ListWorkSteps,
                         ::testing::Values(StepCase{"Reset", CUploaderDialog::kCmdReset, kJobs,
                                                    JOB_WAITING},
                                           StepCase{"Delete", CUploaderDialog::kCmdDelete, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListWorkTest, ACancelledDeleteLeavesTheListAndDataDbAlike) {
    auto window = WindowOverManyJobs();
    window->list()->selectAll();
    const Outcome outcome = RunAndWait(*window, CUploaderDialog::kCmdDelete, true);
    ASSERT_TRUE(outcome.dialog_shown);
    EXPECT_TRUE(outcome.cancelled);
    const int listed = window->model()->total_jobs();
    ASSERT_GT(listed, 0);
    EXPECT_LT(listed, kJobs);
    EXPECT_EQ(StoredJobs(*window), listed);
    // Deleted from the bottom up: what is left is the top of the list.
    EXPECT_EQ(window->model()->job(listed - 1)->path,
              Q(dir() / "media" / ("clip" + std::to_string(listed - 1) + ".mp4")));
}

TEST_F(ListWorkTest, ExportOfManyJobsWritesEveryLineWhileTheWindowGoesOn) {
    auto window = WindowOverManyJobs();
    const auto out = dir() / "all.txt";
    window->choose_export_file = [&] { return Q(out); };
    RunAndWait(*window, CUploaderDialog::kCmdExportAll);
    std::ifstream in(out, std::ios::binary);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        if (lines == 0 || lines == kJobs - 1) {
            EXPECT_EQ(line,
                      Q(dir() / "media" / ("clip" + std::to_string(lines) + ".mp4")).toStdString() +
                          ",http://h/f,3,0\r");
        }
        ++lines;
    }
    EXPECT_EQ(lines, kJobs);
}

}  // namespace
