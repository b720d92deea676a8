// Whole uploads through the engine's facade to a real vod-service, each checked by downloading
// what arrived.
#include "engine_harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include <thread>

using namespace e2e;

namespace {

struct size_case {
    uint64_t size;
    int connections;
    int block_size;
};

std::ostream& operator<<(std::ostream& out, const size_case& c) {
    return out << c.size << " bytes, " << c.connections << " connections, " << c.block_size
               << "-byte blocks";
}

class UploadSizes : public EngineTest, public ::testing::WithParamInterface<size_case> {};

}  // namespace

TEST_P(UploadSizes, ArrivesByteForByte) {
    const size_case c = GetParam();
    start_service();
    start_engine({c.connections, c.block_size});
    auto path = make_file(files.path(), "clip.mp4", c.size);
    task_report report;
    upload(path, report);
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    ASSERT_FALSE(report.url.empty());
    EXPECT_EQ(download(report.url), read_file(path));
    EXPECT_FALSE(report.done_exceeded_total);
    EXPECT_EQ(report.total, c.size);
    // Every byte counted once: the service saw exactly the file's size in blocks.
    EXPECT_EQ(block_bytes_logged(c.size), c.size);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(report.calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UploadSizes,
    ::testing::Values(size_case{1, 3, 1024}, size_case{1023, 1, 1024}, size_case{1024, 3, 1024},
                      size_case{1025, 3, 1024}, size_case{1025, 1, 1024},
                      size_case{2097151, 3, 2097152}, size_case{2097152, 1, 2097152},
                      size_case{2097153, 3, 2097152}, size_case{10000000, 3, 2097152},
                      size_case{10000000, 1, 4194304}, size_case{10000000, 6, 1048576},
                      size_case{100000000, 3, 2097152}));

namespace {

// Sockets this process has open now: the engine's connections to the service (and the few of
// libcurl's own wake-up pair).
int open_sockets() {
    int count = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
        if (!link_ec && target.string().rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

}  // namespace

// A link whose far end answers each block 100 ms late leaves every connection waiting most of
// the time: "auto" adds connections, splitting the ranges of running ones, and the file still
// arrives byte for byte with every byte sent once; a number is exactly that many connections.
TEST_F(EngineTest, AutoConnectionsGrowWhereAnswersWaitAndANumberIsKept) {
    const struct {
        const char* connections;
        int fewest_sockets;
        int most_connections;
    } cases[] = {
        {"2", 1, 2},
        {"auto", 6, 16},
    };
    start_service({"--delay-ms", "100"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connections);
        start_engine(
            {0, 64 * 1024, 60, {}, std::string("connections_per_task = ") + c.connections});
        const int idle_sockets = open_sockets();
        const uint64_t size = 4 * 1024 * 1024 + 777;
        auto path = make_file(files.path(), std::string("clip-") + c.connections, size);
        const size_t log_before = service->log().size();
        task_report report;
        start_upload(path, report);
        // Sampled while the upload runs (at most two minutes).
        int most = 0;
        for (int turn = 0; turn < 24000 && !report.wait(0s); ++turn) {
            most = std::max(most, open_sockets() - idle_sockets);
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(report.wait(1s));
        EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
        EXPECT_EQ(download(report.url), read_file(path));
        EXPECT_EQ(block_bytes_logged(size, log_before), size);
        // One more for the upload request's or scene query's connection on its way out.
        EXPECT_GE(most, c.fewest_sockets);
        EXPECT_LE(most, c.most_connections + 1);
        stop_engine();
    }
}

// Files uploading at once on eight connections each: the engine reads each connection's blocks
// ahead together with its siblings' and digests them side by side, and the service digests the
// bodies of many connections in one pass. The service answers a block whose digest is not the
// one it computes with a refusal, so each file arriving whole means every digest on both sides
// came out right.
TEST_F(EngineTest, FilesOnEightConnectionsEachAtOnceArriveWhole) {
    start_service();
    start_engine({8, 256 * 1024});
    const uint64_t sizes[] = {8 * 1024 * 1024 + 1, 8 * 1024 * 1024 + 777, 6 * 1024 * 1024,
                              5 * 1024 * 1024 + 65535};
    std::vector<std::filesystem::path> paths;
    std::vector<std::unique_ptr<task_report>> reports;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        paths.push_back(make_file(files.path(), "clip-" + std::to_string(i), sizes[i]));
        reports.push_back(std::make_unique<task_report>());
    }
    for (size_t i = 0; i < paths.size(); ++i)
        start_upload(paths[i], *reports[i]);
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].filename().string());
        ASSERT_TRUE(reports[i]->wait(120s)) << "the task never ended";
        EXPECT_EQ(reports[i]->status, 0) << qcp::status_message(reports[i]->status);
        EXPECT_EQ(download(reports[i]->url), read_file(paths[i]));
    }
}

