/*
 * Checks how a file of key=value lines is read and changed, using real files in a scratch folder.
 * Lookups split the text into lines, take the first line with the key and fall back to the
 * caller's default. set_values edits the lines of the given keys and leaves the other bytes alone,
 * or refuses the whole call with a reason. Most write tests therefore compare the raw bytes of the
 * file afterwards, and the failure cases check that an existing file is left as it was.
 */
#include "base/ini_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/helpers.h"
#include "foundation_fixtures.h"

namespace qcp = quilloncloudpublish;

namespace {

// GoogleTest builds a new fixture for each test, so each starts with an empty folder; with()
// called again in one test overwrites the same setting.ini.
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
        // However a run such as \n\r\n is divided, what is left over is a blank line and holds no
        // key.
        const qcp::ini_file ini = with(text);
        EXPECT_EQ(ini.get_string("a", true, "?"), "1");
        EXPECT_EQ(ini.get_string("b", true, "?"), "2");
        EXPECT_EQ(ini.get_string("c", true, "?"), "3");
    }
}

TEST_F(IniFileTest, KeyAndValueRules) {
    // A line is divided at its first "=" and both parts are trimmed. Sections and comments have no
    // meaning of their own: "; comment=c" is the key "; comment" with the value "c", and a line
    // without "=" is a key with an empty value.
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
    // The second argument says whether an empty value counts: false gives the default in its
    // place, true gives the empty string. get_int has no such choice and takes the default.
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
    // The literal is split because f is a hex digit: written in one piece, the escape \xBF would
    // run on into "first".
    EXPECT_EQ(ini.get_string("\xEF\xBB\xBF"
                             "first",
                             true, "?"),
              "1");
    EXPECT_EQ(ini.get_string("second", true, "?"), "2");
}

TEST_F(IniFileTest, IntegerValues) {
    // Only a whole decimal number counts: 12ab is refused rather than read as 12. A number beyond
    // 32 bits is clamped to the nearest limit, while text that is no number gives the default -1,
    // which no valid entry here has as its value.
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
    // This path exists but cannot be read as a file, and must act like a missing one.
    std::filesystem::create_directory(dir.path() / "dir.ini");
    EXPECT_EQ(qcp::ini_file(dir.file("dir.ini")).get_int("a", 3), 3);
}

TEST_F(IniFileTest, EveryLookupSeesTheCurrentFile) {
    const qcp::ini_file ini = with("k=1\n");
    EXPECT_EQ(ini.get_int("k", 0), 1);
    // The same ini object stays in use, so the new value can only come from reading the file again
    // at the lookup.
    dir.write("setting.ini", "k=2\n");
    EXPECT_EQ(ini.get_int("k", 0), 2);
    std::filesystem::remove(dir.file("setting.ini"));
    EXPECT_EQ(ini.get_int("k", 0), 0);
}

