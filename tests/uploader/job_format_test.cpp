// Sizes, percentages and speeds as the list shows them.
#include "job_format.h"
#include "quilloncloud/transfer_rate.h"

#include <gtest/gtest.h>

namespace {

// The two limits differ: 1024 bytes still count as bytes and KB starts at 1025, while 1048576 is
// already MB. 1048575 / 1024 rounds up to 1024.0 but stays in KB, and there is no larger unit than
// MB, so 3 << 30 gives 3072.0 MB.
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

// A zero total gives 0 even with bytes done. The two huge cases rule out simple arithmetic: (1 <<
// 62) * 100 overflows 64 bits, and a double would round the last quotient up to 100 before the
// upload is complete.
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

TEST(Speed, ThousandsOfBytesPerSecondWithTwoDecimals) {
    EXPECT_EQ(FormatSpeed(2000).toStdString(), " 2.00 KB");
    EXPECT_EQ(FormatSpeed(123456789).toStdString(), "123456.79 KB");
    EXPECT_EQ(FormatSpeed(0).toStdString(), " 0.00 KB");
}

TEST(Speed, UploadingToolTipShowsTheRateAndTimeLeftOfOneWindow) {
    // A known byte series: 4 MB in the last 4 s of an upload of 10 MB.
    quilloncloudpublish::transfer_rate rate;
    // The window holds 4000000 bytes in 4000 ms, so 1000000 bytes per second. With a total of
    // 13806000000, 13800000000 bytes remain, which is 13800 s or 3:50:00. Hours run past 24
    // without turning into days.
    rate.add(1000, 2000000);
    rate.add(5000, 6000000);
    const struct {
        uint64_t total;
        const char* tip;
    } cases[] = {
        {10000000, "<b>速度:</b> 1000.00 KB/S<br><b>剩余时间:</b> 0:00:04"},
        {6000000, "<b>速度:</b> 1000.00 KB/S<br><b>剩余时间:</b> 0:00:00"},
        {13806000000, "<b>速度:</b> 1000.00 KB/S<br><b>剩余时间:</b> 3:50:00"},
        {400006000000, "<b>速度:</b> 1000.00 KB/S<br><b>剩余时间:</b> 111:06:40"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            UploadingToolTip(rate.bytes_per_second(), rate.seconds_left(c.total)).toStdString(),
            c.tip);
    }
    // Before a second report the rate and so the time left are unknown.
    quilloncloudpublish::transfer_rate first;
    first.add(1000, 2000000);
    EXPECT_EQ(
        UploadingToolTip(first.bytes_per_second(), first.seconds_left(10000000)).toStdString(),
        "<b>速度:</b> 0.00 KB/S<br><b>剩余时间:</b> --:--:--");
}

TEST(MonotonicClock, NeverGoesBack) {
    int64_t last = MonotonicMilliseconds();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = MonotonicMilliseconds();
        // Equal readings are allowed, since many calls fall into the same millisecond.
        EXPECT_GE(now, last);
        last = now;
    }
}

}  // namespace