TEST_F(EngineTest, EmptyMissingAndSpecialFilesEndWithLocalFileNotFoundAndSayWhich) {
    start_service();
    start_engine({});
    std::filesystem::create_directory(files.path() / "folder.mp4");
    const struct {
        std::filesystem::path path;
        const char* reason;
    } cases[] = {
        {make_file(files.path(), "empty.mp4", 0), "the local file is empty"},
        {files.path() / "missing.mp4", "the local file is missing or out of reach"},
        {files.path() / "folder.mp4", "the path is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        task_report report;
        int32_t id = start_upload(c.path, report);
        EXPECT_NE(id, 0);
        ASSERT_TRUE(report.wait());
        EXPECT_EQ(report.status, -1009);
        EXPECT_STREQ(qcp::status_message(report.status), "local file not found");
        std::lock_guard<std::mutex> guard(report.lock);
        EXPECT_EQ(report.reason, c.reason);
    }
    EXPECT_EQ(service->log().find("POST"), std::string::npos) << service->log();
}

TEST_F(EngineTest, ResumedUploadSendsOnlyTheMissingBytes) {
    // First attempt: the fifth block fails, after some blocks have been taken.
    start_service({"--fail-block", "5:500"});
    start_engine({1, 1048576});
    const uint64_t size = 10 * 1048576 + 12345;
    auto path = make_file(files.path(), "long.mp4", size);
    {
        task_report report;
        upload(path, report);
        EXPECT_EQ(report.status, -1007);
    }
    // Blocks 1-4 taken; block 5 refused.
    const uint64_t held = block_bytes_logged(4u * 1048576);
    ASSERT_EQ(held, 4u * 1048576);
    stop_engine();

    // Second attempt against the restarted service: only what it lacks goes out.
    service->restart(std::vector<std::string>{});
    const size_t log_start = service->log().size();
    start_engine({3, 1048576});
    task_report report;
    upload(path, report);
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    EXPECT_EQ(block_bytes_logged(size - held, log_start), size - held);
    EXPECT_EQ(report.first_done, held);  // the first report: what the service already holds
    EXPECT_EQ(download(report.url), read_file(path));
}

TEST_F(EngineTest, FileAlreadyCompleteOnTheServiceEndsWithSuccessAtOnce) {
    start_service();
    start_engine({3, 1048576});
    auto path = make_file(files.path(), "twice.mp4", 3 * 1048576);
    task_report first, second;
    upload(path, first);
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(block_bytes_logged(3 * 1048576), 3u * 1048576);  // the service has logged them all
    const size_t log_start = service->log().size();
    upload(path, second);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.url, first.url);  // the scene query's answer names the file
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logged_block_bytes(service->log().substr(log_start)), 0u);
    EXPECT_NE(service->log().find("POST /u/", log_start), std::string::npos);  // scene query
}

namespace {

struct failure_case {
    const char* name;
    std::vector<std::string> service_args;
    int low_speed_time;
    int32_t expected;
};

std::ostream& operator<<(std::ostream& out, const failure_case& c) {
    return out << c.name;
}

class UploadFailures : public EngineTest, public ::testing::WithParamInterface<failure_case> {};

}  // namespace

