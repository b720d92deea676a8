// Automatic retries: transient failures are tried again from what the service holds, answers
// are not, and a stop or a shutdown during the wait ends it at once.
#include "engine_harness.h"
#include "http_test_peer.h"

using namespace e2e;

namespace {

// Short waits keep the suite quick; the doubling shows all the same.
const std::string quick_retries = "retry_count = 3\r\nretry_delay = 0.05";

struct recover_case {
    const char* name;
    std::vector<std::string> service_args;
    // A connection closed under a block may already be mended by libcurl resending the block on
    // a fresh connection, with no retry of ours.
    bool always_retried;
    // With one connection no other block is in flight when the failure cancels the transfers.
    // With more, a sibling cancelled after its whole body went out may be taken by the service
    // only after the retry's scene query was answered; it is then sent again, which costs
    // bytes but never correctness. So exactly-once holds for one connection, and at most one
    // extra block per sibling for more.
    int connections;
    // A retry that moved the upload forward earns a fresh count, so failures at new places
    // never run out of retries, however few there are.
    std::string retries = quick_retries;
};

std::ostream& operator<<(std::ostream& out, const recover_case& c) {
    return out << c.name;
}

class RetryRecovers : public EngineTest, public ::testing::WithParamInterface<recover_case> {};

}  // namespace

