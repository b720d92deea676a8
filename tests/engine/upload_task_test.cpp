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

TEST_F(UploadTaskRanges, ARunningRangeHandsTheLaterHalfOfItsUnreadTailToANewConnection) {
    const std::string path = file_of(10 * 1048576);
    const auto identity = identify_file(path);
    ASSERT_TRUE(identity);
    const int32_t block = 1048576;
    const struct {
        byte_range range;
        bool splits;
        byte_range kept;
        byte_range given;
    } cases[] = {
        {{0, 10 * 1048576}, true, {0, 5 * 1048576}, {5 * 1048576, 5 * 1048576}},
        // An odd count: the connection that is already going keeps the larger half.
        {{1048576, 3 * 1048576}, true, {1048576, 2 * 1048576}, {3 * 1048576, 1048576}},
        // A part-block at the end goes with the later half.
        {{0, 1048576 + 100}, true, {0, 1048576}, {1048576, 100}},
        {{0, 1048576}, false, {0, 1048576}, {}},
        {{0, 100}, false, {0, 100}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.offset);
        SCOPED_TRACE(c.range.length);
        connection running(path, *identity, "http://127.0.0.1:9/u/x", c.range, block, {});
        EXPECT_EQ(running.free_tail(), c.range.length);
        byte_range given;
        EXPECT_EQ(running.split_tail(given), c.splits);
        EXPECT_EQ(running.range(), c.kept);
        if (c.splits) {
            EXPECT_EQ(given, c.given);
            EXPECT_EQ(running.free_tail(), c.kept.length);
        }
    }
}

namespace {

// A link as adaptive_connections sees it: each connection has one block answered per round
// trip, and the link carries at most `capacity` bytes a second.
struct model_link {
    double round_trip_s;
    double capacity;
    int64_t block = 2097152;
};

// Feeds `link`'s answers to a fresh count for `seconds` of simulated time: the count it reaches.
int32_t run_count(const model_link& link, double seconds) {
    using clock = adaptive_connections::clock;
    adaptive_connections count;
    const clock::time_point start{};
    count.restart(adaptive_connections::first_count, 0, start);
    double now = 0;
    double confirmed = 0;
    // Answers arrive evenly: connections * block bytes per round trip, within the link's rate.
    for (int turn = 0; turn < 1000000 && now < seconds; ++turn) {
        const double rate = std::min(link.capacity, count.count() * link.block / link.round_trip_s);
        now += static_cast<double>(link.block) / rate;
        confirmed += static_cast<double>(link.block);
        const int32_t before = count.count();
        const int32_t after = count.on_block(static_cast<int64_t>(confirmed),
                                             start + std::chrono::duration_cast<clock::duration>(
                                                         std::chrono::duration<double>(now)));
        EXPECT_GE(after, before);
    }
    return count.count();
}

}  // namespace

TEST(AdaptiveConnections, GrowsWhileTheLinkWaitsAndStopsWhereItIsFull) {
    const struct {
        const char* name;
        model_link link;
        int32_t fewest;
        int32_t most;
    } cases[] = {
        // 2 MiB every 50 ms per connection on 1 Gbit/s: about six connections fill it.
        {"1 Gbit/s, 50 ms", {0.05, 125e6}, 6, 12},
        {"1 Gbit/s, 100 ms", {0.1, 125e6}, 9, adaptive_connections::most},
        // Two connections fill 10 Mbit/s already: never more than the three of the default.
        {"10 Mbit/s, 50 ms", {0.05, 1.25e6}, 3, 3},
        // Round trips so short that one connection fills the link (a busy machine's loopback).
        {"loopback", {0.001, 400e6}, 3, 3},
        // Far from full however many connect: the cap holds.
        {"satellite", {0.6, 10e9}, adaptive_connections::most, adaptive_connections::most},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t reached = run_count(c.link, 60);
        EXPECT_GE(reached, c.fewest);
        EXPECT_LE(reached, c.most);
    }
}

TEST(AdaptiveConnections, AFreshStartMeasuresAgainButASettledCountStays) {
    using clock = adaptive_connections::clock;
    adaptive_connections count;
    const clock::time_point t0{};
    count.restart(2, 0, t0);
    // Not before both a window's time and an answer per connection.
    EXPECT_EQ(count.on_block(1, t0 + std::chrono::seconds(1)), 2);
    EXPECT_EQ(count.on_block(2, t0 + std::chrono::seconds(1)), 3);
    // The next window brings no more bytes a second than the last: the count settles at 3.
    const clock::time_point t1 = t0 + std::chrono::seconds(1);
    for (int answer = 1; answer <= 3; ++answer)
        count.on_block(2 + answer, t1 + std::chrono::milliseconds(1500 * answer));
    EXPECT_TRUE(count.settled());
    EXPECT_EQ(count.on_block(1000000, t1 + std::chrono::seconds(10)), 3);
    // A retry starts the connections again from the count they had.
    count.restart(count.count(), 100, t1 + std::chrono::seconds(11));
    EXPECT_EQ(count.count(), 3);

    // A retry cuts a window short: the rate before the failure is no measure of the count the
    // connections restart with, so a slower first window after it settles nothing.
    adaptive_connections retried;
    retried.restart(2, 0, t0);
    retried.on_block(1000, t0 + std::chrono::seconds(1));
    EXPECT_EQ(retried.on_block(2000, t0 + std::chrono::seconds(1)), 3);  // at 2000 bytes a second
    const clock::time_point t2 = t0 + std::chrono::seconds(2);
    retried.restart(retried.count(), 2000, t2);
    for (int answer = 1; answer <= 3; ++answer)
        retried.on_block(2000 + 500 * answer, t2 + std::chrono::milliseconds(500 * answer));
    EXPECT_FALSE(retried.settled());
    EXPECT_EQ(retried.count(), 4);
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
