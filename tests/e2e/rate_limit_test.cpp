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

struct limit_case {
    const char* name;
    int connections;
    int block_size;
    const char* limit;
    uint64_t size;
    double seconds;  // what the limit allows
    // The longest it may take: tight at full speed, or one that holds in any build.
    double most_seconds;
    bool most_at_full_speed_only;
};

std::ostream& operator<<(std::ostream& out, const limit_case& c) {
    return out << c.name;
}

class UploadLimit : public EngineTest, public ::testing::WithParamInterface<limit_case> {};

}  // namespace

TEST_P(UploadLimit, HoldsAndIsReached) {
    const limit_case& c = GetParam();
    start_service();
    start_engine(
        {c.connections, c.block_size, 60, {}, std::string("max_upload_rate = ") + c.limit});
    auto path = make_file(files.path(), "clip.mp4", c.size);
    task_report report;
    const auto started = std::chrono::steady_clock::now();
    upload(path, report, 60s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    RecordProperty("seconds", std::to_string(seconds));
    EXPECT_GE(seconds, c.seconds * 0.9);
    if (full_speed || !c.most_at_full_speed_only) {
        EXPECT_LE(seconds, c.most_seconds);
    }
    EXPECT_TRUE(download(report.url) == read_file(path));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, UploadLimit,
    ::testing::Values(
        limit_case{"FourMibASecondAcrossThreeConnections", 3, 2097152, "4M", 32u << 20, 8.0,
                   8.0 * 1.1, true},
        // A lone connection spends the budget and waits with nothing else to wake the network
        // loop: only the budget's own wait brings it back in time. A loop that slept its idle
        // wait instead took 21 s and more; the bound leaves room for a loaded machine.
        limit_case{"OneHundredTwentyEightKibASecondOnOneConnection", 1, 1048576, "128K", 1u << 20,
                   8.0, 15.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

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
