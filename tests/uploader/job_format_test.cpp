// Sizes, percentages and speeds as the list shows them.
#include "job_format.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatSize, Table) {
    const struct {
        uint64_t size;
        const char* text;
    } cases[] = {
        {0, "0  B"},
        {1, "1  B"},
        {1024, "1024  B"},
        {1025, "  1.0 KB"},
        {10 * 1024 + 512, " 10.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "  1.0 MB"},
        {10000000000ull, "9536.7 MB"},
        {3ull << 30, "3072.0 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(FormatSize(c.size).toStdString(), c.text);
    }
}

TEST(ProgressPercent, TruncatesAndNeverDividesByZero) {
    const struct {
        uint64_t done, total;
        int percent;
    } cases[] = {
        {0, 0, 0},
        {5, 0, 0},
        {0, 100, 0},
        {99, 10000, 0},
        {100, 10000, 1},
        {199, 200, 99},
        {200, 200, 100},
        {1, 3, 33},
        {2, 3, 66},
        {(1ull << 62), (1ull << 63), 50},
        {~0ull - 1, ~0ull, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.done << "/" << c.total);
        EXPECT_EQ(ProgressPercent(c.done, c.total), c.percent);
    }
}

TEST(Speed, BytesPerSecondSinceTheLastChangeAndItsText) {
    EXPECT_EQ(SpeedBytesPerSecond(3000, 1000, 1000), 2000);
    EXPECT_EQ(SpeedBytesPerSecond(1500, 1000, 250), 2000);
    EXPECT_EQ(SpeedBytesPerSecond(1000, 1000, 5), 0);
    EXPECT_EQ(SpeedBytesPerSecond(2000, 1000, 0), 0);
    EXPECT_EQ(FormatSpeed(2000).toStdString(), " 2.00 KB");
    EXPECT_EQ(FormatSpeed(123456789).toStdString(), "123456.79 KB");
    EXPECT_EQ(FormatSpeed(0).toStdString(), " 0.00 KB");
}

TEST(MonotonicClock, NeverGoesBack) {
    int64_t last = MonotonicMilliseconds();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = MonotonicMilliseconds();
        EXPECT_GE(now, last);
        last = now;
    }
}

}  // namespace