TEST_P(UploadFailures, EndOnceWithTheirStatus) {
    const failure_case c = GetParam();
    start_service(c.service_args);
    start_engine({3, 1048576, c.low_speed_time});
    auto path = make_file(files.path(), "clip.mp4", 5 * 1048576);
    task_report report;
    auto started = std::chrono::steady_clock::now();
    upload(path, report);
    EXPECT_EQ(report.status, c.expected) << qcp::status_message(report.status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(report.calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UploadFailures,
    ::testing::Values(failure_case{"ServiceStatus", {"--upload-status", "132"}, 60, 132},
                      failure_case{"UnlistedServiceStatus", {"--upload-status", "150"}, 60, 150},
                      failure_case{"Checksum401", {"--fail-block", "2:401"}, 60, -1005},
                      failure_case{"Forbidden403", {"--fail-block", "1:403"}, 60, -1006},
                      failure_case{"Internal500", {"--fail-block", "3:500"}, 60, -1007},
                      failure_case{"StalledBlock", {"--stall-block", "2"}, 2, -1001},
                      // The first block of a connection: on a kept-alive one, libcurl would
                      // resend the block on a fresh connection instead, and succeed.
                      failure_case{"DroppedConnection", {"--drop-block", "1"}, 60, -1001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, WrongSecretIsRefusedByTheService) {
    start_service();
    start_engine({});
    auto path = make_file(files.path(), "clip.mp4", 1000);
    task_report report;
    std::string token =
        qcp::build_upload_token(path.string(), 1000, qcp_test::VodServiceProcess::kAccessKey,
                                "not-the-secret", "", "", true);
    qcp::create_upload_task(path.c_str(), token.c_str(),
                            {.progress = &task_report::on_progress,
                             .state = &task_report::on_state,
                             .user_data = &report});
    ASSERT_TRUE(report.wait());
    EXPECT_EQ(report.status, 132);
}

TEST_F(EngineTest, RefusedConnectionIsANetworkError) {
    start_service();
    const std::string dead = "http://127.0.0.1:" + std::to_string(service->port()) + "/upload";
    service->stop();
    start_engine({3, 1048576, 60, dead});
    auto path = make_file(files.path(), "clip.mp4", 1000);
    task_report report;
    upload(path, report);
    EXPECT_EQ(report.status, -1001);
}

TEST_F(EngineTest, FileDeletedMidUploadCannotBeRead) {
    start_service({"--delay-ms", "150"});
    start_engine({1, 1024});
    auto path = make_file(files.path(), "vanishing.mp4", 64 * 1024);
    task_report report;
    start_upload(path, report);
    // Wait for the first block to be under way, then take the file away.
    ASSERT_TRUE(report.wait_for_progress());
    std::filesystem::remove(path);
    ASSERT_TRUE(report.wait());
    EXPECT_EQ(report.status, -1004);
}

TEST_F(EngineTest, StoppedAndRemovedTaskReportsNothingMore) {
    start_service({"--delay-ms", "100"});
    start_engine({3, 1024});
    auto path = make_file(files.path(), "clip.mp4", 256 * 1024);
    task_report report;
    int32_t id = start_upload(path, report);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(qcp::stop_task(id));
    qcp::remove_task(id);
    int progress_after_stop;
    {
        std::lock_guard<std::mutex> guard(report.lock);
        progress_after_stop = report.progress_calls;
    }
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(report.calls(), 0);
    {
        std::lock_guard<std::mutex> guard(report.lock);
        EXPECT_EQ(report.progress_calls, progress_after_stop);
    }
    EXPECT_FALSE(qcp::start_task(id));
    EXPECT_FALSE(qcp::stop_task(id));
    qcp::remove_task(id);  // unknown by now: nothing happens
}

TEST_F(EngineTest, StartAndStopAnswerByIdAndTaskIdsAreNeverReused) {
    start_service();
    start_engine({});
    auto path = make_file(files.path(), "clip.mp4", 5000);
    task_report a, b, c;
    int32_t first = start_upload(path, a);
    ASSERT_TRUE(a.wait());
    int32_t second = start_upload(path, b);
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(second, first + 1);
    EXPECT_FALSE(qcp::start_task(first));  // finished tasks are gone
    EXPECT_FALSE(qcp::start_task(987654));
    int32_t third = start_upload(path, c);
    EXPECT_EQ(third, second + 1);
    ASSERT_TRUE(c.wait());
}

// An engine that is not running (libcurl refused to start, or init_engine never came) can carry
// no upload: the task ends at once with the reason instead of a network error to retry, and
// leaves nothing registered. Once the engine runs, init_engine succeeds without a reason.
TEST(EngineStart, TaskWithoutARunningEngineEndsAtOnceSayingWhy) {
    task_report report;
    const int32_t id = qcp::create_upload_task("/nonexistent/clip.mp4", "token",
                                               {.progress = &task_report::on_progress,
                                                .state = &task_report::on_state,
                                                .retry = &task_report::on_retry,
                                                .detail = &task_report::on_detail,
                                                .user_data = &report});
    EXPECT_NE(id, 0);
    EXPECT_EQ(report.calls(), 1);
    EXPECT_EQ(report.status, qcp::status_network_error);
    EXPECT_EQ(report.reason, "the engine is not running (init_engine was not called)");
    EXPECT_EQ(report.retries(), 0u);
    EXPECT_EQ(report.progress_calls, 0);
    EXPECT_FALSE(qcp::start_task(id));

    std::string failure = "untouched";
    EXPECT_TRUE(qcp::init_engine(&failure));
    EXPECT_EQ(failure, "untouched");
    EXPECT_TRUE(qcp::init_engine(&failure));  // a second call does nothing
    qcp::uninit_engine();
}

TEST_F(EngineTest, ShutdownWithTasksRunningCallsNothingAndReturns) {
    start_service({"--delay-ms", "200"});
    start_engine({3, 1024});
    std::vector<std::unique_ptr<task_report>> reports;
    for (int i = 0; i < 3; ++i) {
        reports.push_back(std::make_unique<task_report>());
        auto path = make_file(files.path(), "clip" + std::to_string(i) + ".mp4", 512 * 1024);
        start_upload(path, *reports.back());
    }
    std::this_thread::sleep_for(500ms);
    auto started = std::chrono::steady_clock::now();
    stop_engine();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    std::this_thread::sleep_for(300ms);
    for (auto& r : reports)
        EXPECT_EQ(r->calls(), 0) << "ended with " << r->status;
}

TEST_F(EngineTest, StateCallbackMayStartTheNextUpload) {
    start_service();
    start_engine({});
    auto first_path = make_file(files.path(), "one.mp4", 3000);
    auto second_path = make_file(files.path(), "two.mp4", 4000);
    struct chain {
        EngineTest* test;
        std::filesystem::path next;
        std::string token;
        task_report second;
    } context{this, second_path, token_for(second_path), {}};
    auto on_state = [](int32_t, int32_t, const char*, void* user) {
        auto* c = static_cast<chain*>(user);
        // On the network thread: the facade runs the start inline instead of deadlocking.
        qcp::create_upload_task(c->next.c_str(), c->token.c_str(),
                                {.progress = &task_report::on_progress,
                                 .state = &task_report::on_state,
                                 .user_data = &c->second});
    };
    qcp::create_upload_task(first_path.c_str(), token_for(first_path).c_str(),
                            {.state = on_state, .user_data = &context});
    ASSERT_TRUE(context.second.wait());
    EXPECT_EQ(context.second.status, 0);
    EXPECT_EQ(download(context.second.url), read_file(second_path));
}

// A file beyond every 32-bit count on the way (offsets, confirmed bytes, progress). Seven GiB
// take a minute or two and as much disk on the service's side, so it runs only when asked:
// QCP_LARGE_TESTS=1 ./build/bin/e2e_tests --gtest_filter='*SevenGib*'
TEST_F(EngineTest, SevenGibFileUploadsWhole) {
    if (!std::getenv("QCP_LARGE_TESTS"))
        GTEST_SKIP() << "set QCP_LARGE_TESTS=1 to run";
    start_service();
    start_engine({3, 4194304});
    const uint64_t size = (7ull << 30) + 12345;
    // Sparse, with marks at both ends and across the 4 GiB line, so a misplaced block shows.
    auto path = files.path() / "seven.bin";
    {
        std::ofstream out(path, std::ios::binary);
        for (uint64_t at : {uint64_t{0}, uint64_t{(4ull << 30) - 3}, uint64_t{size - 8}}) {
            out.seekp(static_cast<std::streamoff>(at));
            out << "MARK" << at;
        }
    }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    task_report report;
    upload(path, report, 1800s);
    ASSERT_EQ(report.status, 0) << qcp::status_message(report.status);
    EXPECT_EQ(report.last_done, size);
    EXPECT_EQ(block_bytes_logged(size), size);
    // Compare what arrived without holding 7 GiB in memory: stream it and check the marks.
    std::string remote_copy = (files.path() / "downloaded.bin").string();
    std::string command = "curl -s -o '" + remote_copy + "' '" + report.url + "' && cmp -s '" +
                          path.string() + "' '" + remote_copy + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}
