// The progress arithmetic both front ends show, table by table, up to the 64-bit limit.
#include "quilloncloud/progress_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qcp = quilloncloudpublish;

namespace {

constexpr uint64_t kMax = UINT64_MAX;

TEST(ProgressTextTest, SharesAreTruncatedClampedAndNeverWrap) {
    struct {
        uint64_t done, total, scale, share;
    } const cases[] = {
        {0, 0, 100, 0},  // nothing to send: no division
        {5, 0, 100, 0},
        {0, 10, 100, 0},
        {1, 3, 100, 33},  // truncated, not rounded
        {2, 3, 100, 66},
        {999, 1000, 100, 99},  // 99.9 % is not yet 100
        {1000, 1000, 100, 100},
        {2000, 1000, 100, 100},     // more than the total is all of it
        {15, 30, 30, 15},           // a bar of 30 cells
        {kMax - 1, kMax, 100, 99},  // done * 100 would wrap in 64 bits
        {kMax / 2, kMax, 100, 49},
        {kMax / 100 * 37, kMax, 100, 36},
        {kMax, kMax, 100, 100},
        {kMax / 3, kMax, 30, 10},  // a third exactly
        {1ULL << 62, 1ULL << 63, 100, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qcp::progress_share(c.done, c.total, c.scale), c.share)
            << c.done << "/" << c.total << " in " << c.scale;
    }
}

TEST(ProgressTextTest, PercentIsTheShareOfAHundred) {
    struct {
        uint64_t done, total;
        int percent;
    } const cases[] = {
        {0, 0, 0}, {0, 1, 0}, {1, 2, 50}, {1, 1, 100}, {kMax - 1, kMax, 99}, {kMax, 1, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qcp::progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

}  // namespace
