// uploader-cli on a real pseudo-terminal: the progress bar as a terminal user sees it, at the
// terminal's width, through a resize, with a name of wide characters.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <locale.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <optional>

#include "engine_harness.h"

using namespace e2e;

namespace {

// What a terminal got from the program, and how it ended.
struct terminal_output {
    std::string bytes;
    int exit_code = -1;
    // Bytes received before the window was resized (all of them when it was not).
    size_t before_resize = std::string::npos;
};

// Runs uploader-cli with its standard error (and input) on a new pseudo-terminal of columns
// columns and its standard output thrown away. Once the first progress line has come and
// resize_to is not 0, the window becomes resize_to columns wide. Bounded: the program is killed
// after 60 s.
terminal_output run_on_terminal(const std::vector<std::string>& args, unsigned short columns,
                                unsigned short resize_to) {
    std::vector<std::string> argv_text = {std::string(QCP_BIN_DIR) + "/uploader-cli"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::setenv("UPLOADER_ACCESS_KEY", qcp_test::VodServiceProcess::kAccessKey, 1);
        ::setenv("UPLOADER_SECRET_KEY", qcp_test::VodServiceProcess::kSecretKey, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    terminal_output out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once the program has closed its side
        out.bytes.append(buffer, static_cast<size_t>(n));
        if (resize_to != 0 && out.before_resize == std::string::npos &&
            out.bytes.find('\r') != std::string::npos) {
            out.before_resize = out.bytes.size();
            size.ws_col = resize_to;
            ::ioctl(master, TIOCSWINSZ, &size);  // the kernel sends SIGWINCH to the program
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The characters of text as the C library's UTF-8 locale reads them; nothing when the bytes are
// not valid UTF-8.
std::optional<std::wstring> utf8_characters(const std::string& text) {
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr)
        throw std::runtime_error("no C.UTF-8 locale");
    const locale_t previous = ::uselocale(utf8);
    std::mbstate_t state{};
    std::optional<std::wstring> characters(std::in_place);
    for (size_t at = 0; at < text.size();) {
        wchar_t c = 0;
        const size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
        if (n == 0 || n > text.size() - at) {
            characters.reset();
            break;
        }
        characters->push_back(c);
        at += n;
    }
    ::uselocale(previous);
    ::freelocale(utf8);
    return characters;
}

// Columns the row takes on a terminal, as the C library measures them; -1 for bytes that are
// no valid UTF-8 or a character without a width (a control character).
int columns_of(const std::string& row) {
    const std::optional<std::wstring> characters = utf8_characters(row);
    if (!characters)
        return -1;
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    const locale_t previous = ::uselocale(utf8);
    const int width = ::wcswidth(characters->c_str(), characters->size());
    ::uselocale(previous);
    ::freelocale(utf8);
    return width;
}

// The rows the terminal drew: the text between carriage returns and line breaks, without the
// "\r\n" the terminal makes of a line break.
std::vector<std::string> rows_of(const std::string& bytes) {
    std::vector<std::string> rows;
    std::string row;
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            if (!row.empty())
                rows.push_back(row);
            row.clear();
        } else {
            row += c;
        }
    }
    if (!row.empty())
        rows.push_back(row);
    return rows;
}

}  // namespace

TEST(UploaderCliTerminal, TheBarFitsTheTerminalAndCutsWideNamesBetweenCharacters) {
    qcp_test::VodServiceProcess service;
    qcp_test::TempDir files{"cli-terminal"};
    const auto ini = files.path() / "setting.ini";
    std::ofstream(ini) << "upload_request_url = " << service.upload_url()
                       << "\nupload_block_size = 16384\nconnections_per_task = 1\n";
    // Each name is longer than any name column, each character two columns wide.
    const struct {
        unsigned short columns;
        unsigned short resize_to;
        std::vector<std::string> extra;
        bool bar;
    } cases[] = {
        {80, 0, {}, true},
        {40, 0, {}, true},
        {80, 40, {}, true},  // a resize: the rows after it fit the narrower window
        {80, 0, {"--quiet", "--progress"}, false},
        {80, 0, {"-q"}, false},
    };
    int run = 0;
    for (const auto& c : cases) {
        // A file of its own for each run: the service holds the one before whole.
        const std::string name =
            "上传到云端的一段很长很长的中文视频文件名称" + std::to_string(++run) + ".mp4";
        const auto clip = make_file(files.path(), name, 160 * 1024);
        SCOPED_TRACE(::testing::Message() << c.columns << " -> " << c.resize_to << " "
                                          << ::testing::PrintToString(c.extra));
        std::vector<std::string> args = {"--settings", ini.string(), "--limit-rate", "96K"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(clip.string());
        const terminal_output out = run_on_terminal(args, c.columns, c.resize_to);
        EXPECT_EQ(out.exit_code, 0) << out.bytes;
        ASSERT_TRUE(utf8_characters(out.bytes)) << "not valid UTF-8: " << out.bytes;
        if (!c.bar) {
            EXPECT_EQ(out.bytes, "");
            continue;
        }
        const std::vector<std::string> rows = rows_of(out.bytes);
        ASSERT_GE(rows.size(), 3u) << out.bytes;  // the upload takes over a second at 96 KiB/s
        size_t narrow_rows = 0;
        bool in_flight_seen = false;
        size_t at = 0;
        for (const std::string& row : rows) {
            at = out.bytes.find(row, at) + row.size();
            int limit = c.columns - 1;
            if (c.resize_to != 0 && at > out.before_resize) {
                // The row drawn while the signal was on its way may still have the old width.
                if (in_flight_seen) {
                    limit = c.resize_to - 1;
                    ++narrow_rows;
                }
                in_flight_seen = true;
            }
            EXPECT_GE(columns_of(row), 0) << row;
            EXPECT_LE(columns_of(row), limit) << row;
            EXPECT_NE(row.find("上传"), std::string::npos) << row;
            EXPECT_NE(row.find("..."), std::string::npos) << row;  // cut, and shown to be
        }
        EXPECT_NE(rows.back().find("100%"), std::string::npos) << rows.back();
        if (c.resize_to != 0) {
            EXPECT_GE(narrow_rows, 2u) << out.bytes;
        }
    }
}
