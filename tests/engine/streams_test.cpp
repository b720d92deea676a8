#include "base/streams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "base/exceptions.h"
#include "foundation_fixtures.h"

namespace qcp = quilloncloudpublish;

namespace {

std::string content_of(const qcp::memory_stream& s) {
    return std::string(static_cast<const char*>(s.memory()),
                       static_cast<size_t>(const_cast<qcp::memory_stream&>(s).size()));
}

TEST(MemoryStreamTest, GrowsInStepsAndTracksPosition) {
    qcp::memory_stream s(1024);
    EXPECT_EQ(s.memory(), nullptr);
    EXPECT_EQ(s.size(), 0);

    EXPECT_EQ(s.write("0123456789", 10), 10);
    EXPECT_EQ(s.capacity(), 1024);
    EXPECT_EQ(s.size(), 10);
    EXPECT_EQ(s.seek(0, qcp::from_current), 10);

    const std::string big(1500, 'b');
    EXPECT_EQ(s.write(big.data(), static_cast<int32_t>(big.size())), 1500);
    EXPECT_EQ(s.capacity(), 2048);
    EXPECT_EQ(s.size(), 1510);

    // size() of the base-class algorithm leaves the position alone as well.
    EXPECT_EQ(s.seek(5, qcp::from_beginning), 5);
    EXPECT_EQ(s.stream::size(), 1510);
    EXPECT_EQ(s.seek(0, qcp::from_current), 5);

    char buffer[8] = {};
    EXPECT_EQ(s.read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "567");
    EXPECT_EQ(s.seek(-2, qcp::from_end), 1508);
    EXPECT_EQ(s.read(buffer, 8), 2);
    EXPECT_EQ(s.seek(0, qcp::from_current), 1510);
}

TEST(MemoryStreamTest, ReadAtOrPastEndReturnsZero) {
    qcp::memory_stream s(16);
    s.write("abc", 3);
    char c = 0;
    for (int64_t at : {3, 10}) {
        s.seek(at, qcp::from_beginning);
        EXPECT_EQ(s.read(&c, 1), 0);
        EXPECT_EQ(s.seek(0, qcp::from_current), at);
    }
    s.seek(-1, qcp::from_beginning);
    EXPECT_EQ(s.read(&c, 1), 0);
    s.seek(0, qcp::from_beginning);
    EXPECT_EQ(s.read(&c, -1), 0);
    EXPECT_EQ(s.seek(7, 99), 0);  // an unknown origin leaves the position alone
}

TEST(MemoryStreamTest, SetSizeMovesPositionOnlyWhenBeyondNewEnd) {
    qcp::memory_stream s(8);
    s.write("0123456789", 10);
    s.set_size(4);
    EXPECT_EQ(s.size(), 4);
    EXPECT_EQ(s.seek(0, qcp::from_current), 4);
    s.seek(2, qcp::from_beginning);
    s.set_size(100);
    EXPECT_EQ(s.size(), 100);
    EXPECT_EQ(s.capacity(), 104);
    EXPECT_EQ(s.seek(0, qcp::from_current), 2);
    EXPECT_EQ(std::string(static_cast<const char*>(s.memory()), 4), "0123");
    s.set_size(0);
    EXPECT_EQ(s.memory(), nullptr);
    EXPECT_EQ(s.capacity(), 0);
    EXPECT_EQ(s.seek(0, qcp::from_current), 0);
}

TEST(MemoryStreamTest, ZeroByteWrites) {
    qcp::memory_stream s(16);
    s.write("abcdef", 6);
    s.seek(2, qcp::from_beginning);
    EXPECT_EQ(s.write("", 0), 0);
    EXPECT_EQ(s.size(), 6);
    EXPECT_EQ(s.seek(0, qcp::from_current), 2);

    s.seek(12, qcp::from_beginning);
    EXPECT_EQ(s.write("", 0), 0);
    EXPECT_EQ(s.size(), 12);
    EXPECT_EQ(content_of(s).substr(0, 6), "abcdef");
}

TEST(MemoryStreamTest, CapacityRequestsRoundUpExceptAtTheSize) {
    qcp::memory_stream s(64);
    s.set_capacity(1);
    EXPECT_EQ(s.capacity(), 64);
    s.write("12345", 5);
    s.set_capacity(5);  // equal to the size: kept exactly
    EXPECT_EQ(s.capacity(), 5);
    EXPECT_EQ(content_of(s), "12345");
    s.set_capacity(0);
    EXPECT_EQ(s.memory(), nullptr);
    EXPECT_EQ(s.size(), 0);
}

TEST(MemoryStreamTest, RefusesSizesBeyondTwoGibibytesUnchanged) {
    qcp::memory_stream s(1024);
    s.write("keep", 4);
    const void* buffer = s.memory();

    EXPECT_THROW(s.set_size(2147483648LL), qcp::memory_exception);
    EXPECT_THROW(s.set_size(7LL << 30), qcp::memory_exception);
    EXPECT_THROW(s.set_size(-1), qcp::memory_exception);
    EXPECT_EQ(s.size(), 4);
    EXPECT_EQ(s.capacity(), 1024);
    EXPECT_EQ(s.memory(), buffer);
    EXPECT_EQ(content_of(s), "keep");

    // A write whose end would pass the limit is refused before anything moves.
    s.seek(2147483647, qcp::from_beginning);
    try {
        s.write("x", 1);
        FAIL() << "write past the limit was accepted";
    } catch (const qcp::memory_exception& e) {
        EXPECT_STREQ(e.what(), "Out of memory.");
    }
    EXPECT_EQ(s.size(), 4);
    EXPECT_EQ(s.seek(0, qcp::from_current), 2147483647);
}

TEST(MemoryStreamTest, SeekUsesLowThirtyTwoBits) {
    qcp::memory_stream s(16);
    EXPECT_EQ(s.seek((int64_t{1} << 32) + 5, qcp::from_beginning), 5);
}

class StreamFileTest : public testing::Test {
  protected:
    qcp_test::scratch_dir dir;
};

TEST_F(StreamFileTest, LoadFromFile) {
    qcp::memory_stream s(1024);
    EXPECT_FALSE(s.load_from_file(dir.file("missing.ini")));
    EXPECT_EQ(s.size(), 0);

    EXPECT_TRUE(s.load_from_file(dir.write("empty.ini", "")));
    EXPECT_EQ(s.size(), 0);

    std::string bytes(5000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    EXPECT_TRUE(s.load_from_file(dir.write("data.bin", bytes)));
    EXPECT_EQ(content_of(s), bytes);
    EXPECT_EQ(s.capacity(), 5120);

    std::filesystem::create_directory(dir.path() / "a-directory");
    EXPECT_FALSE(s.load_from_file(dir.file("a-directory")));
}

TEST_F(StreamFileTest, LoadRefusesSourceBeyondTwoGibibytes) {
    // A sparse 3 GiB file costs no disk space but reports its full size.
    const std::string path = dir.write("huge.bin", "");
    std::filesystem::resize_file(path, 3LL << 30);

    qcp::memory_stream s(1024);
    s.write("kept", 4);
    EXPECT_FALSE(s.load_from_file(path));
    EXPECT_EQ(content_of(s), "kept");
}

TEST_F(StreamFileTest, FileOpenModes) {
    const std::string path = dir.write("f.txt", "hello");
    // Invalid access or sharing parts fail before any system call: errno stays untouched.
    for (int mode : {0x03, 0x50, 0x70, 0x13, 0xF2}) {
        errno = 0;
        EXPECT_EQ(qcp::file_open(path, mode), qcp::invalid_handle) << mode;
        EXPECT_EQ(errno, 0) << mode;
    }
    for (int mode :
         {qcp::open_read | qcp::share_compat, qcp::open_read | qcp::share_deny_none,
          qcp::open_write | qcp::share_exclusive, qcp::open_read_write | qcp::share_deny_read}) {
        const int handle = qcp::file_open(path, mode);
        EXPECT_NE(handle, qcp::invalid_handle) << mode;
        qcp::file_stream closes_it(path, handle);
    }
    // Never creates.
    EXPECT_EQ(qcp::file_open(dir.file("new.txt"), qcp::open_read_write), qcp::invalid_handle);
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.txt")));
    EXPECT_EQ(qcp::file_open(dir.path().string(), qcp::open_read), qcp::invalid_handle);
}

TEST_F(StreamFileTest, FileStreamReadsWritesSeeksAndResizes) {
    const std::string path = dir.write("f.bin", "0123456789");
    qcp::file_stream f(path, qcp::file_open(path, qcp::open_read_write | qcp::share_deny_none));
    ASSERT_NE(f.handle(), qcp::invalid_handle);
    EXPECT_EQ(f.file_name(), path);

    EXPECT_EQ(f.seek(4, qcp::from_beginning), 4);
    char buffer[16] = {};
    EXPECT_EQ(f.read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "456");
    EXPECT_EQ(f.size(), 10);
    EXPECT_EQ(f.seek(0, qcp::from_current), 7);
    EXPECT_EQ(f.write("AB", 2), 2);
    EXPECT_EQ(f.seek(-1, qcp::from_end), 9);
    EXPECT_EQ(f.seek(-100, qcp::from_current), -1);
    EXPECT_EQ(f.seek(0, 7), -1);

    f.set_size(5);
    EXPECT_EQ(std::filesystem::file_size(path), 5u);
    // Beyond 4 GiB: positions and sizes are 64-bit all the way (sparse, so free).
    const int64_t big = (int64_t{6} << 30) + 3;
    f.set_size(big);
    EXPECT_EQ(f.size(), big);
    EXPECT_EQ(f.seek(-3, qcp::from_end), big - 3);
    EXPECT_EQ(f.seek(0, qcp::from_beginning), 0);
    EXPECT_EQ(f.read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "01234");
}

TEST_F(StreamFileTest, FailuresAreReturnValuesExceptSetSize) {
    const std::string path = dir.write("ro.bin", "abc");
    qcp::file_stream read_only(path, qcp::file_open(path, qcp::open_read));
    EXPECT_EQ(read_only.write("x", 1), 0);
    try {
        read_only.set_size(1);
        FAIL() << "resizing a read-only descriptor succeeded";
    } catch (const qcp::file_exception& e) {
        EXPECT_EQ(e.file_name(), path);
        EXPECT_NE(e.error_code(), 0);
        EXPECT_STREQ(e.what(), "Error setting file stream size.");
    }
    EXPECT_EQ(std::filesystem::file_size(path), 3u);

    qcp::file_stream closed("nothing", qcp::invalid_handle);
    char c;
    EXPECT_EQ(closed.read(&c, 1), 0);
    EXPECT_EQ(closed.write(&c, 1), 0);
    EXPECT_EQ(closed.seek(0, qcp::from_beginning), -1);
    EXPECT_THROW(closed.set_size(0), qcp::file_exception);
}

TEST_F(StreamFileTest, FileStreamClosesItsHandle) {
    const std::string path = dir.write("c.bin", "x");
    int handle;
    {
        qcp::file_stream f(path, qcp::file_open(path, qcp::open_read));
        handle = f.handle();
        ASSERT_NE(handle, qcp::invalid_handle);
    }
    errno = 0;
    EXPECT_EQ(::fcntl(handle, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(StreamFileTest, HandlesAreCloseOnExec) {
    const std::string path = dir.write("e.bin", "x");
    qcp::file_stream f(path, qcp::file_open(path, qcp::open_read));
    EXPECT_TRUE(::fcntl(f.handle(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
