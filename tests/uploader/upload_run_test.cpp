// The upload run without a window: a model, a real data.db and the engine uploading to a real
// vod-service on loopback.
#include "upload_run.h"
#include "file_inspector.h"
#include "job_format.h"
#include "quilloncloud/engine.h"
#include "quilloncloud/engine_settings.h"
#include "run_tally.h"
#include "upload_list_model.h"
#include "upload_record_store.h"
#include "uploader_test_support.h"

#include <QSignalSpy>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

namespace {

using namespace uploader_test;
using qcp_test::VodServiceProcess;

constexpr auto kRunLimit = std::chrono::seconds(60);

class UploadRunTest : public WindowFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store_.open_store(db_path()));
        keys_.access_key = VodServiceProcess::kAccessKey;
        keys_.secret_key = VodServiceProcess::kSecretKey;
    }

    void TearDown() override {
        run_.reset();
        if (engine_started_) {
            quilloncloudpublish::uninit_engine();
        }
        store_.close_store();
        quilloncloudpublish::set_settings_file("");
    }

    // The engine against a service with these fault options, and a run over the model.
    void StartService(std::vector<std::string> service_args = {}) {
        service_ = std::make_unique<VodServiceProcess>(std::move(service_args));
        const auto ini = dir() / "setting.ini";
        std::ofstream(ini) << "upload_request_url = " << service_->upload_url() << "\n"
                           << "retry_count = 0\n";
        quilloncloudpublish::set_settings_file(ini.string());
        quilloncloudpublish::init_engine();
        engine_started_ = true;
        run_ = std::make_unique<UploadRun>(model_, store_, files_, keys_);
    }

    std::vector<QString> AddMedia(const std::vector<size_t>& sizes) {
        std::vector<NewJobRow> rows;
        std::vector<QString> paths;
        for (size_t size : sizes) {
            paths.push_back(Q(Media("clip" + std::to_string(next_media_++) + ".mp4", size)));
            EXPECT_TRUE(store_.add_file(paths.back()));
            NewJobRow row;
            row.path = paths.back();
            rows.push_back(row);
        }
        model_.AddJobs(files_.Inspect(std::move(rows)));
        return paths;
    }

    std::map<QString, int> StoredStates() {
        std::map<QString, int> states;
        store_.load_all([&](const QString& path, int state, int) { states[path] = state; });
        return states;
    }

    UploadListModel model_;
    upload_record_store store_;
    FileInspector files_;
    UserInfo keys_;
    std::unique_ptr<VodServiceProcess> service_;
    std::unique_ptr<UploadRun> run_;
    bool engine_started_ = false;
    int next_media_ = 0;
};

TEST_F(UploadRunTest, ARunUploadsTheJobsInListOrderAndRecordsEachOutcome) {
    StartService();
    const auto paths = AddMedia({3 * 1024 * 1024 + 5, 1000, 2 * 1024 * 1024});
    std::vector<QString> started;
    QObject::connect(run_.get(), &UploadRun::rowAdvanced, [&](int row) {
        const QString path = model_.job(row)->path;
        if (started.empty() || started.back() != path)
            started.push_back(path);
    });
    QSignalSpy ended(run_.get(), &UploadRun::runEnded);

    run_->Begin();
    EXPECT_TRUE(run_->running());
    EXPECT_TRUE(run_->busy());
    ASSERT_TRUE(WaitUntil([&] { return !ended.isEmpty(); }, kRunLimit));
    EXPECT_FALSE(run_->busy());
    EXPECT_EQ(ended.size(), 1);
    EXPECT_EQ(started, paths);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(model_.job(row)->state, JOB_SUCCEEDED) << row;
        EXPECT_EQ(model_.job(row)->task_id, 0) << row;
    }
    for (const auto& [path, state] : StoredStates())
        EXPECT_EQ(state, JOB_SUCCEEDED) << path.toStdString();
}

TEST_F(UploadRunTest, EndStopsTheUploadAndTheNextRunResumesItFromTheTop) {
    StartService({"--delay-ms", "300"});
    AddMedia({2 * 1024 * 1024, 1000});
    run_->Begin();
    ASSERT_EQ(model_.job(0)->state, JOB_UPLOADING);
    QTest::qWait(100);

    run_->End();
    EXPECT_FALSE(run_->busy());
    EXPECT_EQ(model_.job(0)->state, JOB_STOPPED);
    EXPECT_EQ(model_.job(0)->task_id, 0);
    EXPECT_EQ(model_.job(1)->state, JOB_WAITING);
    // A stop is not an outcome: the store still has both waiting.
    for (const auto& [path, state] : StoredStates())
        EXPECT_EQ(state, JOB_WAITING) << path.toStdString();

    run_->Begin();
    EXPECT_EQ(model_.job(0)->state, JOB_UPLOADING);
    ASSERT_TRUE(WaitUntil([&] { return !run_->running(); }, kRunLimit));
    EXPECT_EQ(model_.job(0)->state, JOB_SUCCEEDED);
    EXPECT_EQ(model_.job(1)->state, JOB_SUCCEEDED);
}

