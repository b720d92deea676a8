// The build as a user gets it from `cmake --install`: the programs run from a temporary prefix,
// find their settings in the per-user configuration folder and upload to a real vod-service.
#include "qcp_common/c_handles.h"
#include "quilloncloud/engine_settings.h"
#include "shell.h"
#include "vod_service_process.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qcp_install_test::Quoted;
using qcp_install_test::ReadFile;
using qcp_install_test::RunCommand;
using qcp_install_test::RunResult;

namespace {

// libcurl hands over each received piece through this write callback. The data has no closing NUL,
// so the length is passed to append. The whole count must be returned, since libcurl takes any
// other value as a write error and ends the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The body of a plain GET, or "" with the status when it is not 200.
std::string Download(const std::string& url) {
    quilloncloudpublish::curl_easy_ptr curl(curl_easy_init());
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    // libcurl keeps only this pointer, so body has to stay in place until curl_easy_perform
    // returns.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    // The limit covers the whole transfer, so a service that hangs fails the test after 60 seconds
    // instead of blocking it. The option is read as a long, hence the L.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    long status = 0;
    if (curl_easy_perform(curl.get()) != CURLE_OK)
        return "";
    // An error page such as a 404 still counts as a completed transfer for libcurl, so the status
    // has to be read separately before the body may be trusted as the file.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status == 200 ? body : "";
}

// googletest builds a new fixture object for each test, so each one installs into its own prefix
// and cannot see files another test left. The build folder must already be built: cmake --install
// copies what is there and compiles nothing.
class Installed : public ::testing::Test {
  protected:
    void SetUp() override {
        // --prefix overrides the prefix chosen at configure time, which keeps the installation
        // away from the system's folders. The error stream is merged in so that a failure message
        // shows why the installation stopped.
        const RunResult install =
            RunCommand(Quoted(QCP_CMAKE_COMMAND) + " --install " + Quoted(QCP_BUILD_DIR) +
                       " --prefix " + Quoted(prefix.path().string()) + " 2>&1");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // half-installed tree.
        ASSERT_EQ(install.exit_code, 0) << install.output;
    }

    fs::path Bin(const std::string& program) const { return prefix.path() / "bin" / program; }

