// How an upload task reads the spans the service holds and divides the rest among connections.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <vector>

#include "base/settings.h"
#include "foundation_fixtures.h"
#include "upload/upload_task.h"

using namespace quilloncloudpublish;

namespace {

class UploadTaskRanges : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("setting.ini", "connections_per_task = 3\nupload_block_size = 2097152\n");
        settings::destroy_instance();
        settings::set_ini_path(dir.file("setting.ini"));
    }
    void TearDown() override {
        settings::destroy_instance();
        settings::set_ini_path("");
    }
    // A sparse file of the given size: no bytes need to be written.
    std::string file_of(uint64_t size) {
        const std::string path = dir.file("file-" + std::to_string(size));
        std::ofstream(path).close();
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        return path;
    }
    static std::vector<byte_range> ranges(const range_set& set) {
        return std::vector<byte_range>(set.begin(), set.end());
    }

    qcp_test::scratch_dir dir;
};

}  // namespace

TEST_F(UploadTaskRanges, HeldSpansAreTakenOutOfTheFile) {
    struct row {
        const char* header;
        std::vector<byte_range> remaining;
    };
    const uint64_t size = 3145728;
    const std::vector<row> rows = {
        {"", {{0, size}}},
        {"0-1048575", {{1048576, 2097152}}},
        {"100-", {{0, 100}}},
        {"0-99, 200-299", {{100, 100}, {300, size - 300}}},
        {"50-10", {{0, size}}},       // end below start
        {"bytes=0-99", {{0, size}}},  // not a number
        {" x-5,,", {{0, size}}},
        {"0-3145727", {}},
        {" 0 - 99 ", {{100, size - 100}}},
        {"3145727-", {{0, size - 1}}},  // the last byte alone
        // A span that reaches past the end, or does not read as one, is ignored whole: taking
        // part of it would count bytes as held that the service may not have.
        {"0-99999999999", {{0, size}}},
        {"3145728-", {{0, size}}},
        {"5000--1", {{0, size}}},
        {"-5", {{0, size}}},
        {"5", {{0, size}}},
        {"+5-10", {{0, size}}},
        {"1-2-3", {{0, size}}},
        {"0x10-20", {{0, size}}},
        {"18446744073709551615-", {{0, size}}},
        {"99999999999999999999-1", {{0, size}}},
        {"0-99,5000--1,200-299", {{100, 100}, {300, size - 300}}},
    };
    upload_task task(file_of(size), "token");
    for (const row& r : rows) {
        task.parse_uploaded_ranges(r.header);
        EXPECT_EQ(ranges(task.remaining()), r.remaining) << '"' << r.header << '"';
    }
}

TEST_F(UploadTaskRanges, FreshFileIsSplitAmongTheFreeConnections) {
    upload_task task(file_of(10000000), "token");
    task.parse_uploaded_ranges("");
    byte_range first;
    ASSERT_TRUE(task.next_upload_range(first));
    EXPECT_EQ(first, (byte_range{0, 3333333}));

    // Each new connection divides what is not yet assigned by the slots still free: a third,
    // then half of the rest, then the rest.
    std::vector<byte_range> assigned;
    for (const byte_range expected :
         {byte_range{0, 3333333}, byte_range{3333333, 3333333}, byte_range{6666666, 3333334}}) {
        byte_range next;
        ASSERT_TRUE(choose_upload_range(task.remaining(), assigned, 3, 2097152, next));
        EXPECT_EQ(next, expected);
        assigned.push_back(next);
    }
    byte_range none;
    EXPECT_FALSE(choose_upload_range(task.remaining(), assigned, 3, 2097152, none));
}

TEST_F(UploadTaskRanges, RestNoLongerThanABlockGoesWholeToOneConnection) {
    upload_task task(file_of(3145728), "token");
    task.parse_uploaded_ranges("0-1048575");
    byte_range next;
    ASSERT_TRUE(task.next_upload_range(next));
    EXPECT_EQ(next, (byte_range{1048576, 2097152}));
}

TEST_F(UploadTaskRanges, SeveralGapsGiveTheShortestWhole) {
    upload_task task(file_of(40000000), "token");
    task.parse_uploaded_ranges("0-99,5000000-5999999,30000000-");
    byte_range next;
    ASSERT_TRUE(task.next_upload_range(next));
    // Gaps: {100, 4999900}, {6000000, 24000000}: the shorter one, whole, though above a block.
    EXPECT_EQ(next, (byte_range{100, 4999900}));
}

TEST_F(UploadTaskRanges, FilesBeyondFourGibibytesUseSixtyFourBitRanges) {
    const uint64_t size = 7ull << 30;
    upload_task task(file_of(size), "token");
    EXPECT_EQ(task.file_size(), static_cast<int64_t>(size));
    task.parse_uploaded_ranges("0-4294967295");
    EXPECT_EQ(task.remaining().total_length(), size - (4ull << 30));
    byte_range next;
    ASSERT_TRUE(task.next_upload_range(next));
    EXPECT_EQ(next, (byte_range{4ull << 30, (3ull << 30) / 3}));
}

TEST_F(UploadTaskRanges, NothingLeftGivesNoRange) {
    upload_task task(file_of(5000), "token");
    task.parse_uploaded_ranges("0-");
    byte_range next;
    EXPECT_FALSE(task.next_upload_range(next));
}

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
