// The job list's commands without a window: a list model, a real data.db, and the test answering
// what the commands ask. After every command the list and data.db must tell the same story, as
// the next start would list it.
#include "job_list_commands.h"
#include "file_inspector.h"
#include "upload_list_model.h"
#include "upload_record_store.h"
#include "upload_run.h"
#include "uploader_test_support.h"

#include <QFileInfo>
#include <QSignalSpy>

#include <sys/stat.h>

#include <fstream>
#include <numeric>

namespace {

using namespace uploader_test;

// One job as the list shows it, or as data.db keeps it.
struct Seen {
    QString name;
    JobState state;
    bool held;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.name.toStdString() << "/" << seen.state << (seen.held ? "/held" : "");
}

class JobListCommandsTest : public WindowFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store_.open_store(db_path()));
        JobListCommands::Asks asks;
        asks.confirm = [this](const QString& question) {
            questions_.push_back(question);
            return answer_;
        };
        asks.tell = [this](const QString& message) { told_.push_back(message); };
        asks.inform = [this](const QString& message) { informed_.push_back(message); };
        asks.choose_export_file = [this] { return export_path_; };
        asks.watch = [this](const QString&) -> std::unique_ptr<SteppedWork::Watcher> {
            return std::make_unique<Watcher>(*this);
        };
        commands_ = std::make_unique<JobListCommands>(model_, store_, files_, run_, db_path(),
                                                      std::move(asks));
    }

    void TearDown() override {
        commands_.reset();
        store_.close_store();
    }

    // Shows nothing, and asks to stop once it has been shown stop_after times.
    struct Watcher : SteppedWork::Watcher {
        explicit Watcher(JobListCommandsTest& test) : test(test) {}
        void Show(const SteppedWork::Progress&) override { ++test.shown_; }
        bool Stopped() const override {
            return test.stop_after_ > 0 && test.shown_ >= test.stop_after_;
        }
        void Hide() override { ++test.hidden_; }
        JobListCommandsTest& test;
    };

    std::vector<Seen> Listed() const {
        std::vector<Seen> jobs;
        for (int row = 0; row < model_.rowCount(); ++row) {
            if (const UploadJob* job = model_.job(row)) {
                jobs.push_back({QFileInfo(job->path).fileName(), job->state, job->held});
            }
        }
        return jobs;
    }

    std::vector<Seen> Stored() {
        std::vector<Seen> jobs;
        store_.load_jobs([&](const upload_record_store::stored_job& job) {
            jobs.push_back({QFileInfo(job.path).fileName(), job.state, job.held});
        });
        return jobs;
    }

    // The jobs in order, each "name", with "!" for a held one and "=done" or "=failed" for a
    // finished one: "b! c=done".
    static std::vector<Seen> Jobs(const char* list) {
        std::vector<Seen> jobs;
        for (const QString& word : QString::fromUtf8(list).split(u' ', Qt::SkipEmptyParts)) {
            Seen seen{word.section(u'=', 0, 0), JOB_WAITING, false};
            if (word.endsWith(QLatin1String("=done"))) {
                seen.state = JOB_SUCCEEDED;
            } else if (word.endsWith(QLatin1String("=failed"))) {
                seen.state = JOB_FAILED;
            }
            seen.held = seen.name.endsWith(u'!');
            seen.name.remove(u'!');
            jobs.push_back(seen);
        }
        return jobs;
    }

    // Runs the event loop until the stepped work has ended; whether it was cancelled.
    bool WaitForWork() {
        if (commands_->work() == nullptr) {
            return false;
        }
        QSignalSpy ended(commands_.get(), &JobListCommands::workFinished);
        EXPECT_TRUE(WaitUntil([&] { return !ended.isEmpty(); }, std::chrono::seconds(60)));
        return !ended.isEmpty() && ended.front().front().toBool();
    }

    UploadListModel model_;
    upload_record_store store_;
    FileInspector files_;
    UserInfo keys_;
    UploadRun run_{model_, store_, files_, keys_};
    std::unique_ptr<JobListCommands> commands_;
    std::vector<QString> informed_;
    QString export_path_;
    int shown_ = 0;
    int hidden_ = 0;
    int stop_after_ = 0;
};