// A job started on its own (a retry) keeps the run busy, so that a stop reaches it, and a run
// that is not on starts nothing after it.
TEST_F(UploadRunTest, AJobStartedAloneIsBusyUntilItEndsAndStartsNoOther) {
    StartService({"--delay-ms", "200"});
    AddMedia({1000, 1000});
    QSignalSpy activity(run_.get(), &UploadRun::activityChanged);
    ASSERT_TRUE(run_->StartJob(1));
    EXPECT_FALSE(run_->running());
    EXPECT_TRUE(run_->busy());
    EXPECT_FALSE(activity.isEmpty());
    ASSERT_TRUE(WaitUntil([&] { return !run_->busy(); }, kRunLimit));
    EXPECT_EQ(model_.job(1)->state, JOB_SUCCEEDED);
    EXPECT_EQ(model_.job(0)->state, JOB_WAITING);

    ASSERT_TRUE(run_->StartJob(0));
    run_->End();
    EXPECT_FALSE(run_->busy());
    EXPECT_EQ(model_.job(0)->state, JOB_STOPPED);
}

// An engine that makes no task for a job (id 0) must not leave the run looking busy with
// nothing uploading: the job fails with its reason and the run goes on, or ends when it was the
// last. Every other job uploads through the real engine.
TEST_F(UploadRunTest, AJobTheEngineMakesNoTaskForFailsAndTheRunGoesOn) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        int refused_row;
    };
    const Case cases[] = {{"the first of two", {1000, 2000}, 0},
                          {"the only one", {1000}, 0},
                          {"the last of two", {1000, 2000}, 1}};
    StartService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> listed;
        for (int row = 0; model_.job(row); ++row)
            listed.push_back(row);
        model_.RemoveRows(std::move(listed));
        const auto paths = AddMedia(c.sizes);
        const QString refused = paths[c.refused_row];
        run_->UseTaskMaker([&](const char* path, const char* token,
                               const quilloncloudpublish::upload_task_callbacks& callbacks) {
            return QString::fromLocal8Bit(path) == refused
                       ? 0
                       : quilloncloudpublish::create_upload_task(path, token, callbacks);
        });
        QSignalSpy ended(run_.get(), &UploadRun::runEnded);
        QSignalSpy job_ended(run_.get(), &UploadRun::jobEnded);

        run_->Begin();
        ASSERT_TRUE(WaitUntil([&] { return !ended.isEmpty(); }, kRunLimit));
        EXPECT_EQ(ended.size(), 1);
        EXPECT_FALSE(run_->running());
        EXPECT_FALSE(run_->busy());
        EXPECT_EQ(job_ended.size(), static_cast<int>(c.sizes.size()));
        const auto stored = StoredStates();
        for (int row = 0; row < static_cast<int>(c.sizes.size()); ++row) {
            const UploadJob* job = model_.job(row);
            ASSERT_TRUE(job) << row;
            const bool was_refused = row == c.refused_row;
            EXPECT_EQ(job->state, was_refused ? JOB_FAILED : JOB_SUCCEEDED) << row;
            EXPECT_EQ(job->task_id, 0) << row;
            EXPECT_EQ(job->failure_reason.isEmpty(), !was_refused) << row;
            EXPECT_EQ(stored.at(job->path), job->state) << row;
        }
    }
}

// A resumed upload's first report gives what the service already held; the speed counts only
// what is sent after it.
TEST_F(UploadRunTest, TheSpeedOfAResumedUploadCountsOnlyBytesSentInThisRun) {
    UploadRun run(model_, store_, files_, keys_);
    AddMedia({10});
    model_.JobStarted(0, 9, MonotonicMilliseconds() - 1000);
    const QModelIndex speed = model_.index(0, UploadListModel::kSpeedColumn);

    constexpr uint64_t kTotal = 1000ull * 1024 * 1024;
    constexpr uint64_t kHeld = 500ull * 1024 * 1024;
    run.RefreshSpeeds();  // a tick before the first report: the count is not known yet
    QTest::qWait(200);
    run.OnJobProgress(9, kHeld, kTotal);
    QTest::qWait(500);
    run.OnJobProgress(9, kHeld + 20 * 1024 * 1024, kTotal);  // one more percent
    run.RefreshSpeeds();
    // 20 MiB in about half a second is some 40,000 KB/s; counting the held half would be
    // hundreds of thousands.
    const double kb_per_second =
        speed.data().toString().section(' ', 0, 0, QString::SectionSkipEmpty).toDouble();
    EXPECT_GT(kb_per_second, 5000.0) << speed.data().toString().toStdString();
    EXPECT_LT(kb_per_second, 200000.0) << speed.data().toString().toStdString();
}

