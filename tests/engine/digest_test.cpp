// The paired MD5 is our own compression function, not OpenSSL's: it must give exactly what
// OpenSSL gives for each string, whatever the two lengths are, around every padding boundary.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "md5_test_vectors.h"
#include "qcp_common/digest.h"

using namespace quilloncloudpublish;

namespace {

std::string pattern_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

}  // namespace

TEST(Md5Pair, KnownDigestsInEitherLane) {
    const auto vectors = qcp_test::rfc1321_vectors();
    for (const auto& [first, first_md5] : vectors) {
        for (const auto& [second, second_md5] : vectors) {
            SCOPED_TRACE(first + " | " + second);
            const auto [a, b] =
                md5_hex_pair(first.data(), first.size(), second.data(), second.size());
            EXPECT_EQ(a, first_md5);
            EXPECT_EQ(b, second_md5);
        }
    }
}

TEST(Md5Pair, MatchesOpenSslAtEveryPaddingBoundary) {
    // Lengths around the 56-byte padding limit and the 64-byte chunk, and blocks of the sizes
    // the uploader sends, in every combination: equal lengths run in lockstep to the end,
    // unequal ones finish the longer lane alone.
    const size_t lengths[] = {
        0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 4096, 4097, 1 << 20, (1 << 20) + 7, 2 << 20};
    unsigned seed = 1;
    for (const size_t first_size : lengths) {
        for (const size_t second_size : lengths) {
            SCOPED_TRACE(std::to_string(first_size) + " and " + std::to_string(second_size));
            const std::string first = pattern_bytes(first_size, seed++);
            const std::string second = pattern_bytes(second_size, seed++);
            const auto [a, b] =
                md5_hex_pair(first.data(), first.size(), second.data(), second.size());
            EXPECT_EQ(a, md5_hex(first));
            EXPECT_EQ(b, md5_hex(second));
        }
    }
}

TEST(Md5Pair, TheSameBytesInBothLanes) {
    const std::string bytes = pattern_bytes(3 * 64 + 17, 7);
    const auto [a, b] = md5_hex_pair(bytes.data(), bytes.size(), bytes.data(), bytes.size());
    EXPECT_EQ(a, md5_hex(bytes));
    EXPECT_EQ(b, a);
}
