/*
 * Pins down the small text, path and URL helpers with tables of inputs and expected results. The
 * number parsers take a text only as a whole: stray characters give the default, while a
 * well-formed number out of range is clamped to the nearest limit. The trimming and splitting
 * cases fix which bytes count as blank and when an empty piece is kept. The file checks run in a
 * scratch directory, and the module path is compared with /proc/self/exe, so that test needs
 * Linux.
 */
#include "base/helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "foundation_fixtures.h"

namespace qcp = quilloncloudpublish;

namespace {

// A text and the result of to_int with the default 77. No valid row produces 77, so a 77 here
// means that the text was rejected.
struct to_int_case {
    const char* text;
    int32_t expected;  // with default 77
};

class ToIntTest : public testing::TestWithParam<to_int_case> {};

TEST_P(ToIntTest, FollowsWholeTextRule) {
    EXPECT_EQ(qcp::to_int(GetParam().text, 77), GetParam().expected)
        << '"' << GetParam().text << '"';
}

// Blanks are not skipped, so " 5" gives 77, although strtol alone would accept it. Numbers out of
// range still count as numbers: 2147483648 is one over the maximum and gives 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToIntTest,
    testing::Values(to_int_case{"123", 123}, to_int_case{"-0", 0}, to_int_case{"+42", 42},
                    to_int_case{"-17", -17}, to_int_case{"", 77}, to_int_case{" 5", 77},
                    to_int_case{"5 ", 77}, to_int_case{"\t5", 77}, to_int_case{"5a", 77},
                    to_int_case{"0x10", 77}, to_int_case{"-", 77}, to_int_case{"+", 77},
                    to_int_case{"+ 5", 77}, to_int_case{"1.5", 77},
                    to_int_case{"2147483647", 2147483647}, to_int_case{"2147483648", 2147483647},
                    to_int_case{"99999999999999999999999", 2147483647},
                    to_int_case{"-2147483648", std::numeric_limits<int32_t>::min()},
                    to_int_case{"-2147483649", std::numeric_limits<int32_t>::min()}));

TEST(ToIntTest, EmbeddedNulIsNotAWholeNumber) {
    // The length 4 is explicit because the const char* constructor would stop at the NUL and leave
    // a valid "12". The literal is split so that the 3 is not read as part of the octal escape.
    EXPECT_EQ(qcp::to_int(std::string("12\0"
                                      "3",
                                      4),
                          -1),
              -1);
    EXPECT_EQ(qcp::to_int64(std::string("12\0"
                                        "3",
                                        4)),
              0);
}

TEST(ToInt64Test, Cases) {
    const struct {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"7516192768", 7516192768LL},  // 7 GiB, above 4 GiB
        {"4294967296", 4294967296LL},
        {"-5", -5},
        {"1a", 0},
        {"", 0},
        {" 1", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qcp::to_int64(c.text), c.expected) << '"' << c.text << '"';
}

