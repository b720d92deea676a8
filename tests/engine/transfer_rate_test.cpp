#include "quilloncloud/transfer_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qcp = quilloncloudpublish;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

struct rate_case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> samples;  // (ms, bytes done)
    uint64_t total;
    double rate;                       // bytes per second
    std::optional<int64_t> time_left;  // seconds
};

class TransferRateTest : public testing::TestWithParam<rate_case> {};

TEST_P(TransferRateTest, RateAndTimeLeftFollowTheWindow) {
    qcp::transfer_rate rate;
    for (const auto& [ms, bytes] : GetParam().samples) {
        rate.add(ms, bytes);
    }
    EXPECT_DOUBLE_EQ(rate.bytes_per_second(), GetParam().rate);
    EXPECT_EQ(rate.seconds_left(GetParam().total), GetParam().time_left);
}

// A steady 1 MiB/s, reported every 100 ms for 20 s.
std::vector<std::pair<int64_t, uint64_t>> steady(int64_t until_ms) {
    std::vector<std::pair<int64_t, uint64_t>> out;
    for (int64_t ms = 0; ms <= until_ms; ms += 100) {
        out.emplace_back(1000 + ms, static_cast<uint64_t>(ms) * MiB / 1000);
    }
    return out;
}

// Four connections confirming 1 MiB blocks together once a second, reported every 250 ms: a
// per-step rate reads either 0 or 16 MiB/s against a real 4 MiB/s.
std::vector<std::pair<int64_t, uint64_t>> bursts() {
    std::vector<std::pair<int64_t, uint64_t>> out;
    for (int64_t ms = 0; ms <= 20000; ms += 250) {
        out.emplace_back(ms, static_cast<uint64_t>(ms / 1000) * 4 * MiB);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Series, TransferRateTest,
    testing::Values(
        rate_case{"nothing", {}, 100, 0, std::nullopt},
        rate_case{"first_sample", {{5000, 4 * MiB}}, 10 * MiB, 0, std::nullopt},
        rate_case{"same_instant", {{5000, 0}, {5000, MiB}}, 10 * MiB, 0, std::nullopt},
        rate_case{"done_needs_no_rate", {{5000, 10 * MiB}}, 10 * MiB, 0, 0},
        rate_case{"two_samples", {{0, 0}, {2000, 4 * MiB}}, 10 * MiB, 2 * MiB, 3},
        rate_case{"steady", steady(20000), 30 * MiB, MiB, 10},
        rate_case{"bursts", bursts(), 200 * MiB, 4 * MiB, 30},
        // 10 MiB in the first second, then a stall reported every second: after 5 s of no bytes
        // the rate is 0 and the time left unknown.
        rate_case{"stall",
                  {{0, 0},
                   {1000, 10 * MiB},
                   {2000, 10 * MiB},
                   {3000, 10 * MiB},
                   {4000, 10 * MiB},
                   {5000, 10 * MiB},
                   {6000, 10 * MiB}},
                  20 * MiB,
                  0,
                  std::nullopt},
        // Reports 10 s apart: only the 5 s inside the window count, at the gap's mean rate.
        rate_case{"gap_before_window", {{0, 0}, {10000, 10 * MiB}}, 15 * MiB, MiB, 5},
        // A slowdown: 4 MiB/s for 10 s, then 1 MiB/s; 5 s later the window sees only the new
        // speed.
        rate_case{"slowdown",
                  {{0, 0}, {10000, 40 * MiB}, {12000, 42 * MiB}, {15000, 45 * MiB}},
                  55 * MiB,
                  MiB,
                  10},
        // The transfer started again from a lower count: the old history is dropped.
        rate_case{"restart_backwards",
                  {{0, 0}, {1000, 8 * MiB}, {2000, MiB}, {4000, 5 * MiB}},
                  11 * MiB,
                  2 * MiB,
                  3},
        rate_case{"clock_backwards",
                  {{9000, 0}, {10000, 8 * MiB}, {3000, 8 * MiB}, {4000, 9 * MiB}},
                  19 * MiB,
                  MiB,
                  10},
        // A fraction of a second left is one second, never 0 while bytes remain.
        rate_case{"rounds_up", {{0, 0}, {1000, 1000}}, 1001, 1000, 1},
        // Past the total (a file that grew): nothing left.
        rate_case{"beyond_total", {{0, 0}, {1000, 2000}}, 1500, 2000, 0}),
    [](const testing::TestParamInfo<rate_case>& info) { return std::string(info.param.name); });

TEST(TransferRateTest, ManyReportsKeepTheWindowAndTheRate) {
    // A report every millisecond for a minute at 1 MiB/s: the merged history still spans the
    // whole window.
    qcp::transfer_rate rate;
    for (int64_t ms = 0; ms <= 60000; ++ms) {
        rate.add(ms, static_cast<uint64_t>(ms) * MiB / 1000);
    }
    EXPECT_NEAR(rate.bytes_per_second(), MiB, MiB / 1000.0);
}

TEST(TransferRateTest, ResetForgetsTheHistory) {
    qcp::transfer_rate rate(1000);
    rate.add(0, 0);
    rate.add(500, 500);
    EXPECT_DOUBLE_EQ(rate.bytes_per_second(), 1000);
    rate.reset();
    EXPECT_DOUBLE_EQ(rate.bytes_per_second(), 0);
    EXPECT_EQ(rate.seconds_left(1000), std::nullopt);
    rate.add(600, 500);
    rate.add(1600, 2500);
    EXPECT_DOUBLE_EQ(rate.bytes_per_second(), 2000);
}

}  // namespace
