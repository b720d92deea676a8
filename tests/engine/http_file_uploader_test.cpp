// The labels a block travels with: its MD5 in hex and its Content-Range.
#include <gtest/gtest.h>

#include <string>

#include "net/http_file_uploader.h"
#include "qcp_common/digest.h"

using namespace quilloncloudpublish;

TEST(BlockLabels, Md5IsThirtyTwoLowerCaseHexDigits) {
    struct row {
        std::string input, digest;
    };
    // The first three inputs fit one 64-byte chunk with their padding; the million bytes fill
    // 15625 chunks exactly, so the padding takes a chunk of its own.
    for (const row& r :
         {row{"", "d41d8cd98f00b204e9800998ecf8427e"}, row{"a", "0cc175b9c0f1b6a831c399e269772661"},
          row{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
          row{std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"}}) {
        EXPECT_EQ(md5_hex(r.input.data(), r.input.size()), r.digest) << r.input.size();
    }
}

TEST(BlockLabels, ContentRangeFollowsTheBytesActuallyRead) {
    struct row {
        uint64_t offset;
        int64_t size, total;
        const char* text;
    };
    // The end is inclusive, offset + size - 1: 4194304 + 1048576 - 1 is 5242879. An empty block
    // therefore ends one before its start, 10-9. The third row needs offsets beyond 32 bits.
    for (const row& r :
         {row{4194304, 1048576, 5242880, "bytes 4194304-5242879/5242880"},
          row{0, 2097152, 5000000, "bytes 0-2097151/5000000"},
          row{7516192768ull, 1024, 7516193792ll, "bytes 7516192768-7516193791/7516193792"},
          row{10, 0, -1, "bytes 10-9/-1"}}) {
        EXPECT_EQ(content_range_text(r.offset, r.size, r.total), r.text);
    }
}