    qcp_test::TempDir prefix{"qcp-install"};
};

// The two halves differ in strictness. The list of expected paths is a lower bound, and extra
// files under share/ pass; the content of bin/ must match exactly.
TEST_F(Installed, ProgramsDesktopEntryIconsAndManPagesLandInTheUsualFolders) {
    const fs::path root = prefix.path();
    std::vector<fs::path> expected = {
        Bin("uploader-cli"),
        Bin("vod-service"),
        root / "share/man/man1/uploader-cli.1.gz",
        root / "share/man/man1/vod-service.1.gz",
        root / "share/man/man5/setting.ini.5.gz",
        root / "share/bash-completion/completions/uploader-cli",
        root / "share/bash-completion/completions/vod-service",
        root / "share/zsh/vendor-completions/_uploader-cli",
        root / "share/zsh/vendor-completions/_vod-service",
    };
    if (QCP_WITH_UPLOADER) {
        expected.push_back(Bin("uploader"));
        expected.push_back(root / "share/man/man1/uploader.1.gz");
        expected.push_back(root / "share/applications/example.quilloncloud.uploader.desktop");
        expected.push_back(root / "share/metainfo/example.quilloncloud.uploader.metainfo.xml");
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            expected.push_back(root / "share/icons/hicolor" /
                               (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                               "quilloncloud-uploader.png");
        }
        expected.push_back(root / "share/icons/hicolor/scalable/apps/quilloncloud-uploader.svg");
    }
    // EXPECT rather than ASSERT, so that one run names all the missing files and not just the
    // first.
    for (const fs::path& path : expected)
        EXPECT_TRUE(fs::is_regular_file(path)) << path;

    // Only the programs: no test, benchmark or settings file beside them.
    std::vector<std::string> programs;
    for (const auto& entry : fs::directory_iterator(root / "bin"))
        programs.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no specified order. The names are sorted before the
    // comparison, which means the wanted lists have to be kept in sorted order too.
    std::sort(programs.begin(), programs.end());
    const std::vector<std::string> wanted =
        QCP_WITH_UPLOADER ? std::vector<std::string>{"uploader", "uploader-cli", "vod-service"}
                          : std::vector<std::string>{"uploader-cli", "vod-service"};
    EXPECT_EQ(programs, wanted);
}

TEST_F(Installed, DesktopEntryStartsTheUploaderWithTheDroppedFiles) {
    if (!QCP_WITH_UPLOADER)
        GTEST_SKIP() << "built without the desktop uploader";
    const std::string entry =
        ReadFile(prefix.path() / "share/applications/example.quilloncloud.uploader.desktop");
    // The leading newline ties each key to the start of a line, and a closing one fixes the whole
    // value. The two Name entries have no closing newline, so only their presence is checked. %F
    // passes all the dropped files to a single start of the program.
    for (const char* line : {"\nExec=uploader %F\n", "\nIcon=quilloncloud-uploader\n",
                             "\nCategories=Network;\n", "\nName=", "\nName[zh_CN]="})
        EXPECT_NE(entry.find(line), std::string::npos) << line;

    // "Open with" offers the uploader for videos, and only for videos: it takes any file, so the
    // list names the containers cameras, phones, editors and screen recorders write.
    std::smatch line;
    // The match holds iterators into entry, which therefore has to outlive it. The assertion is
    // fatal because the list below is read from the first group.
    ASSERT_TRUE(std::regex_search(entry, line, std::regex("\nMimeType=([^\n]*)\n")));
    std::set<std::string> types;
    std::istringstream list(line[1].str());
    // A semicolon after the last type adds no item: "video/mp4;video/webm;" is read as two types.
    // An empty item between two semicolons would be read as a type and fail the check for the
    // video/ prefix.
    for (std::string type; std::getline(list, type, ';');) {
        EXPECT_EQ(type.rfind("video/", 0), 0u) << type;
        EXPECT_TRUE(types.insert(type).second) << type << " twice";
    }
    // These types are the minimum; the entry may list further video types.
    for (const char* type :
         {"video/mp4", "video/x-matroska", "video/webm", "video/quicktime", "video/x-msvideo",
          "video/mpeg", "video/mp2t", "video/x-flv", "video/3gpp", "video/x-ms-wmv"})
        EXPECT_EQ(types.count(type), 1u) << type;
}

// The result of a check tool, which scripts/install-deps.sh installs: a missing tool fails the
// test rather than passing it unchecked.
RunResult RunTool(const std::string& tool, const std::string& arguments) {
    // ADD_FAILURE records the failure and lets the function return a value; the fatal ASSERT
    // macros work only in functions that return void.
    if (!qcp_install_test::HaveCommand(tool)) {
        ADD_FAILURE() << tool << " is not installed (scripts/install-deps.sh installs it)";
        return {};
    }
    // The arguments go to the shell as they are, so callers quote the paths in them.
    return RunCommand(tool + " " + arguments + " 2>&1");
}

TEST_F(Installed, DesktopEntryAndMetainfoPassDebiansValidators) {
    if (!QCP_WITH_UPLOADER)
        GTEST_SKIP() << "built without the desktop uploader";
    const fs::path share = prefix.path() / "share";
    // Hints count too: the validator prints nothing for a clean entry.
    const RunResult entry =
        RunTool("desktop-file-validate",
                Quoted((share / "applications/example.quilloncloud.uploader.desktop").string()));
    EXPECT_EQ(entry.exit_code, 0) << entry.output;
    EXPECT_EQ(entry.output, "") << entry.output;

    // The whole tree, so that the metainfo's launchable is checked against the installed desktop
    // entry. Strict: notes fail as well as warnings. The id is the reverse of the project's
    // quilloncloud.example domain, whose top level the validator does not know; only that note
    // is let through.
    const RunResult tree = RunTool("appstreamcli",
                                   "validate-tree --no-net --strict "
                                   "--override=cid-maybe-not-rdns=pedantic " +
                                       Quoted(prefix.path().string()));
    EXPECT_EQ(tree.exit_code, 0) << tree.output;
    // A tree without any metainfo could also pass with exit code 0, so the report has to name the
    // file that was meant to be checked.
    EXPECT_NE(tree.output.find("example.quilloncloud.uploader.metainfo.xml"), std::string::npos)
        << "no metainfo validated: " << tree.output;
    // The newline and the indentation are part of the search, so that a "W:" or "I:" inside a
    // message's text does not count as a finding.
    EXPECT_EQ(tree.output.find("\n  W:"), std::string::npos) << tree.output;
    EXPECT_EQ(tree.output.find("\n  I:"), std::string::npos) << tree.output;
}

// Width, height and colour type from a PNG's header chunk; zeros when it is not a PNG.
struct PngHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    // Starts at -1 because 0 is a valid PNG colour type (greyscale), which a file that is no PNG
    // must not appear to have.
    int colour_type = -1;
};