// Only files that can be uploaded are stored: anything else is refused before data.db hears of
// it, named to the user, and a file listed already is neither stored twice nor refused.
TEST_F(JobListCommandsTest, AddStoresOnlyReadableRegularFilesAndNamesTheRest) {
    const QString clip = Q(Media("clip.mp4", 10));
    const QString other = Q(Media("other.mp4", 10));
    std::filesystem::create_directories(dir() / "media" / "folder");
    ASSERT_EQ(::mkfifo((dir() / "media" / "pipe").c_str(), 0600), 0);
    const QString unreadable = Q(Media("secret.mp4", 10));
    ASSERT_EQ(::chmod(unreadable.toUtf8().constData(), 0), 0);
    const QStringList refused = {Q(dir() / "media" / "missing.mp4"), Q(dir() / "media" / "folder"),
                                 Q(dir() / "media" / "pipe")};
    QSignalSpy refused_count(commands_.get(), &JobListCommands::filesRefused);

    ASSERT_TRUE(commands_->AddJob(clip));
    QStringList batch = refused;
    batch << clip << other;
    if (::access(unreadable.toUtf8().constData(), R_OK) != 0) {
        batch << unreadable;  // root reads every file; elsewhere it is refused as well
    }
    QStringList refused_here;
    commands_->AddFiles(batch, &refused_here);
    commands_->TellRefused(refused_here);

    EXPECT_EQ(Listed(), Jobs("clip.mp4 other.mp4"));
    EXPECT_EQ(Stored(), Listed());
    ASSERT_EQ(told_.size(), 1u);
    for (const QString& path : refused) {
        EXPECT_TRUE(told_.front().contains(path)) << path.toStdString();
    }
    EXPECT_FALSE(told_.front().contains(clip));
    ASSERT_EQ(refused_count.size(), 1);
    EXPECT_EQ(refused_count.front().front().toInt(), batch.size() - 2);
}

// Moves, holds, resets and deletes: each changes data.db as it changes the list, so that the
// next start lists the same jobs in the same order, held and finished as they were.
TEST_F(JobListCommandsTest, DataDbFollowsEveryCommandOnTheList) {
    QStringList paths;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        paths << Q(Media(name, 10));
    }
    QStringList refused;
    commands_->AddFiles(paths, &refused);
    ASSERT_TRUE(refused.isEmpty());
    const auto finish = [&](int row, JobState state) {
        model_.SetState(row, state, state == JOB_FAILED ? 132 : 0);
        ASSERT_TRUE(store_.set_state(model_.job(row)->path, state, state == JOB_FAILED ? 132 : 0,
                                     std::string_view()));
    };
    finish(2, JOB_SUCCEEDED);
    finish(4, JOB_FAILED);

    const struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<Seen> expected;
    } steps[] = {
        {"b and d to the top",
         [&] {
             EXPECT_EQ(commands_->Move({1, 3}, UploadListModel::Move::kToTop),
                       (std::vector<int>{0, 1}));
         },
         Jobs("b d a c=done e=failed f")},
        {"f up one, past e", [&] { commands_->Move({5}, UploadListModel::Move::kUp); },
         Jobs("b d a c=done f e=failed")},
        {"hold d, f and the finished c (which stays as it is)",
         [&] {
             commands_->Hold({1, 3, 4}, true);
         },
         Jobs("b d! a c=done f! e=failed")},
        {"release d", [&] { commands_->Hold({1}, false); }, Jobs("b d a c=done f! e=failed")},
        {"reset c and e",
         [&] {
             commands_->Reset({3, 5});
             EXPECT_FALSE(WaitForWork()) << "a short reset ends within its first slice";
         },
         Jobs("b d a c f! e")},
        {"delete b, a and the placeholder below the jobs",
         [&] {
             commands_->Delete({0, 2, 7});
         },
         Jobs("d c f! e")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(commands_->work(), nullptr);
        EXPECT_EQ(Listed(), step.expected);
        EXPECT_EQ(Stored(), step.expected);
    }
    EXPECT_EQ(questions_.size(), 2u) << "reset and delete ask first";
    EXPECT_EQ(model_.rowCount(), UploadListModel::kMinimumRows);
}

