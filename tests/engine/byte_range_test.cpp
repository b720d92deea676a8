/*
 * Checks that a set of byte ranges stays sorted, and merged where ranges touch, through adds,
 * subtracts and queries. A table of edge cases drives one parameterized test: each case replays
 * its steps on an empty set and compares what is left, range by range. Separate tests cover the
 * queries, a file too large for 32-bit offsets and a long random run. The random run checks the
 * set after each step against a plain array of bools, which reaches combinations the table does
 * not list.
 */
#include "base/byte_range.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <random>
#include <vector>

namespace qcp = quilloncloudpublish;

namespace quilloncloudpublish {
// Readable failure messages.
void PrintTo(const byte_range& r, std::ostream* os) {
    *os << "{" << r.offset << ", " << r.length << "}";
}
}  // namespace quilloncloudpublish

namespace {

using ranges = std::vector<qcp::byte_range>;

enum class op { add, subtract };

struct step {
    op kind;
    qcp::byte_range range;
};

// The steps run in order from an empty set, and expected lists the ranges that remain, sorted and
// merged. The name also becomes part of the test's name, so it must be unique and hold just
// letters, digits and underscores.
struct set_case {
    const char* name;
    std::vector<step> steps;
    ranges expected;
};

std::ostream& operator<<(std::ostream& os, const set_case& c) {
    return os << c.name;
}

ranges contents(const qcp::range_set& s) {
    return ranges(s.begin(), s.end());
}

class RangeSetTest : public testing::TestWithParam<set_case> {};

TEST_P(RangeSetTest, ProducesExpectedRanges) {
    qcp::range_set s;
    for (const step& st : GetParam().steps) {
        if (st.kind == op::add)
            s.add(st.range);
        else
            s.subtract(st.range);
    }
    // Comparing the list itself, not just the covered bytes, also catches ranges left unmerged or
    // out of order.
    EXPECT_EQ(contents(s), GetParam().expected);
}

constexpr op A = op::add;
constexpr op S = op::subtract;

// Ranges are offset and length, with an exclusive end. In spans_several_keeps_last_end, adding
// {12, 20} covers 12 to 32 and meets all three ranges; the last one ends at 80, so the result is
// {10, 70}. In subtract_longer_same_offset, {10, 12} removes 10 to 22: the first range goes and
// {20, 5} shrinks to {22, 3}.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, RangeSetTest,
    testing::Values(
        set_case{"touching_merge", {{A, {10, 5}}, {A, {0, 10}}}, {{0, 15}}},
        set_case{"touching_merge_after", {{A, {0, 10}}, {A, {10, 5}}}, {{0, 15}}},
        set_case{"gap_of_one_stays_apart", {{A, {0, 10}}, {A, {11, 5}}}, {{0, 10}, {11, 5}}},
        set_case{"inside_changes_nothing", {{A, {0, 100}}, {A, {10, 20}}}, {{0, 100}}},
        set_case{"same_offset_longer", {{A, {0, 10}}, {A, {0, 20}}}, {{0, 20}}},
        set_case{"same_offset_shorter", {{A, {0, 20}}, {A, {0, 10}}}, {{0, 20}}},
        set_case{
            "spans_several", {{A, {10, 5}}, {A, {20, 5}}, {A, {30, 5}}, {A, {5, 40}}}, {{5, 40}}},
        set_case{"spans_several_keeps_last_end",
                 {{A, {10, 5}}, {A, {20, 5}}, {A, {30, 50}}, {A, {12, 20}}},
                 {{10, 70}}},
        set_case{"unordered_adds_sorted",
                 {{A, {50, 5}}, {A, {0, 5}}, {A, {20, 5}}},
                 {{0, 5}, {20, 5}, {50, 5}}},
        set_case{"zero_length_add", {{A, {5, 0}}}, {}},
        set_case{"subtract_middle", {{A, {0, 100}}, {S, {10, 20}}}, {{0, 10}, {30, 70}}},
        set_case{"subtract_all", {{A, {0, 100}}, {S, {0, 100}}}, {}},
        set_case{"subtract_touching_after", {{A, {0, 100}}, {S, {100, 5}}}, {{0, 100}}},
        set_case{"subtract_touching_before", {{A, {10, 10}}, {S, {0, 10}}}, {{10, 10}}},
        set_case{"subtract_head", {{A, {0, 100}}, {S, {0, 30}}}, {{30, 70}}},
        set_case{"subtract_tail", {{A, {0, 100}}, {S, {70, 30}}}, {{0, 70}}},
        set_case{"subtract_past_last",
                 {{A, {0, 10}}, {A, {20, 10}}, {S, {25, 100}}},
                 {{0, 10}, {20, 5}}},
        set_case{"subtract_across_several",
                 {{A, {0, 10}}, {A, {20, 10}}, {A, {40, 10}}, {S, {5, 40}}},
                 {{0, 5}, {45, 5}}},
        set_case{
            "subtract_longer_same_offset", {{A, {10, 5}}, {A, {20, 5}}, {S, {10, 12}}}, {{22, 3}}},
        set_case{"subtract_from_empty", {{S, {0, 10}}}, {}},
        set_case{"zero_length_subtract", {{A, {0, 10}}, {S, {5, 0}}}, {{0, 10}}},
        set_case{"holes_then_refill",
                 {{A, {0, 100}}, {S, {10, 10}}, {S, {50, 10}}, {A, {10, 10}}, {A, {50, 10}}},
                 {{0, 100}}},
        set_case{"near_top_of_range",
                 {{A, {std::numeric_limits<uint64_t>::max() - 10, 10}},
                  {S, {std::numeric_limits<uint64_t>::max() - 5, 2}}},
                 {{std::numeric_limits<uint64_t>::max() - 10, 5},
                  {std::numeric_limits<uint64_t>::max() - 3, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeSetQueryTest, ShortestAndTotal) {
    qcp::range_set s;
    EXPECT_EQ(s.shortest(), (qcp::byte_range{0, std::numeric_limits<uint64_t>::max()}));
    EXPECT_EQ(s.total_length(), 0u);
    s.add({0, 5});
    s.add({10, 3});
    s.add({20, 3});
    // {10, 3} and {20, 3} tie, and the earlier one wins.
    EXPECT_EQ(s.shortest(), (qcp::byte_range{10, 3}));
    EXPECT_EQ(s.total_length(), 11u);
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2], (qcp::byte_range{20, 3}));

    const qcp::range_set copy = s;
    EXPECT_EQ(copy, s);
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_NE(copy, s);
    EXPECT_EQ(copy.total_length(), 11u);
}

TEST(RangeSetQueryTest, SixGibibyteFileInBlocks) {
    const uint64_t file_size = (uint64_t{6} << 30) + 123;
    qcp::range_set remaining;
    remaining.add({0, file_size});
    const uint64_t block = 4194304;
    // Stepping by two blocks removes blocks 0, 2, 4 and so on. The last pass has at = 6 GiB, where
    // 123 bytes are left, so its subtract reaches past the end of the file.
    for (uint64_t at = 0; at < file_size; at += 2 * block)
        remaining.subtract({at, block});
    // 1536 blocks of 4 MiB plus 123 bytes: every even block and the 123-byte tail are gone.
    EXPECT_EQ(remaining.total_length(), uint64_t{3} << 30);
    EXPECT_EQ(remaining.size(), 768u);
    EXPECT_EQ(remaining[0], (qcp::byte_range{block, block}));
    EXPECT_EQ(remaining[767], (qcp::byte_range{1535 * block, block}));
}

// Against a plain byte map, random operations must keep the invariants and the same content.
TEST(RangeSetQueryTest, MatchesBitmapModel) {
    // The fixed seed gives the same operations on each run, so a reported round and step can be
    // replayed.
    std::mt19937 random(12345);
    constexpr uint64_t universe = 200;
    for (int round = 0; round < 200; ++round) {
        qcp::range_set s;
        std::vector<bool> model(universe, false);
        for (int i = 0; i < 30; ++i) {
            const uint64_t offset = random() % universe;
            // The + 1 lets a range reach the end of the universe, and length 0 can come up too.
            // With offset 199 the length is 0 or 1, so model[b] below stays in bounds.
            const uint64_t length = random() % (universe - offset + 1);
            const bool adding = random() % 2 == 0;
            if (adding)
                s.add({offset, length});
            else
                s.subtract({offset, length});
            for (uint64_t b = offset; b < offset + length; ++b)
                model[b] = adding;

            ranges expected;
            for (uint64_t b = 0; b < universe; ++b) {
                if (!model[b])
                    continue;
                // A set byte extends the last run if it follows directly, else it starts a new
                // one: bytes 3, 4, 5 and 9 give {3, 3} and {9, 1}.
                if (!expected.empty() && expected.back().end() == b)
                    ++expected.back().length;
                else
                    expected.push_back({b, 1});
            }
            ASSERT_EQ(contents(s), expected) << "round " << round << " step " << i;
        }
    }
}

}  // namespace