// Writing values back: only the line a key is read from changes.

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST_F(IniFileTest, SetValuesChangesOnlyTheLinesOfItsKeys) {
    // Only the value is swapped: "  b =  2  " becomes "  b =  y", with the spacing before the
    // value kept and the trailing blanks gone. A key without a line is added as "key = value". An
    // empty before means no file at all, not an empty one.
    const struct {
        const char* what;
        std::string before;
        std::vector<std::pair<std::string, std::string>> values;
        std::string after;
    } cases[] = {
        {"missing file", "", {{"a", "1"}, {"b", "two words"}}, "a = 1\nb = two words\n"},
        {"own spacing kept",
         "a=1\n  b =  2  \nc\t=\t3\n",
         {{"a", "x"}, {"b", "y"}, {"c", "z"}},
         "a=x\n  b =  y\nc\t=\tz\n"},
        {"comments, unknown keys and blank lines stay",
         "# service\r\n; old=1\r\n\r\nunknown_key = keep me\r\nproxy=\r\n[section]\r\n",
         {{"proxy", "http://p:3128"}},
         "# service\r\n; old=1\r\n\r\nunknown_key = keep me\r\nproxy=http://p:3128\r\n"
         "[section]\r\n"},
        {"mixed breaks: each line keeps its own",
         "a=1\nb=2\r\nc=3\rd=4\n\re=5",
         {{"c", "30"}, {"e", "50"}},
         "a=1\nb=2\r\nc=30\rd=4\n\re=50"},
        {"missing key appended with the file's first break, after a last line given one",
         "x=1\r\ny=2",
         {{"z", "3"}},
         "x=1\r\ny=2\r\nz = 3\r\n"},
        {"the first of a repeated key is the one read, so the one written",
         "dup=first\ndup=second\n",
         {{"dup", "new"}},
         "dup=new\ndup=second\n"},
        {"a bare key is that key's line",
         "retry_count\n",
         {{"retry_count", "5"}},
         "retry_count = 5\n"},
        {"keys are case-sensitive", "Proxy=a\n", {{"proxy", "b"}}, "Proxy=a\nproxy = b\n"},
        {"a comment naming the key is not its line",
         "# proxy=old\n",
         {{"proxy", "new"}},
         "# proxy=old\nproxy = new\n"},
        {"values are trimmed, empty values kept as empty",
         "a=1\nb=2\n",
         {{"a", "  7 "}, {"b", ""}},
         "a=7\nb=\n"},
        {"a value holding \"=\"",
         "url=http://old\n",
         {{"url", "http://h/p?x=1&y=2"}},
         "url=http://h/p?x=1&y=2\n"},
        {"a byte order mark stays with the first line",
         "\xEF\xBB\xBF"
         "a=1\nb=2\n",
         {{"b", "3"}},
         "\xEF\xBB\xBF"
         "a=1\nb=3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("case.ini");
        std::filesystem::remove(path);
        if (!c.before.empty())
            dir.write("case.ini", c.before);
        const qcp::result<void> written = qcp::ini_file(path).set_values(c.values);
        ASSERT_TRUE(written) << written.reason();
        // Compared as raw bytes, since a lookup would not notice a changed break or lost spacing.
        EXPECT_EQ(read_bytes(path), c.after);
        // What was written reads back as written.
        for (const auto& [key, value] : c.values)
            EXPECT_EQ(qcp::ini_file(path).get_string(key, true, "?"), qcp::trim(value)) << key;
    }
}

TEST_F(IniFileTest, SetValuesRefusesWhatCannotBeALine) {
    const std::string path = with("a=1\n").path();
    // A key "a=b" would read back as the key "a", and a break would make two lines of one. The
    // length 4 keeps the NUL inside the string. In the last row the valid pair for "a" must not be
    // written either, so one bad pair refuses the whole call.
    const std::vector<std::pair<std::string, std::string>> refused[] = {
        {{"b", "two\nlines"}},
        {{"b", "cr\rhere"}},
        {{"b", std::string("nul\0", 4)}},
        {{"", "empty key"}},
        {{"a=b", "1"}},
        {{" padded", "1"}},
        {{"two\nlines", "1"}},
        {{"a", "2"}, {"b", "x\ny"}},
    };
    for (const auto& values : refused) {
        const qcp::result<void> written = qcp::ini_file(path).set_values(values);
        EXPECT_FALSE(written) << testing::PrintToString(values);
        EXPECT_FALSE(written.reason().empty());
        EXPECT_EQ(read_bytes(path), "a=1\n") << "nothing is written";
    }
}

TEST_F(IniFileTest, SetValuesCreatesFoldersAndKeepsPermissions) {
    // The per-user configuration folder may not exist yet; a new file is the user's alone.
    const std::string nested = dir.file("config/quilloncloud-uploader/setting.ini");
    qcp::result<void> written = qcp::ini_file(nested).set_values({{"proxy", "http://u:pw@p:1"}});
    ASSERT_TRUE(written) << written.reason();
    struct stat status {};
    ASSERT_EQ(::stat(nested.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The mode is set outright so that the umask has no say in it; a replacement left with a new
    // file's 0600 would shut out other readers.
    const std::string shared = with("a=1\n").path();
    ::chmod(shared.c_str(), 0644);
    written = qcp::ini_file(shared).set_values({{"a", "2"}});
    ASSERT_TRUE(written) << written.reason();
    ASSERT_EQ(::stat(shared.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    // No temporary file is left beside it.
    size_t entries = 0;
    // Looks at the top folder only, so config/ counts once whatever it holds.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 2u);  // setting.ini and config/
}

TEST_F(IniFileTest, SetValuesReplacesTheFileALinkNames) {
    const std::string real = dir.write("real.ini", "a=1\n");
    const std::string link = dir.file("setting.ini");
    std::filesystem::create_symlink(real, link);
    const qcp::result<void> written = qcp::ini_file(link).set_values({{"a", "2"}});
    ASSERT_TRUE(written) << written.reason();
    // Renaming a new file over the path as given would put a plain file in the link's place and
    // leave real.ini at its old value.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_bytes(real), "a=2\n");
}

TEST_F(IniFileTest, SetValuesFailsWithoutTouchingTheFile) {
    std::filesystem::create_directory(dir.path() / "dir.ini");
    qcp::result<void> written = qcp::ini_file(dir.file("dir.ini")).set_values({{"a", "1"}});
    EXPECT_FALSE(written);
    EXPECT_NE(written.reason().find("dir.ini"), std::string::npos) << written.reason();

    EXPECT_FALSE(qcp::ini_file("").set_values({{"a", "1"}}));

    if (::geteuid() != 0) {  // root writes anywhere
        const std::string path = with("a=1\n").path();
        ::chmod(dir.path().c_str(), 0500);
        // With mode 0500 no entry can be created in the folder, though the file itself is still
        // writable, so a new file cannot be put beside it and renamed over it.
        written = qcp::ini_file(path).set_values({{"a", "2"}});
        // These checks let the test go on after a failure, so the folder gets its write permission
        // back; without it scratch_dir could not remove the file.
        EXPECT_FALSE(written);
        EXPECT_FALSE(written.reason().empty());
        ::chmod(dir.path().c_str(), 0700);
        EXPECT_EQ(read_bytes(path), "a=1\n");
    }
}

}  // namespace