// A delete of many jobs goes in slices; stopped after its first shown slice, it leaves the jobs
// it had not reached both listed and in data.db, and those it had reached in neither.
TEST_F(JobListCommandsTest, ALongDeleteStoppedHalfWayLeavesTheListAndDataDbAlike) {
    constexpr int kJobs = 60000;
    QStringList paths;
    std::vector<NewJobRow> rows(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        paths << QStringLiteral("/nowhere/clip%1.mp4").arg(i, 5, 10, QLatin1Char('0'));
        rows[size_t(i)].path = paths.back();
    }
    ASSERT_EQ(store_.add_files(paths, 1), std::vector<bool>(kJobs, true));
    model_.AddJobs(std::move(rows));
    std::vector<int> all(kJobs);
    std::iota(all.begin(), all.end(), 0);
    stop_after_ = 1;

    commands_->Delete(all);
    ASSERT_NE(commands_->work(), nullptr) << "so many rows outlast one slice";
    EXPECT_TRUE(WaitForWork()) << "stopped";
    EXPECT_EQ(shown_, 1);
    EXPECT_EQ(hidden_, 1);
    const std::vector<Seen> left = Listed();
    EXPECT_GT(left.size(), 0u);
    EXPECT_LT(left.size(), size_t(kJobs));
    EXPECT_EQ(Stored(), left);
    // From the bottom up: what is left is the top of the list, in its order.
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.front().name, QStringLiteral("clip00000.mp4"));
    EXPECT_EQ(left.back().name,
              QStringLiteral("clip%1.mp4").arg(left.size() - 1, 5, 10, QLatin1Char('0')));
}

// The export runs on a thread of its own and ends through the stepped work, window or not: the
// chosen state's jobs are in the file, and the user is told how many lines were written.
TEST_F(JobListCommandsTest, ExportWritesTheChosenStateAndSaysHowManyLines) {
    QStringList refused;
    commands_->AddFiles({Q(Media("a.mp4", 5)), Q(Media("b.mp4", 5)), Q(Media("c.mp4", 5))},
                        &refused);
    ASSERT_TRUE(store_.set_state(model_.job(0)->path, JOB_SUCCEEDED, 0, std::string_view("u/a")));
    ASSERT_TRUE(store_.set_state(model_.job(2)->path, JOB_SUCCEEDED, 0, std::string_view("u/c")));
    ASSERT_TRUE(store_.set_state(model_.job(1)->path, JOB_FAILED, 132, std::string_view()));

    commands_->Export(JOB_SUCCEEDED);  // the user cancels the file dialog
    EXPECT_EQ(commands_->work(), nullptr);
    EXPECT_TRUE(informed_.empty());

    export_path_ = Q(dir() / "export.txt");
    commands_->Export(JOB_SUCCEEDED);
    if (commands_->work() != nullptr) {
        EXPECT_FALSE(WaitForWork());
    }
    std::ifstream in(export_path_.toStdString(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, (model_.job(0)->path + ",u/a,3,0\r\n" + model_.job(2)->path + ",u/c,3,0\r\n")
                        .toStdString());
    ASSERT_EQ(informed_.size(), 1u);
    EXPECT_TRUE(informed_.front().startsWith(QStringLiteral("已导出 2 行到")))
        << informed_.front().toStdString();
    EXPECT_TRUE(told_.empty());
}

}  // namespace