// A job that waits, for the network or before a retry, moves nothing: the run's speed falls to
// nothing and its time left is not known, instead of standing at the rate from before the wait.
TEST_F(UploadRunTest, WhileAJobWaitsTheRunsSpeedFalls) {
    struct Case {
        const char* name;
        std::function<void(UploadRun&, int32_t task)> wait;
    };
    const Case cases[] = {
        {"for the network", [](UploadRun& run, int32_t task) { run.OnJobNetworkWait(task, true); }},
        {"before a retry", [](UploadRun& run, int32_t task) { run.OnJobRetry(task, 1, 3, 30000); }},
    };
    UploadRun run(model_, store_, files_, keys_);
    AddMedia({10});
    constexpr uint64_t kTotal = 100ull * 1024 * 1024;
    int32_t task = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++task;
        model_.JobStarted(0, task, MonotonicMilliseconds());
        RunTally tally;
        tally.Begin();
        run.OnJobProgress(task, 0, kTotal);
        run.OnJobConfirmed(task, 0);
        tally.Look(model_);
        QTest::qWait(300);
        run.OnJobProgress(task, 10 * 1024 * 1024, kTotal);
        run.OnJobConfirmed(task, 10 * 1024 * 1024);
        ASSERT_GT(tally.Look(model_).bytes_per_second, 1e6);
        ASSERT_TRUE(tally.Look(model_).seconds_left.has_value());

        c.wait(run, task);
        run.RefreshSpeeds();
        const RunTally::Glance glance = tally.Look(model_);
        EXPECT_EQ(glance.bytes_per_second, 0.0);
        EXPECT_FALSE(glance.seconds_left.has_value());
        EXPECT_EQ(glance.done, 10u * 1024 * 1024) << "what was sent stays counted";
        model_.JobStopped(0);
    }
}

// Against a service that takes 1.5 MB/s, the footer's speed is what the service takes, not
// what the sockets' buffers swallow at each file's start: the three blocks of a 6 MiB file are
// handed to the sockets in a few milliseconds and then wait seconds for the service.
TEST_F(UploadRunTest, TheRunsSpeedFollowsWhatARateLimitedServiceTakes) {
    constexpr double kRate = 1500000;
    StartService({"--rate-limit", "1500000"});
    AddMedia({6 * 1024 * 1024, 6 * 1024 * 1024, 6 * 1024 * 1024});
    RunTally tally;
    tally.Begin();
    QObject::connect(run_.get(), &UploadRun::jobEnded, [&](int row, int status) {
        tally.JobEnded(status == 0, model_.job(row)->file_size);
    });
    QSignalSpy ended(run_.get(), &UploadRun::runEnded);
    std::vector<double> speeds;
    const auto began = std::chrono::steady_clock::now();
    run_->Begin();
    tally.Look(model_);  // as the footer does when the run begins
    for (int i = 0; i < 240 && ended.isEmpty(); ++i) {
        QTest::qWait(250);
        const RunTally::Glance glance = tally.Look(model_);
        if (glance.bytes_per_second > 0)
            speeds.push_back(glance.bytes_per_second);
    }
    ASSERT_FALSE(ended.isEmpty());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::sort(speeds.begin(), speeds.end());
    ASSERT_FALSE(speeds.empty());
    const double median = speeds[speeds.size() / 2];
    std::printf("run %.1f s for 18 MiB (%.0f B/s); footer median %.0f B/s, max %.0f B/s\n", seconds,
                18.0 * 1024 * 1024 / seconds, median, speeds.back());
    EXPECT_LT(median, kRate * 1.6);
    EXPECT_GT(median, kRate * 0.4);
    // Counting the blocks handed to the sockets, the first look after the start sees a whole
    // file sent in a quarter of a second: over ten times the rate.
    EXPECT_LT(speeds.back(), kRate * 2.5);
}

}  // namespace
