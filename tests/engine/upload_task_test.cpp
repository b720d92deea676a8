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

// Blocks read ahead fill the digest's lanes, but each is a block of memory: the default reads
// enough to fill eight lanes among its connections, every setting keeps a task's blocks (the one
// each connection sends and those read ahead) within 30 MiB unless one block ahead already
// passes it, and never fewer than one is read ahead.
TEST(BlocksReadAhead, FillTheLanesWithinTheMemoryATaskMayHold) {
    constexpr int32_t kMiB = 1024 * 1024;
    struct row {
        int32_t connections;
        int32_t block_size;
        int least;  // at least this many ahead
    };
    const row rows[] = {{3, 2 * kMiB, 3},  {1, 2 * kMiB, 8},    {2, 2 * kMiB, 4},
                        {3, 4 * kMiB, 1},  {6, 2 * kMiB, 1},    {16, 2 * kMiB, 1},
                        {4, 64 * 1024, 8}, {64, 100 * kMiB, 1}, {1, 64 * kMiB, 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.connections << " x " << r.block_size);
        const int ahead = blocks_read_ahead(r.connections, r.block_size);
        EXPECT_GE(ahead, r.least);
        EXPECT_LE(ahead, connection::max_read_ahead);
        const int64_t held = int64_t{r.connections} * r.block_size * (1 + ahead);
        if (ahead > 1) {
            EXPECT_LE(held, 30 * kMiB);
        }
    }
    // Eight blocks of the default three connections come up for one pass.
    EXPECT_GE(3 * blocks_read_ahead(3, 2 * kMiB), 8);
}