TEST_P(RetryRecovers, FileArrivesWholeAndNoConfirmedByteIsSentTwice) {
    const recover_case& c = GetParam();
    start_service(c.service_args);
    const uint64_t block = 1048576;
    start_engine({c.connections, static_cast<int>(block), 60, {}, c.retries});
    const uint64_t size = 5 * block + 123;
    auto path = make_file(files.path(), "clip.mp4", size);
    task_report report;
    upload(path, report);
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    EXPECT_EQ(report.calls(), 1);
    if (c.always_retried) {
        EXPECT_GE(report.retries(), 1u);
    }
    ASSERT_FALSE(report.url.empty());
    EXPECT_EQ(download(report.url), read_file(path));
    // The service logs what it confirmed: the retry sent only the rest.
    const uint64_t logged = block_bytes_logged(size);
    if (c.connections == 1) {
        EXPECT_EQ(logged, size);
    } else {
        EXPECT_GE(logged, size);
        EXPECT_LE(logged, size + static_cast<uint64_t>(c.connections - 1) * block);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transient, RetryRecovers,
    ::testing::Values(
        recover_case{"BlockAnswered500Once", {"--fail-block", "2:500"}, true, 1},
        recover_case{"BlockAnswered503Once", {"--fail-block", "2:503"}, true, 1},
        recover_case{"ConnectionDroppedMidBlock", {"--drop-block", "2"}, false, 1},
        recover_case{"BlockAnswered500OnceBesideTwoOthers", {"--fail-block", "2:500"}, true, 3},
        recover_case{"ConnectionDroppedBesideTwoOthers", {"--drop-block", "2"}, false, 3},
        // Block requests 2, 4 and 6 are the second, third and fourth block, each tried twice.
        recover_case{"ThreeBlocksFailingOnceEachWithOneRetry",
                     {"--fail-block", "2:500", "--fail-block", "4:500", "--fail-block", "6:500"},
                     true,
                     1,
                     "retry_count = 1\r\nretry_delay = 0.05"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, BlockFailingEveryTimeEndsAfterExactlyTheRetryCountWithGrowingWaits) {
    std::atomic<int> blocks{0};
    protocol_peer protocol;
    protocol.file_size = 100000;
    auto peer = std::make_unique<http_test_peer>([&](const peer_request& r) {
        if (r.target != "/upload" && r.header("Content-Range").find('*') == std::string::npos) {
            ++blocks;
            return peer_answer::http(500);
        }
        return protocol.answer(r);
    });
    start_engine({1, 65536, 60, peer->url("/upload"), "retry_count = 3\r\nretry_delay = 0.1"});
    auto path = make_file(files.path(), "clip.mp4", protocol.file_size);
    task_report report;
    qcp::create_upload_task(path.c_str(), "ak:sig:policy",
                            {.progress = &task_report::on_progress,
                             .state = &task_report::on_state,
                             .retry = &task_report::on_retry,
                             .detail = &task_report::on_detail,
                             .user_data = &report});
    ASSERT_TRUE(report.wait(30s));
    SCOPED_TRACE("the engine's reasons:" + report.all_reasons());
    EXPECT_EQ(report.status, -1007);
    EXPECT_EQ(report.calls(), 1);
    std::lock_guard<std::mutex> guard(report.lock);
    ASSERT_EQ(report.retry_waits.size(), 3u);
    EXPECT_EQ(report.last_max_retries, 3);
    EXPECT_EQ(blocks.load(), 4);  // the first try and three retries
    for (size_t i = 0; i < 3; ++i) {
        const double base = 100.0 * (1 << i);
        EXPECT_GE(report.retry_waits[i], base * 0.8) << i;
        EXPECT_LE(report.retry_waits[i], base * 1.2 + 1) << i;
        EXPECT_EQ(report.retry_statuses[i], -1007);
        if (i > 0) {
            EXPECT_GT(report.retry_waits[i], report.retry_waits[i - 1]);
        }
    }
}

namespace {

struct answer_case {
    const char* name;
    std::vector<std::string> service_args;
    int32_t expected;
};

std::ostream& operator<<(std::ostream& out, const answer_case& c) {
    return out << c.name;
}

class AnswersAreNotRetried : public EngineTest,
                             public ::testing::WithParamInterface<answer_case> {};

}  // namespace

TEST_P(AnswersAreNotRetried, EndAtOnceWithTheirStatus) {
    start_service(GetParam().service_args);
    start_engine({3, 1048576, 60, {}, quick_retries});
    auto path = make_file(files.path(), "clip.mp4", 3 * 1048576);
    task_report report;
    upload(path, report);
    EXPECT_EQ(report.status, GetParam().expected) << qcp::status_message(report.status);
    EXPECT_EQ(report.retries(), 0u);
    EXPECT_EQ(report.calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswersAreNotRetried,
    ::testing::Values(answer_case{"Checksum401", {"--fail-block", "2:401"}, -1005},
                      answer_case{"Forbidden403", {"--fail-block", "1:403"}, -1006},
                      // The service does not know the upload: asking again changes nothing.
                      answer_case{"BlockNotFound404", {"--fail-block", "2:404"}, -1007},
                      // Other bytes held where the block goes: the same block meets them again.
                      answer_case{"HeldBytesDiffer409", {"--fail-block", "2:409"}, -1010},
                      answer_case{"ServiceStatus", {"--upload-status", "132"}, 132},
                      answer_case{"SceneNotFound", {"--fail-scene", "404"}, -1003}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, StopDuringTheWaitSendsNothingMoreAndReportsNothing) {
    std::atomic<int> requests{0};
    http_test_peer peer([&](const peer_request&) {
        ++requests;
        return peer_answer::http(503);
    });
    start_engine({3, 65536, 60, peer.url("/upload"), "retry_count = 3\r\nretry_delay = 0.5"});
    auto path = make_file(files.path(), "clip.mp4", 5000);
    task_report report;
    const int32_t id = qcp::create_upload_task(path.c_str(), "ak:sig:policy",
                                               {.progress = &task_report::on_progress,
                                                .state = &task_report::on_state,
                                                .retry = &task_report::on_retry,
                                                .user_data = &report});
    for (int i = 0; i < 500 && report.retries() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(report.retries(), 1u);
    EXPECT_TRUE(qcp::stop_task(id));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(requests.load(), 1);
    EXPECT_EQ(report.calls(), 0);
    EXPECT_EQ(report.retries(), 1u);
    qcp::remove_task(id);
}

TEST_F(EngineTest, ShutdownNeverWaitsForABackoff) {
    http_test_peer peer([](const peer_request&) { return peer_answer::http(503); });
    start_engine({3, 65536, 60, peer.url("/upload"), "retry_count = 3\r\nretry_delay = 30"});
    auto path = make_file(files.path(), "clip.mp4", 5000);
    task_report report;
    qcp::create_upload_task(path.c_str(), "ak:sig:policy",
                            {.progress = &task_report::on_progress,
                             .state = &task_report::on_state,
                             .retry = &task_report::on_retry,
                             .user_data = &report});
    for (int i = 0; i < 500 && report.retries() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(report.retries(), 1u);
    const auto started = std::chrono::steady_clock::now();
    stop_engine();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(report.calls(), 0);
}

namespace {

enum class busy_request { upload, scene, block };

struct busy_case {
    const char* name;
    busy_request which;
    int status;
};

std::ostream& operator<<(std::ostream& out, const busy_case& c) {
    return out << c.name;
}

class RetryAfter : public EngineTest, public ::testing::WithParamInterface<busy_case> {};

}  // namespace

TEST_P(RetryAfter, TheWaitIsWhatTheServiceAsked) {
    const busy_case& c = GetParam();
    protocol_peer protocol;
    protocol.file_size = 100000;
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> asked;  // each request of that kind
    http_test_peer peer([&](const peer_request& r) {
        const bool scene = r.header("Content-Range").rfind("bytes */", 0) == 0;
        const busy_request kind = r.path() == "/upload" ? busy_request::upload
                                  : scene               ? busy_request::scene
                                                        : busy_request::block;
        if (kind == c.which) {
            std::lock_guard<std::mutex> guard(lock);
            asked.push_back(std::chrono::steady_clock::now());
            if (asked.size() == 1)
                return peer_answer::http(c.status, {}, "Retry-After: 2\r\n");
        }
        return protocol.answer(r);
    });
    // Without the header the first wait would be about 50 ms.
    start_engine({1, 65536, 60, peer.url("/upload"), quick_retries});
    auto path = make_file(files.path(), "clip.mp4", protocol.file_size);
    task_report report;
    qcp::create_upload_task(path.c_str(), "ak:sig:policy",
                            {.progress = &task_report::on_progress,
                             .state = &task_report::on_state,
                             .retry = &task_report::on_retry,
                             .user_data = &report});
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_GE(asked[1] - asked[0], 1900ms);
    std::lock_guard<std::mutex> report_guard(report.lock);
    ASSERT_EQ(report.retry_waits.size(), 1u);
    EXPECT_EQ(report.retry_waits[0], 2000);  // and the front end is told so
}

INSTANTIATE_TEST_SUITE_P(Busy, RetryAfter,
                         ::testing::Values(busy_case{"UploadRequest429", busy_request::upload, 429},
                                           busy_case{"UploadRequest503", busy_request::upload, 503},
                                           busy_case{"SceneQuery503", busy_request::scene, 503},
                                           busy_case{"Block429", busy_request::block, 429},
                                           busy_case{"Block503", busy_request::block, 503}),
                         [](const auto& info) { return std::string(info.param.name); });