// Reads fixed offsets, since IHDR must be a PNG's first chunk: the signature takes bytes 0 to 7,
// the chunk length 8 to 11, its type 12 to 15, the width 16 to 19, the height 20 to 23, the bit
// depth 24 and the colour type 25. That is why 26 bytes are enough. The length is tested first, so
// the later accesses stay inside the string.
PngHeader ReadPngHeader(const fs::path& path) {
    const std::string bytes = ReadFile(path);
    PngHeader header;
    if (bytes.size() < 26 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return header;
    // Puts four bytes together with the highest first: 00 00 01 00 gives 256. Without the cast to
    // unsigned char, a byte from 0x80 up would be sign-extended where char is signed and would set
    // all the higher bits.
    auto big_endian = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    header.width = big_endian(16);
    header.height = big_endian(20);
    header.colour_type = static_cast<unsigned char>(bytes[25]);
    return header;
}

// Ties three things together: the id in the metainfo, the desktop entry it launches, and the
// pictures in the source tree, whose real sizes must equal the sizes the metainfo states.
TEST_F(Installed, MetainfoIsNamedByItsIdAndShowsTheScreenshotsOfTheTree) {
    if (!QCP_WITH_UPLOADER)
        GTEST_SKIP() << "built without the desktop uploader";
    const std::string metainfo =
        ReadFile(prefix.path() / "share/metainfo/example.quilloncloud.uploader.metainfo.xml");
    // One id for the component, its desktop entry and (set by the program) its Wayland app id.
    EXPECT_NE(metainfo.find("<id>example.quilloncloud.uploader</id>"), std::string::npos);
    EXPECT_NE(
        metainfo.find("<launchable type=\"desktop-id\">example.quilloncloud.uploader.desktop<"),
        std::string::npos);
    EXPECT_NE(metainfo.find("<url type=\"bugtracker\">https://"), std::string::npos);
    // Each picture is one of packaging/screenshots/, published under that name, at its size.
    static const std::regex image(
        R"re(<image type="source" width="(\d+)" height="(\d+)"[^>]*>https://[^<]*/([^/<]+)</image>)re");
    std::set<std::string> shown;
    for (auto it = std::sregex_iterator(metainfo.begin(), metainfo.end(), image);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[3];
        shown.insert(name);
        const PngHeader png =
            ReadPngHeader(fs::path(QCP_SOURCE_DIR) / "packaging/screenshots" / name);
        // The sizes are compared as text. A file that is not a PNG reads as width 0 and so fails
        // here.
        EXPECT_EQ(std::to_string(png.width), (*it)[1].str()) << name;
        EXPECT_EQ(std::to_string(png.height), (*it)[2].str()) << name;
    }
    // The loop checks nothing when no image element matches the pattern. This comparison catches
    // that case, as well as a picture added to the metainfo or dropped from it.
    EXPECT_EQ(shown, (std::set<std::string>{"uploader-stored-en.png", "uploader-stored.png"}));
}

TEST_F(Installed, EachIconHasTheSizeOfItsFolderAndTransparentCorners) {
    if (!QCP_WITH_UPLOADER)
        GTEST_SKIP() << "built without the desktop uploader";
    const fs::path hicolor = prefix.path() / "share/icons/hicolor";
    // The sizes are unsigned so that EXPECT_EQ compares them with the header's uint32_t fields
    // without mixing signs.
    for (uint32_t size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        const PngHeader png = ReadPngHeader(hicolor / folder / "apps/quilloncloud-uploader.png");
        EXPECT_EQ(png.width, size) << folder;
        EXPECT_EQ(png.height, size) << folder;
        // Type 6 is true colour with an alpha channel. Only the type is checked, not the corner
        // pixels, and a palette image (type 3) fails even if it has transparent entries.
        EXPECT_EQ(png.colour_type, 6) << folder << ": not RGBA, the badge's corners need alpha";
    }
    const std::string svg = ReadFile(hicolor / "scalable/apps/quilloncloud-uploader.svg");
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(svg.find("viewBox=\"0 0 64 64\""), std::string::npos) << "not square";
}

TEST_F(Installed, ProgramsTellTheirVersionAndHelpWithoutADisplay) {
    // QT_QPA_PLATFORM is removed as well: a value such as offscreen inherited from the test run
    // would let the desktop program start without a display and hide that it needs one.
    const std::string no_display = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";
    // What expected means depends on the option: for --version it is the entire output, for --help
    // a piece that must occur in it.
    struct Case {
        std::string program;
        std::string option;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"uploader-cli", "--version", std::string("uploader-cli ") + QCP_VERSION + "\n"},
        {"vod-service", "--version", std::string("vod-service ") + QCP_VERSION + "\n"},
        {"uploader-cli", "--help", "--settings"},
        {"vod-service", "--help", "--listen"},
    };
    if (QCP_WITH_UPLOADER) {
        cases.push_back({"uploader", "--version", std::string("uploader ") + QCP_VERSION + "\n"});
        cases.push_back({"uploader", "--help", "--data-dir"});
    }
    for (const Case& c : cases) {
        const RunResult r =
            RunCommand(no_display + Quoted(Bin(c.program).string()) + " " + c.option + " 2>&1");
        // Both streams are captured together, so a stray warning on the error stream also breaks
        // the exact comparison for --version.
        EXPECT_EQ(r.exit_code, 0) << c.program << " " << c.option << ": " << r.output;
        if (c.option == "--version")
            EXPECT_EQ(r.output, c.expected);
        else
            EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
    }
}

