// The shared upload budget, on a clock of the test's own: what it hands out over any window,
// how long a paused transfer waits, and live changes of the limit.
#include "net/upload_rate_limiter.h"

#include <gtest/gtest.h>

#include <deque>

using namespace quilloncloudpublish;
using namespace std::chrono_literals;

namespace {

using clock_type = upload_rate_limiter::clock;

// Three transfers that always want more, each asking for up to 1 MiB a turn and waiting as a
// paused transfer does; returns what was handed out in each millisecond of `length`.
std::vector<uint64_t> drain(upload_rate_limiter& limiter, clock_type::time_point start,
                            std::chrono::milliseconds length) {
    std::vector<uint64_t> per_ms(static_cast<size_t>(length.count()), 0);
    auto now = start;
    for (size_t i = 0; i < per_ms.size(); ++i, now += 1ms) {
        if (limiter.wait(now) > 0ms)
            continue;  // the loop sleeps
        for (int transfer = 0; transfer < 3; ++transfer)
            per_ms[i] += limiter.take(1 << 20, now);
    }
    return per_ms;
}

}  // namespace

TEST(UploadRateLimiter, EveryFiveSecondWindowStaysWithinFivePercentOfTheRate) {
    for (int64_t rate :
         {int64_t{64} << 10, int64_t{1} << 20, int64_t{4} << 20, int64_t{100} << 20}) {
        SCOPED_TRACE(rate);
        upload_rate_limiter limiter;
        limiter.set_configured_rate(rate);
        const auto per_ms = drain(limiter, clock_type::time_point{} + 1h, 12s);
        std::deque<uint64_t> window;
        uint64_t in_window = 0;
        for (uint64_t bytes : per_ms) {
            window.push_back(bytes);
            in_window += bytes;
            if (window.size() > 5000) {
                in_window -= window.front();
                window.pop_front();
            }
            if (window.size() == 5000) {
                EXPECT_LE(in_window, rate * 5 * 105 / 100);
                EXPECT_GE(in_window, rate * 5 * 95 / 100);
            }
        }
    }
}

TEST(UploadRateLimiter, NoLimitHandsOutEverythingAndNeverWaits) {
    upload_rate_limiter limiter;
    const auto now = clock_type::time_point{} + 1h;
    EXPECT_EQ(limiter.take(size_t{1} << 30, now), size_t{1} << 30);
    EXPECT_EQ(limiter.wait(now), 0ms);
}

TEST(UploadRateLimiter, AnEmptyBudgetWaitsForSomeBytesNotForEvery) {
    upload_rate_limiter limiter;
    limiter.set_configured_rate(1 << 20);
    const auto start = clock_type::time_point{} + 1h;
    EXPECT_EQ(limiter.take(1 << 20, start), 0u);  // a new limit starts empty
    const auto wait = limiter.wait(start);
    EXPECT_GT(wait, 0ms);
    EXPECT_LE(wait, 20ms);
    // An idle second accrues at most a tenth of a second's worth.
    EXPECT_EQ(limiter.take(1 << 30, start + 1s), (1u << 20) / 10);
}

TEST(UploadRateLimiter, AnOverrideWinsUntilItIsTakenBack) {
    upload_rate_limiter limiter;
    limiter.set_configured_rate(1 << 20);
    auto now = clock_type::time_point{} + 1h;
    limiter.set_override_rate(0);
    EXPECT_EQ(limiter.rate(), 0);
    EXPECT_EQ(limiter.take(size_t{1} << 30, now), size_t{1} << 30);
    limiter.set_override_rate(4 << 20);
    EXPECT_EQ(limiter.rate(), 4 << 20);
    uint64_t handed = 0;
    for (const uint64_t bytes : drain(limiter, now, 2s))
        handed += bytes;
    EXPECT_NEAR(static_cast<double>(handed), 8.0 * (1 << 20), 0.05 * 8 * (1 << 20));
    limiter.set_override_rate(-1);
    EXPECT_EQ(limiter.rate(), 1 << 20);
}
