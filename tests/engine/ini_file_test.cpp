#include "base/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation_fixtures.h"

namespace qcp = quilloncloudpublish;

namespace {

class IniFileTest : public testing::Test {
  protected:
    qcp::ini_file with(const std::string& bytes) {
        return qcp::ini_file(dir.write("setting.ini", bytes));
    }
    qcp_test::scratch_dir dir;
};

struct line_break_case {
    const char* name;
    const char* bytes;
};

class IniLineBreakTest : public IniFileTest, public testing::WithParamInterface<line_break_case> {};

TEST_P(IniLineBreakTest, EveryLineIsItsOwnKey) {
    const qcp::ini_file ini = with(GetParam().bytes);
    EXPECT_EQ(ini.get_string("a", true, "?"), "1");
    EXPECT_EQ(ini.get_string("b", true, "?"), "2");
    EXPECT_EQ(ini.get_string("c", true, "?"), "3");  // last line, no final break
}

INSTANTIATE_TEST_SUITE_P(Breaks, IniLineBreakTest,
                         testing::Values(line_break_case{"lf", "a=1\nb=2\nc=3"},
                                         line_break_case{"crlf", "a=1\r\nb=2\r\nc=3"},
                                         line_break_case{"cr", "a=1\rb=2\rc=3"},
                                         line_break_case{"lfcr", "a=1\n\rb=2\n\rc=3"},
                                         line_break_case{"blank_lines",
                                                         "\n\na=1\r\n\r\n b=2 \n\nc=3\n\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniFileTest, MixedBreaksEndEachLineAtTheFirstBreak) {
    // A file edited on two systems: no key is swallowed into the value of another.
    for (const char* text :
         {"a=1\nb=2\r\nc=3\n", "a=1\r\nb=2\nc=3\r", "a=1\rb=2\n\rc=3", "a=1\n\r\nb=2\r\r\nc=3"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        const qcp::ini_file ini = with(text);
        EXPECT_EQ(ini.get_string("a", true, "?"), "1");
        EXPECT_EQ(ini.get_string("b", true, "?"), "2");
        EXPECT_EQ(ini.get_string("c", true, "?"), "3");
    }
}

TEST_F(IniFileTest, KeyAndValueRules) {
    const qcp::ini_file ini = with(
        " \tspaced \t=\t  some value  \n"
        "url=http://h/p?x=1&y=2\n"
        "dup=first\n"
        "dup=second\n"
        "Upper=U\n"
        "empty=\n"
        "bare\n"
        "[section]\n"
        "; comment=c\n"
        "#hash\n");
    EXPECT_EQ(ini.get_string("spaced", true, "?"), "some value");
    EXPECT_EQ(ini.get_string("url", true, "?"), "http://h/p?x=1&y=2");
    EXPECT_EQ(ini.get_string("dup", true, "?"), "first");
    EXPECT_EQ(ini.get_string("upper", true, "?"), "?");
    EXPECT_EQ(ini.get_string("Upper", true, "?"), "U");
    EXPECT_EQ(ini.get_string("empty", false, "def"), "def");
    EXPECT_EQ(ini.get_string("empty", true, "def"), "");
    EXPECT_EQ(ini.get_string("bare", true, "def"), "");
    EXPECT_EQ(ini.get_string("[section]", true, "?"), "");
    EXPECT_EQ(ini.get_string("; comment", true, "?"), "c");
    EXPECT_EQ(ini.get_string("#hash", true, "?"), "");
    EXPECT_EQ(ini.get_string("absent", true, "def"), "def");
    EXPECT_EQ(ini.get_int("empty", 9), 9);
}

TEST_F(IniFileTest, ByteOrderMarkBelongsToTheFirstKey) {
    const qcp::ini_file ini = with(
        "\xEF\xBB\xBF"
        "first=1\nsecond=2\n");
    EXPECT_EQ(ini.get_string("first", true, "?"), "?");
    EXPECT_EQ(ini.get_string("\xEF\xBB\xBF"
                             "first",
                             true, "?"),
              "1");
    EXPECT_EQ(ini.get_string("second", true, "?"), "2");
}

TEST_F(IniFileTest, IntegerValues) {
    const qcp::ini_file ini = with(
        "plain=4096\nneg=-5\nplus=+7\nletters=12ab\nhex=0x100000\nhuge=99999999999\n"
        "tiny=-99999999999\nspace_inside=1 2\n");
    const struct {
        const char* key;
        int32_t expected;
    } cases[] = {
        {"plain", 4096},           {"neg", -5},          {"plus", 7},
        {"letters", -1},           {"hex", -1},          {"huge", 2147483647},
        {"tiny", -2147483647 - 1}, {"space_inside", -1}, {"absent", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini.get_int(c.key, -1), c.expected) << c.key;
}

TEST_F(IniFileTest, MissingFileOrDirectoryHasNoKeys) {
    EXPECT_EQ(qcp::ini_file(dir.file("none.ini")).get_string("a", true, "d"), "d");
    std::filesystem::create_directory(dir.path() / "dir.ini");
    EXPECT_EQ(qcp::ini_file(dir.file("dir.ini")).get_int("a", 3), 3);
}

TEST_F(IniFileTest, EveryLookupSeesTheCurrentFile) {
    const qcp::ini_file ini = with("k=1\n");
    EXPECT_EQ(ini.get_int("k", 0), 1);
    dir.write("setting.ini", "k=2\n");
    EXPECT_EQ(ini.get_int("k", 0), 2);
    std::filesystem::remove(dir.file("setting.ini"));
    EXPECT_EQ(ini.get_int("k", 0), 0);
}

}  // namespace