// The long options a text names ("--name"), each once.
std::set<std::string> LongOptions(const std::string& text) {
    // The first group demands that no letter, digit or hyphen stands before the option, so "a--b"
    // yields nothing. A bare "--" does not match either, because a letter must follow. From
    // "--settings=FILE" only "--settings" is kept.
    static const std::regex option(R"((^|[^A-Za-z0-9-])(--[a-z][a-z0-9-]*))");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it)
        found.insert((*it)[2]);
    return found;
}

// The program's own --help output is the reference, and the bash and zsh files are each compared
// with it as sets. A new option therefore has to be added to both completion files, and a removed
// one taken out of both.
TEST_F(Installed, ShellCompletionOffersExactlyTheOptionsEachProgramLists) {
    // Only the syntax check needs zsh itself; the options in its completion file are compared as
    // text on any machine.
    const bool have_zsh = qcp_install_test::HaveCommand("zsh");
    for (const std::string program : {"uploader-cli", "vod-service"}) {
        SCOPED_TRACE(program);
        std::set<std::string> listed =
            LongOptions(RunCommand(Quoted(Bin(program).string()) + " --help 2>&1").output);
        // Every program takes these two, whether its summary names them or not.
        listed.insert({"--help", "--version"});

        // What bash offers after "--", from the installed file alone.
        const fs::path bash_file = prefix.path() / "share/bash-completion/completions" / program;
        std::string function = program == "uploader-cli" ? "_uploader_cli" : "_vod_service";
        // Calls the completion function as bash would on a Tab press: COMP_WORDS holds the typed
        // words and COMP_CWORD the index of the one being completed. The first argument after the
        // -c script becomes $0, so the file's path reaches source without being quoted a second
        // time inside the script. printf writes one suggestion per line.
        const RunResult bash = RunCommand("bash --norc --noprofile -c " +
                                          Quoted("source \"$0\" && COMP_WORDS=(" + program +
                                                 " --) && COMP_CWORD=1 && " + function +
                                                 " && printf \"%s\\n\" \"${COMPREPLY[@]}\"") +
                                          " " + Quoted(bash_file.string()) + " 2>&1");
        ASSERT_EQ(bash.exit_code, 0) << bash.output;
        std::set<std::string> offered = LongOptions(bash.output);
        EXPECT_EQ(offered, listed) << bash.output;

        // Paths after an option that takes one, as in "--settings ./s".
        if (program == "uploader-cli") {
            // Run from the prefix, where "share" is the one name beginning with "sh". Index 2 is
            // the word after --settings, so the function has to suggest paths there and not
            // options.
            const RunResult path = RunCommand(
                "cd " + Quoted(prefix.path().string()) + " && bash --norc --noprofile -c " +
                Quoted("source \"$0\" && COMP_WORDS=(uploader-cli --settings sh) && "
                       "COMP_CWORD=2 && _uploader_cli && printf \"%s\\n\" \"${COMPREPLY[@]}\"") +
                " " + Quoted(bash_file.string()) + " 2>&1");
            EXPECT_EQ(path.output, "share\n");
        }

        const fs::path zsh_file = prefix.path() / "share/zsh/vendor-completions" / ("_" + program);
        const std::string zsh_text = ReadFile(zsh_file);
        // rfind with position 0 tests for a prefix. zsh's completion system reads the #compdef tag
        // from the first line to learn which command the file serves.
        EXPECT_EQ(zsh_text.rfind("#compdef " + program + "\n", 0), 0u);
        // The whole file is scanned, so an option named only in one of its comments counts as
        // offered too.
        EXPECT_EQ(LongOptions(zsh_text), listed);
        if (have_zsh) {
            // With -n zsh parses the file without running it.
            const RunResult syntax = RunCommand("zsh -n " + Quoted(zsh_file.string()) + " 2>&1");
            EXPECT_EQ(syntax.exit_code, 0) << syntax.output;
        }
    }
}

