// The bandwidth limit against a real vod-service: every connection draws on one budget, and a
// change reaches the uploads already running.
#include "engine_harness.h"

using namespace e2e;

namespace {

// Sanitizers slow the digest and the service, which can only lengthen a limited upload: the
// upper bound is checked only where the code runs at full speed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool full_speed = false;
#else
constexpr bool full_speed = true;
#endif

}  // namespace

TEST_F(EngineTest, ALimitOfFourMibASecondHoldsAcrossThreeConnections) {
    start_service();
    start_engine({3, 2097152, 60, {}, "max_upload_rate = 4M"});
    const uint64_t size = 32u << 20;
    auto path = make_file(files.path(), "clip.mp4", size);
    task_report report;
    const auto started = std::chrono::steady_clock::now();
    upload(path, report, 60s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    RecordProperty("seconds", std::to_string(seconds));
    EXPECT_GE(seconds, 8.0 * 0.9);
    if (full_speed) {
        EXPECT_LE(seconds, 8.0 * 1.1);
    }
    EXPECT_TRUE(download(report.url) == read_file(path));
}

TEST_F(EngineTest, ALiftedLimitReachesTheRunningUpload) {
    start_service();
    start_engine({3, 1048576, 60, {}, "max_upload_rate = 256K"});
    const uint64_t size = 24u << 20;  // 96 s at the configured limit
    auto path = make_file(files.path(), "clip.mp4", size);
    task_report report;
    start_upload(path, report);
    ASSERT_TRUE(report.wait_for_progress());
    std::this_thread::sleep_for(1s);
    {
        std::lock_guard<std::mutex> guard(report.lock);
        EXPECT_LT(report.last_done, size / 4);
    }
    const auto lifted = std::chrono::steady_clock::now();
    qcp::set_upload_rate_limit(0);
    ASSERT_TRUE(report.wait(60s));
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    EXPECT_LT(std::chrono::steady_clock::now() - lifted, 30s);
    EXPECT_TRUE(download(report.url) == read_file(path));
}
