// The paired and the eight-lane MD5 are our own compression functions, not OpenSSL's: they must
// give exactly what OpenSSL gives for each string, whatever the other lanes' lengths are, around
// every padding boundary.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace {

// Sizes around the padding limit (55 fits the length into the last chunk, 56 and 63 spill it
// into another), whole chunks, and the uploader's block sizes.
const size_t kManyLengths[] = {
    0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 4096, 4097, 1 << 20, (1 << 20) + 7, 2 << 20};

// A case of md5_hex_many: the messages' lengths, in order.
struct many_case {
    const char* what;
    std::vector<size_t> lengths;
};

std::vector<many_case> many_cases() {
    std::vector<many_case> cases = {
        {"nothing", {}},
        {"one", {55}},
        {"three, ending apart", {56, 4097, 0}},
        {"seven", {64, 65, 1, 63, 120, 119, 128}},
        {"nine: the ninth takes the first lane freed", {200, 64, 64, 64, 64, 64, 64, 64, 3}},
        {"eight blocks and the file's short last one",
         {2 << 20, 2 << 20, 2 << 20, 2 << 20, 2 << 20, 2 << 20, 2 << 20, (1 << 20) + 7}},
        {"a long one among short ones", {2 << 20, 0, 1, 55, 56, 63, 64, 65, 127, 128, 4096}},
    };
    const size_t count = std::size(kManyLengths);
    for (const size_t length : kManyLengths)
        cases.push_back({"eight of one length", std::vector<size_t>(8, length)});
    // Every length in every lane, beside every other: eight consecutive lengths, shifted by one
    // for each case, so lanes end in every order.
    for (size_t shift = 0; shift < count; ++shift) {
        many_case rotated{"eight lengths ending apart", {}};
        for (size_t lane = 0; lane < 8; ++lane)
            rotated.lengths.push_back(kManyLengths[(shift + lane * 3) % count]);
        cases.push_back(std::move(rotated));
    }
    std::vector<size_t> twenty;
    for (size_t i = 0; i < 20; ++i)
        twenty.push_back(kManyLengths[(i * 7) % count] + i);
    cases.push_back({"twenty of mixed lengths", twenty});
    return cases;
}

class Md5Many : public testing::TestWithParam<md5_lanes> {
  protected:
    void SetUp() override {
        if (GetParam() == md5_lanes::eight_avx2 && md5_best_lanes() != md5_lanes::eight_avx2)
            GTEST_SKIP() << "this processor has no AVX2: the eight-lane MD5 cannot run here";
    }
};

}  // namespace

TEST_P(Md5Many, MatchesOpenSslForEveryLengthAndMixOfLengths) {
    // Each message a different slice of one pattern, so that no two lanes hold the same bytes.
    const std::string pattern = pattern_bytes((2 << 20) + 64 * 21, 11);
    for (const auto& [what, lengths] : many_cases()) {
        std::vector<std::string_view> messages;
        for (size_t i = 0; i < lengths.size(); ++i)
            messages.emplace_back(pattern.data() + 64 * i + i, lengths[i]);
        const auto digests = md5_hex_many(messages, GetParam());
        ASSERT_EQ(digests.size(), messages.size()) << what;
        for (size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ(digests[i], md5_hex(messages[i]))
                << what << ": message " << i << " of " << lengths[i] << " bytes";
    }
}

TEST_P(Md5Many, KnownDigestsAndTheSameBytesInEveryLane) {
    std::vector<std::string_view> messages;
    std::vector<std::string> expected;
    const auto vectors = qcp_test::rfc1321_vectors();
    for (const auto& [message, md5] : vectors) {
        messages.push_back(message);
        expected.push_back(md5);
    }
    EXPECT_EQ(md5_hex_many(messages, GetParam()), expected);

    const std::string bytes = pattern_bytes(5 * 64 + 9, 3);
    const std::vector<std::string_view> same(8, bytes);
    EXPECT_EQ(md5_hex_many(same, GetParam()), std::vector<std::string>(8, md5_hex(bytes)));
}

INSTANTIATE_TEST_SUITE_P(Lanes, Md5Many,
                         testing::Values(md5_lanes::two_scalar, md5_lanes::eight_avx2),
                         [](const testing::TestParamInfo<md5_lanes>& info) {
                             return info.param == md5_lanes::eight_avx2 ? "EightAvx2" : "TwoScalar";
                         });