TEST_F(Installed, ManPagesRenderCleanlyAndDescribeTheOptionsEachProgramTakes) {
    std::vector<std::string> programs = {"uploader-cli", "vod-service"};
    if (QCP_WITH_UPLOADER)
        programs.push_back("uploader");
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const fs::path page = prefix.path() / "share/man/man1" / (program + ".1.gz");
        // As man shows it on a UTF-8 terminal; -ww: every warning, none expected.
        const RunResult rendered = RunCommand("gzip -dc " + Quoted(page.string()) +
                                              " | groff -man -K utf8 -Tutf8 -ww 2>&1 >/dev/null");
        // A pipeline's exit status is that of its last command, here groff.
        EXPECT_EQ(rendered.exit_code, 0);
        // Only groff's error stream arrives here: 2>&1 points it at the pipe before standard
        // output is sent to /dev/null. With the two redirections swapped, the warnings would be
        // lost as well.
        EXPECT_EQ(rendered.output, "");

        std::set<std::string> listed =
            LongOptions(RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY " +
                                   Quoted(Bin(program).string()) + " --help 2>&1")
                            .output);
        listed.insert({"--help", "--version"});
        // Read from the source, where groff has not yet hyphenated them: an option the page
        // names is one the program takes, and each one --help lists is described.
        std::set<std::string> described = LongOptions(
            RunCommand("gzip -dc " + Quoted(page.string()) + " | sed 's/\\\\-/-/g'").output);
        // roff source writes a literal hyphen as \-, and sed has turned "\-\-help" into "--help",
        // the form LongOptions recognises.
        for (const std::string& option : described)
            EXPECT_EQ(listed.count(option), 1u) << option << " is not an option of " << program;
        // The uploader's options for measurements and pictures are for the project's own
        // benchmarks and screenshots, not for users.
        const std::set<std::string> not_for_users = {"--help-all",       "--quit-after-shown",
                                                     "--add-folder",     "--quit-after-run",
                                                     "--print-recorded", "--screenshot"};
        // The exemption holds for the uploader only and in this direction only: its page may leave
        // these options out, but the loop above still rejects any option that --help does not
        // list.
        for (const std::string& option : listed) {
            if (program == "uploader" && not_for_users.count(option) != 0)
                continue;
            EXPECT_EQ(described.count(option), 1u) << option << " is not in the manual page";
        }
    }
}

