// When a failed request is tried again, and after how long.
#include <gtest/gtest.h>

#include <string>

#include "upload/retry_policy.h"

using namespace quilloncloudpublish;

TEST(RetryPolicy, WaitsDoubleUpToAMinuteWithinTheirJitter) {
    const struct {
        int32_t base_ms, retry;
        double jitter;
        int64_t wait_ms;
    } cases[] = {
        {1000, 1, 1.0, 1000},  {1000, 2, 1.0, 2000},  {1000, 3, 1.0, 4000},
        {1000, 6, 1.0, 32000}, {1000, 7, 1.0, 60000}, {1000, 60, 1.0, 60000},  // no overflow
        {1000, 1, 0.8, 800},   {1000, 2, 1.2, 2400},  {1000, 7, 1.2, 60000},   // still a minute
        {1000, 1, 0.0, 800},   {1000, 1, 9.0, 1200},  // jitter held to +-20 %
        {0, 5, 1.0, 0},        {50, 3, 1.0, 200},     {60000, 2, 1.0, 60000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_wait_ms(c.base_ms, c.retry, c.jitter), c.wait_ms)
            << c.base_ms << " ms, retry " << c.retry << ", jitter " << c.jitter;
    }
}

TEST(RetryPolicy, OnlyPassingTroubleIsRetried) {
    for (int status : {408, 429, 500, 502, 503, 504, 599})
        EXPECT_TRUE(is_transient_http_status(status)) << status;
    for (int status : {0, 200, 206, 308, 400, 401, 403, 404, 413, 499, 600})
        EXPECT_FALSE(is_transient_http_status(status)) << status;
}

TEST(RetryPolicy, RetryAfterIsReadOnlyFromBusyAnswers) {
    // Wed, 21 Oct 2015 07:28:00 GMT
    constexpr int64_t now = 1445412480;
    const struct {
        int status;
        const char* header;
        std::optional<int64_t> wait_ms;
    } cases[] = {
        {503, "3", 3000},
        {429, " 7 ", 7000},
        {503, "0", 0},
        {503, "Wed, 21 Oct 2015 07:30:00 GMT", 120000},
        {429, "Wed, 21 Oct 2015 07:27:00 GMT", 0},  // a date gone by: at once
        {503, "99999999999999999999", max_retry_after_ms},
        {503, "Thu, 01 Jan 2099 00:00:00 GMT", max_retry_after_ms},
        {503, "3600", max_retry_after_ms},
        {500, "3", std::nullopt},  // only the answers that mean "later"
        {502, "3", std::nullopt},
        {404, "3", std::nullopt},
        {503, "", std::nullopt},
        {503, "-1", std::nullopt},
        {503, "1.5", std::nullopt},
        {503, "soon", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_after_ms(c.status, c.header, now), c.wait_ms)
            << c.status << " Retry-After: " << c.header;
    }
}