TEST(NumberTextTest, Cases) {
    EXPECT_EQ(qcp::int_to_text(0), "0");
    // Written as a subtraction because 2147483648 does not fit in an int before the minus is
    // applied.
    EXPECT_EQ(qcp::int_to_text(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(qcp::int64_to_text(7516192768LL), "7516192768");
    EXPECT_EQ(qcp::int64_to_text(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(qcp::format_text("bytes %d-%s/%s", 5, "9", "10"), "bytes 5-9/10");
    EXPECT_EQ(qcp::format_text("%s", ""), "");
    const std::string long_text(5000, 'x');
    EXPECT_EQ(qcp::format_text("[%s]", long_text.c_str()), "[" + long_text + "]");
}

// Control bytes such as NUL and 0x01 count as blank, while DEL and bytes from 0x80 up do not.
// Where char is signed those high bytes are negative, so a plain comparison with the space
// character would wrongly trim UTF-8 text.
TEST(TrimTest, Cases) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"a b", "a b"},
        {"  inner  spaces kept \r", "inner  spaces kept"},
        {"value\t", "value"},
        {std::string("\0x\x01", 3), "x"},
        {"\x7f", "\x7f"},                  // DEL is not whitespace
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},  // UTF-8 bytes are never whitespace
        {" \xc2\xa0 ", "\xc2\xa0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qcp::trim(c.text), c.expected);
}

// An empty text gives no pieces, but a blank one gives a single empty piece. Pieces are trimmed,
// so " 200-299" loses its space, and an empty piece between or after commas is kept.
TEST(SplitCommasTest, Cases) {
    using list = std::vector<std::string>;
    EXPECT_EQ(qcp::split_commas(""), list{});
    EXPECT_EQ(qcp::split_commas("a"), list{"a"});
    EXPECT_EQ(qcp::split_commas("0-99, 200-299,,400-"), (list{"0-99", "200-299", "", "400-"}));
    EXPECT_EQ(qcp::split_commas("a,"), (list{"a", ""}));
    EXPECT_EQ(qcp::split_commas(","), (list{"", ""}));
    EXPECT_EQ(qcp::split_commas(" "), list{""});
}

TEST(SplitFirstTest, Cases) {
    const struct {
        std::string text;
        char separator;
        std::string head, rest;
    } cases[] = {
        {"key=value=more", '=', "key", "value=more"},
        {"no separator", '=', "no separator", ""},
        {"=value", '=', "", "value"},
        {"key=", '=', "key", ""},
        {"", '=', "", ""},
        {"Range: bytes=0-9", ':', "Range", " bytes=0-9"},
    };
    for (const auto& c : cases) {
        // split_first returns the head and cuts its argument down to the rest, so it needs a
        // modifiable copy. For "key=value=more" it returns "key" and leaves "value=more".
        std::string text = c.text;
        EXPECT_EQ(qcp::split_first(text, c.separator), c.head) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(PathTest, LastOfAndDirectories) {
    EXPECT_EQ(qcp::last_of("a/b/c", "/"), 3);
    EXPECT_EQ(qcp::last_of("abc", "/"), -1);
    // The second argument is a set of characters: the slash at index 3 wins over the dot at index
    // 1.
    EXPECT_EQ(qcp::last_of("a.b/c", "./"), 3);

    const struct {
        std::string input, expected;
    } directories[] = {
        {"/usr/bin/app", "/usr/bin/"}, {"/app", "/"}, {"app", ""}, {"", ""}, {"dir/", "dir/"},
        {"/tmp/a:b", "/tmp/"},  // a colon is an ordinary name character here
    };
    for (const auto& c : directories)
        EXPECT_EQ(qcp::extract_directory(c.input), c.expected) << c.input;

    EXPECT_EQ(qcp::with_trailing_separator(" /opt/x "), "/opt/x/");
    EXPECT_EQ(qcp::with_trailing_separator("/opt/x/"), "/opt/x/");
    // A blank path stays empty; adding a separator would turn it into the root directory.
    EXPECT_EQ(qcp::with_trailing_separator("  "), "");
}

TEST(PathTest, ModulePathNamesThisTestProgram) {
    const std::string path = qcp::module_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::canonical(path), std::filesystem::canonical("/proc/self/exe"));
    const std::string directory = qcp::module_directory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.back(), '/');
    EXPECT_EQ(path.compare(0, directory.size(), directory), 0);
}

TEST(FileExistsTest, FilesOnlyNotDirectories) {
    qcp_test::scratch_dir dir;
    const std::string file = dir.write("present.txt", "x");
    std::filesystem::create_directory(dir.path() / "sub");

    EXPECT_TRUE(qcp::file_exists(file));
    EXPECT_TRUE(qcp::file_exists(dir.write("empty", "")));
    EXPECT_FALSE(qcp::file_exists(dir.file("sub")));
    EXPECT_FALSE(qcp::file_exists(dir.path().string()));
    EXPECT_FALSE(qcp::file_exists(dir.file("missing")));
    // The lookup fails here because a parent is not a directory, which must count as absent too.
    EXPECT_FALSE(qcp::file_exists(file + "/below-a-file"));
    EXPECT_FALSE(qcp::file_exists(""));
}

TEST(HttpUrlTest, OnlyHttpAndHttpsWithAHost) {
    const struct {
        const char* url;
        bool http;
    } cases[] = {
        {"http://127.0.0.1:8080/upload", true},
        {"https://vod.example/u/1", true},
        {"HTTP://VOD.EXAMPLE/", true},
        {"gopher://127.0.0.1:25/_HELO", false},
        {"file:///etc/passwd", false},
        {"dict://127.0.0.1:6379/info", false},
        {"ftp://vod.example/", false},
        {"http://", false},
        {"http:///path", false},
        {"httpx://vod.example/", false},
        {" http://vod.example/", false},
        {"//vod.example/", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qcp::is_http_url(c.url), c.http) << c.url;
}

}  // namespace