// current_settings supplies the reference list, and the manual page and the example file must both
// equal it. A new key or a changed default in the engine fails here until the texts follow.
TEST_F(Installed, SettingsManualPageAndExampleNameEveryKeyTheEngineReads) {
    // The engine's keys and defaults: those of a settings file that does not exist.
    quilloncloudpublish::set_settings_file((prefix.path() / "no-such-setting.ini").string());
    const std::map<std::string, std::string> defaults = quilloncloudpublish::current_settings();
    quilloncloudpublish::set_settings_file("");
    std::set<std::string> keys;
    for (const auto& [key, value] : defaults)
        keys.insert(key);
    // Shows that the map was really filled, so that the comparisons below do not run against an
    // empty set.
    ASSERT_EQ(keys.count("upload_request_url"), 1u);

    const fs::path page = prefix.path() / "share/man/man5/setting.ini.5.gz";
    const RunResult rendered = RunCommand("gzip -dc " + Quoted(page.string()) +
                                          " | groff -man -K utf8 -Tutf8 -ww 2>&1 >/dev/null");
    EXPECT_EQ(rendered.exit_code, 0);
    EXPECT_EQ(rendered.output, "");
    // Each key is the tag of an entry (or of one of several under one text) in KEYS.
    const std::string source = RunCommand("gzip -dc " + Quoted(page.string())).output;
    const size_t section = source.find("\n.SH KEYS\n");
    ASSERT_NE(section, std::string::npos);
    // The search for the next heading starts one character on, so it does not find KEYS again. If
    // KEYS is the last section, find returns npos, and substr cuts the huge length down to the end
    // of the text.
    const std::string entries =
        source.substr(section, source.find("\n.SH ", section + 1) - section);
    // The newline after the key is only looked at, not consumed, because the next entry's match
    // has to begin with it. In ".TP, .B a, .TQ, .B b" on successive lines, consuming it would lose
    // b.
    static const std::regex tag(R"(\n\.T[PQ]\n\.B ([a-z_]+)(?=\n))");
    std::set<std::string> described;
    for (auto it = std::sregex_iterator(entries.begin(), entries.end(), tag);
         it != std::sregex_iterator(); ++it)
        described.insert((*it)[1]);
    EXPECT_EQ(described, keys);

    // The example in /usr/share/doc: every key, commented out, at the default the engine uses.
    std::map<std::string, std::string> example;
    std::istringstream lines(ReadFile(fs::path(QCP_SOURCE_DIR) / "packaging/setting.ini"));
    // Applied to whole lines, so ordinary comment text is passed over. "; upload_block_size =
    // 65536" gives that key and "65536"; "; name =" leaves the second group unmatched, which is
    // stored as an empty value.
    static const std::regex commented(R"(; ([a-z_]+) =(?: (.*))?)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch key;
        if (std::regex_match(line, key, commented))
            example[key[1]] = key[2];
    }
    // Keys and values are compared as text, so a default has to be written in the example just as
    // the engine reports it.
    EXPECT_EQ(example, defaults);

    // The programs' own pages send the reader there.
    std::vector<std::string> programs = {"uploader-cli"};
    if (QCP_WITH_UPLOADER)
        programs.push_back("uploader");
    for (const std::string& program : programs) {
        const std::string text =
            RunCommand("gzip -dc " +
                       Quoted((prefix.path() / "share/man/man1" / (program + ".1.gz")).string()))
                .output;
        EXPECT_NE(text.find("\n.BR setting.ini (5)"), std::string::npos) << program;
    }
}

// Takes one file the whole way: the service starts, its address goes into a settings file, the
// command-line program finds that file through XDG_CONFIG_HOME and uploads, and the printed
// address is downloaded again and compared with the source.
TEST_F(Installed, CliUploadsWithTheSettingsOfTheUsersConfigurationFolder) {
    // The installed service too: VodServiceProcess starts $VOD_SERVICE_BIN.
    ::setenv("VOD_SERVICE_BIN", Bin("vod-service").c_str(), 1);
    // Has to come after setenv, and before the settings file is written, because that file needs
    // the address of the running service.
    qcp_test::VodServiceProcess service;

    qcp_test::TempDir config{"qcp-config"};
    fs::create_directories(config.path() / "quilloncloud-uploader");
    {
        std::ofstream ini(config.path() / "quilloncloud-uploader/setting.ini");
        // The lines end in CR LF, so the run also shows that the settings reader drops the
        // carriage return; left in, it would become part of the address.
        ini << "upload_request_url = " << service.upload_url() << "\r\n"
            << "upload_block_size = 65536\r\n";
    }
    qcp_test::TempDir files{"qcp-files"};
    const fs::path video = files.path() / "holiday.mp4";
    {
        // The fixed seed gives the same bytes in each run. With blocks of 65536 bytes, 300000
        // bytes make four full blocks and a last one of 37856, so the upload covers both several
        // blocks and a short end.
        std::mt19937 random(17);
        std::string bytes(300000, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        std::ofstream(video, std::ios::binary) << bytes;
    }

    const RunResult r = RunCommand(
        std::string("env -u UPLOADER_SECRET_KEY XDG_CONFIG_HOME=") +
        Quoted(config.path().string()) +
        " UPLOADER_ACCESS_KEY=" + qcp_test::VodServiceProcess::kAccessKey +
        " UPLOADER_SECRET_KEY=" + qcp_test::VodServiceProcess::kSecretKey + " " +
        Quoted(Bin("uploader-cli").string()) + " " + Quoted(video.string()) + " 2>/dev/null");
    ASSERT_EQ(r.exit_code, 0) << r.output << service.log();
    // Splits at white space, so neither the path nor the address may contain any. The error stream
    // was dropped above to keep other text out of these words.
    std::istringstream words(r.output);
    std::string outcome, path, url;
    words >> outcome >> path >> url;
    EXPECT_EQ(outcome, "OK") << r.output;
    EXPECT_EQ(path, video.string());
    ASSERT_EQ(url.rfind(service.base_url(), 0), 0u) << url;
    // Comparing the bytes also shows that the blocks were put together completely and in order,
    // which the program's own OK does not prove.
    EXPECT_EQ(Download(url), ReadFile(video));
}

}  // namespace
