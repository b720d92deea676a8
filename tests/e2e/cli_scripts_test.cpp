// uploader-cli as scripts use it: JSON lines read by a JSON parser, lists of names on a pipe,
// folder trees, signals and a reader that goes away. A real process against a real vod-service.
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "engine_harness.h"
#include "http_test_peer.h"
#include "json_line.h"
#include "run_uploads.h"
#include "test_certificates.h"

// POSIX leaves this declaration to the program. cli_process copies the list to build the child's
// environment.
extern char** environ;

using namespace e2e;

namespace {

using json_ptr = quilloncloudpublish::json_ptr;

// Whether text is well-formed UTF-8, as iconv reads it (it refuses cut, overlong and surrogate
// sequences).
bool valid_utf8(const std::string& text) {
    iconv_t converter = ::iconv_open("UTF-32LE", "UTF-8");
    // iconv_open reports failure as the value -1 cast to its handle type, not as a null pointer,
    // so a test for null would miss it.
    if (converter == reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1)))
        return false;
    std::string input = text;
    char* in = input.data();
    size_t in_left = input.size();
    // A code point takes at least one byte of input and exactly four of output, so four times the
    // input always suffices and iconv cannot stop for lack of room. The extra four keep the buffer
    // from being empty for an empty text.
    std::vector<char> output(input.size() * 4 + 4);
    char* out = output.data();
    size_t out_left = output.size();
    const size_t converted = ::iconv(converter, &in, &in_left, &out, &out_left);
    ::iconv_close(converter);
    // iconv returns -1 both for an illegal sequence and for one cut off at the end of the input.
    // Otherwise it returns a count of inexact conversions, so only -1 means failure.
    return converted != static_cast<size_t>(-1) && in_left == 0;
}

// One line of --json output, checked to be what every line must be: valid UTF-8, one JSON object
// with "v": 1 and a known "event".
json_ptr parse_event(const std::string& line) {
    EXPECT_TRUE(valid_utf8(line)) << line;
    const char* end = nullptr;
    json_ptr event(cJSON_ParseWithOpts(line.c_str(), &end, true));
    EXPECT_TRUE(event && cJSON_IsObject(event.get())) << line;
    if (!event)
        return event;
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(event.get(), "v");
    EXPECT_TRUE(cJSON_IsNumber(v) && v->valueint == 1) << line;
    const cJSON* kind = cJSON_GetObjectItemCaseSensitive(event.get(), "event");
    EXPECT_TRUE(cJSON_IsString(kind)) << line;
    if (cJSON_IsString(kind)) {
        const std::string name = kind->valuestring;
        EXPECT_TRUE(name == "start" || name == "progress" || name == "retry" || name == "result" ||
                    name == "skip" || name == "summary")
            << line;
    }
    return event;
}

// A missing key or a value of another type is recorded as a failure and yields an empty string, so
// the caller can go on and report its other mismatches.
std::string text_of(const json_ptr& event, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(event.get(), key);
    EXPECT_TRUE(cJSON_IsString(item)) << key;
    return cJSON_IsString(item) ? item->valuestring : "";
}

// Works as text_of does, with -1 as the value for a missing or non-numeric item.
double number_of(const json_ptr& event, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(event.get(), key);
    EXPECT_TRUE(cJSON_IsNumber(item)) << key;
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

// True only when the key is present and holds null: cJSON_IsNull is false for an item that was not
// found, so a dropped key does not pass for a null one.
bool is_null(const json_ptr& event, const char* key) {
    return cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(event.get(), key));
}

std::string event_of(const json_ptr& event) {
    return text_of(event, "event");
}

// uploader-cli as a child process with pipes on its standard input and output, so that a test can
// feed a list as the run goes, read events as they come, signal at the right moment and close the
// output under it. Standard error goes to a file. Every wait is bounded; the destructor kills
// what is still running.
class cli_process {
  public:
    // With stop_signals_ignored, the program starts as a script's background job starts it:
    // SIGINT and SIGTERM ignored.
    cli_process(const std::vector<std::string>& args, const std::filesystem::path& error_file,
                bool stop_signals_ignored = false) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "UPLOADER_", 9) != 0)
                env.emplace_back(*e);
        }
        env.push_back(std::string("UPLOADER_ACCESS_KEY=") +
                      qcp_test::VodServiceProcess::kAccessKey);
        env.push_back(std::string("UPLOADER_SECRET_KEY=") +
                      qcp_test::VodServiceProcess::kSecretKey);
        std::vector<std::string> argv_text;
        if (stop_signals_ignored)
            argv_text = {"/bin/sh", "-c", "trap '' INT TERM; exec \"$@\"", "sh"};
        argv_text.push_back(std::string(QCP_BIN_DIR) + "/uploader-cli");
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The program as a terminal would start it, whatever this test inherited: a test run in
        // a script's background ignores SIGINT, and the program keeps an ignored SIGINT ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int spawned =
            ::posix_spawn(&_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        _input = in[1];
        _output = out[0];
        if (spawned != 0) {
            _pid = -1;
            throw std::runtime_error("cannot start uploader-cli");
        }
    }

    // Also covers a test that left early through a failed ASSERT. After a completed wait() the pid
    // is -1 and nothing is killed, so a number the system may have given to another process is not
    // signalled. The waitpid after the kill leaves no zombie behind.
    ~cli_process() {
        close_input();
        close_output();
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }

    cli_process(const cli_process&) = delete;
    cli_process& operator=(const cli_process&) = delete;

    void feed(const std::string& bytes) {
        ASSERT_EQ(::write(_input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_input() {
        if (_input >= 0)
            ::close(_input);
        _input = -1;
    }
    void close_output() {
        if (_output >= 0)
            ::close(_output);
        _output = -1;
    }
    void signal(int signo) {
        if (_pid > 0)  // never -1: that would signal every process there is
            ::kill(_pid, signo);
    }

    // Whether the program has its handler for signo in place, waiting up to the limit for it.
    bool catches(int signo, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const std::string status = "/proc/" + std::to_string(_pid) + "/status";
        do {
            std::ifstream in(status);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("SigCgt:", 0) == 0 &&
                    (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1) & 1) != 0)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Whether the program still runs; once it has ended, wait() gives its status.
    bool running() {
        if (_pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) != _pid)
            return true;
        _pid = -1;
        _ended = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return false;
    }

    // The next line of standard output; nothing at its end or after the limit.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // The deadline is fixed once, so output that trickles in without a line end cannot prolong
        // the wait with each read.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Kept bytes are searched before the pipe is touched, because one read may bring
            // several lines. After "ab\ncd" the call returns "ab" and leaves "cd" to be completed
            // by a later read. A whole line already here is returned even when the limit is zero
            // or the output is closed.
            const size_t newline = _pending.find('\n');
            if (newline != std::string::npos) {
                std::string line = _pending.substr(0, newline);
                _pending.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{_output, POLLIN, 0};
            // The time left must be checked before poll, which takes a negative timeout as a wait
            // without end.
            if (_output < 0 || left.count() <= 0 ||
                ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::read(_output, buffer, sizeof buffer);
            // Zero is the end of the output. A last piece without a line end is not returned, so a
            // test sees complete lines only.
            if (n <= 0)
                return std::nullopt;
            _pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // Every line until standard output ends.
    std::vector<std::string> rest(std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::vector<std::string> lines;
        // One deadline covers all the lines: each call of line() gets what is left of it. Running
        // out of time ends the list just as the end of the output does, so a caller that must know
        // the process has finished calls wait() afterwards.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto next = line(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now())))
            lines.push_back(*next);
        return lines;
    }

    // The exit status; 128 + N when the process itself exited so, -N when signal N killed it,
    // -1000 when it was still running after the limit (and is then killed).
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (_pid <= 0)
            return _ended;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, nullptr, 0);
                _pid = -1;
                return -1000;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

  private:
    pid_t _pid = -1;
    int _ended = -1000;  // the status running() saw
    int _input = -1;
    int _output = -1;
    std::string _pending;
};

class CliScripts : public ::testing::Test {
  protected:
    void SetUp() override { write_settings(service->upload_url()); }

    void write_settings(const std::string& upload_url, const std::string& extra = "") {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a child can read it. Opening it truncates what was there: a test that replaces
        // the service or needs extra settings calls this again before its next run.
        std::ofstream(settings()) << "upload_request_url = " << upload_url
                                  << "\nupload_block_size = 65536\n"
                                  << extra;
    }
    std::string settings() const { return (files.path() / "setting.ini").string(); }
    std::filesystem::path error_file() const { return files.path() / "stderr.txt"; }

    // Runs to the end with standard input closed; returns the exit status and fills lines.
    int run(std::vector<std::string> args, std::vector<std::string>& lines,
            const std::string& input = "") {
        // Goes in front of whatever the caller passed. With run_json, which has put --json first,
        // the command line becomes --settings, the file, --json and then the test's own arguments.
        args.insert(args.begin(), {"--settings", settings()});
        cli_process cli(args, error_file());
        if (!input.empty())
            cli.feed(input);
        cli.close_input();
        // The output is drained before the exit is awaited. A child with more to print than the
        // pipe holds would otherwise block in its write and never exit.
        lines = cli.rest();
        return cli.wait();
    }

    // The events of a --json run, each line checked.
    std::vector<json_ptr> run_json(std::vector<std::string> args, int& exit_code,
                                   const std::string& input = "") {
        args.insert(args.begin(), "--json");
        std::vector<std::string> lines;
        exit_code = run(args, lines, input);
        std::vector<json_ptr> events;
        for (const std::string& line : lines)
            events.push_back(parse_event(line));
        // The run's last line sums up the others; the events before it are returned.
        if (events.empty() || event_of(events.back()) != "summary") {
            ADD_FAILURE() << "no summary at the end";
            return events;
        }
        check_summary(events, exit_code);
        events.pop_back();
        return events;
    }

    // The summary at the end of events counts their outcomes, and the exit code.
    static void check_summary(const std::vector<json_ptr>& events, int exit_code) {
        std::map<std::string, double> counted = {
            {"ok", 0}, {"failed", 0}, {"stopped", 0}, {"dry-run", 0}, {"skipped", 0}};
        double sent = 0;
        for (size_t i = 0; i + 1 < events.size(); ++i) {
            if (event_of(events[i]) == "skip")
                ++counted["skipped"];
            if (event_of(events[i]) != "result")
                continue;
            ++counted[text_of(events[i], "outcome")];
            sent += number_of(events[i], "sent");
        }
        const json_ptr& summary = events.back();
        EXPECT_EQ(number_of(summary, "ok"), counted["ok"]);
        EXPECT_EQ(number_of(summary, "failed"), counted["failed"]);
        EXPECT_EQ(number_of(summary, "stopped"), counted["stopped"]);
        EXPECT_EQ(number_of(summary, "dry_run"), counted["dry-run"]);
        EXPECT_EQ(number_of(summary, "skipped"), counted["skipped"]);
        EXPECT_EQ(number_of(summary, "sent"), sent);
        EXPECT_GE(number_of(summary, "seconds"), 0);
        EXPECT_EQ(number_of(summary, "exit"), exit_code);
    }

    // Returns deep copies, because each json_ptr owns its tree and the caller keeps the events it
    // passed in. Null entries from unparsable lines are passed over.
    std::vector<json_ptr> results(const std::vector<json_ptr>& events) {
        std::vector<json_ptr> found;
        for (const json_ptr& e : events) {
            if (e && event_of(e) == "result")
                found.emplace_back(cJSON_Duplicate(e.get(), true));
        }
        return found;
    }

    size_t upload_requests() const {
        // The log grows for as long as the service lives, so the count covers all runs against it;
        // a test interested in one run subtracts the count taken before. The space after the path
        // keeps longer paths with the same beginning out.
        const std::string log = service->log();
        size_t count = 0;
        for (size_t at = log.find("POST /upload "); at != std::string::npos;
             at = log.find("POST /upload ", at + 1))
            ++count;
        return count;
    }

    // Held by pointer so that a test can put a service with other options, or an empty one, in its
    // place. The new service is built before the old one is destroyed, and the settings must then
    // be written again with its URL.
    std::unique_ptr<qcp_test::VodServiceProcess> service =
        std::make_unique<qcp_test::VodServiceProcess>();
    qcp_test::TempDir files{"cli-scripts"};
};

}  // namespace

TEST(CliJsonText, AnyBytesBecomeValidJsonThatReadsBackAsTheTextOrU_FFFD) {
    // Malformed input is replaced byte by byte: E2 82 cut off before a 'z' gives two U+FFFD and
    // then the 'z', and the four bytes of a code point above the range give four. Well-formed
    // text, control characters included, must read back unchanged with false as the return value.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        // A std::string carries its length, so a row can hold a NUL in the middle; a char pointer
        // would end there.
        std::string text, decoded;
        bool replaced;
    } cases[] = {
        {"plain/path.mp4", "plain/path.mp4", false},
        {"tab\tnew\nline\r", "tab\tnew\nline\r", false},
        {"\x1b[2J\x7f\x01", "\x1b[2J\x7f\x01", false},
        {"quote\" back\\slash", "quote\" back\\slash", false},
        {"\xe8\xa7\x86\xe9\xa2\x91 \xf0\x9f\x8e\xac", "\xe8\xa7\x86\xe9\xa2\x91 \xf0\x9f\x8e\xac",
         false},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9", false},
        {"\xff", fffd, true},                                      // never in UTF-8
        {"a\x80z", "a" + fffd + "z", true},                        // lone continuation byte
        {"cut\xc3", "cut" + fffd, true},                           // sequence cut at the end
        {"\xe2\x82z", fffd + fffd + "z", true},                    // cut before another byte
        {"\xc0\x80", fffd + fffd, true},                           // overlong NUL
        {"\xe0\x80\xaf", fffd + fffd + fffd, true},                // overlong '/'
        {"\xed\xa0\x80", fffd + fffd + fffd, true},                // a surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, true},     // above U+10FFFF
        {std::string("nul\0byte", 8), std::string("nul"), false},  // cJSON stops at \u0000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(uploader_cli::hex_bytes(c.text));
        std::string json;
        EXPECT_EQ(uploader_cli::append_json_string(json, c.text), c.replaced);
        EXPECT_TRUE(valid_utf8(json)) << json;
        // Nothing a terminal or a JavaScript reader takes as a line end or a command.
        EXPECT_EQ(json.find_first_of(std::string("\n\r\x1b\x7f\0", 5)), std::string::npos);
        // U+2028 may stand unescaped in JSON, but JavaScript has treated it as a line end, so it
        // must be written as an escape. The parse below shows that it still reads back as the same
        // character.
        EXPECT_EQ(json.find("\xe2\x80\xa8"), std::string::npos);
        json_ptr parsed(cJSON_Parse(json.c_str()));
        ASSERT_TRUE(cJSON_IsString(parsed.get())) << json;
        EXPECT_EQ(std::string(parsed->valuestring), c.decoded) << json;
    }
}

TEST(CliRateOption, DigitsWithAnOptionalUnit) {
    for (const char* good : {"0", "1", "4M", "512k", "100K", "8m", "999999999999", "4MB", "5 MiB",
                             "5KiB", "5 kb", "100B"})
        EXPECT_TRUE(uploader_cli::valid_rate(good)) << good;
    for (const char* bad : {"", "x", "5X", "1.5M", "-1", "+1", "4GB", "K", "MB", "1G", " 4M", "4M ",
                            "4 M B", "1234567890123", "0x10"})
        EXPECT_FALSE(uploader_cli::valid_rate(bad)) << bad;
}

TEST_F(CliScripts, JsonLinesForASuccessAndThenAFileTheServiceHoldsAlready) {
    auto clip = make_file(files.path(), "clip.mp4", 300000);
    int exit_code = -1;
    std::vector<json_ptr> events = run_json({clip.string()}, exit_code);
    EXPECT_EQ(exit_code, 0);
    // Only the start and the result are certain. How many progress lines come between them depends
    // on how fast the upload goes, so they are checked one by one and not counted.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(event_of(events.front()), "start");
    EXPECT_EQ(text_of(events.front(), "path"), clip.string());
    EXPECT_EQ(number_of(events.front(), "size"), 300000);
    for (const json_ptr& e : events) {
        if (event_of(e) == "progress") {
            EXPECT_LE(number_of(e, "done"), number_of(e, "total"));
            EXPECT_EQ(number_of(e, "total"), 300000);
        }
    }
    const json_ptr& result = events.back();
    ASSERT_EQ(event_of(result), "result");
    EXPECT_EQ(text_of(result, "path"), clip.string());
    EXPECT_EQ(text_of(result, "outcome"), "ok");
    EXPECT_EQ(number_of(result, "status"), 0);
    EXPECT_EQ(text_of(result, "message"), "success");
    const std::string url = text_of(result, "url");
    EXPECT_EQ(download(url), read_file(clip));
    EXPECT_GT(number_of(result, "sent"), 0);
    EXPECT_LE(number_of(result, "sent"), 300000);
    EXPECT_GE(number_of(result, "seconds"), 0);

    // Again: the service answers the scene query with the whole file, and nothing is sent.
    events = run_json({clip.string()}, exit_code);
    EXPECT_EQ(exit_code, 0);
    // With nothing to send there is no progress line either, which leaves exactly the start and
    // the result.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(event_of(events[0]), "start");
    EXPECT_EQ(text_of(events[1], "outcome"), "ok");
    EXPECT_EQ(text_of(events[1], "url"), url);
    EXPECT_EQ(number_of(events[1], "sent"), 0);
}

TEST_F(CliScripts, JsonLinesForAFailureAfterItsRetries) {
    // Every try of the one block is answered 503: two retries, then the failure.
    service = std::make_unique<qcp_test::VodServiceProcess>(std::vector<std::string>{
        "--fail-block", "1:503", "--fail-block", "2:503", "--fail-block", "3:503"});
    write_settings(service->upload_url(), "retry_delay = 0.05\nconnections_per_task = 1\n");
    // 5000 bytes fit in a single block of 65536, so block requests 1, 2 and 3 are the first try
    // and the two retries of the same block, and all three are set to fail.
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    int exit_code = -1;
    const std::vector<json_ptr> events = run_json({"--retries", "2", clip.string()}, exit_code);
    EXPECT_EQ(exit_code, 1);
    // Pointers into events, which is const and outlives them; a json_ptr cannot be copied because
    // it owns its tree.
    std::vector<const json_ptr*> retries;
    for (const json_ptr& e : events) {
        if (event_of(e) == "retry")
            retries.push_back(&e);
    }
    ASSERT_EQ(retries.size(), 2u);
    for (size_t i = 0; i < retries.size(); ++i) {
        const json_ptr& retry = *retries[i];
        EXPECT_EQ(text_of(retry, "path"), clip.string());
        // Attempts are numbered from 1, so the two retries report 1 and 2 out of a maximum of 2.
        EXPECT_EQ(number_of(retry, "attempt"), static_cast<double>(i + 1));
        EXPECT_EQ(number_of(retry, "max"), 2);
        EXPECT_GT(number_of(retry, "delay"), 0);
        EXPECT_NE(number_of(retry, "status"), 0);
        EXPECT_FALSE(text_of(retry, "reason").empty());
    }
    const json_ptr& result = events.back();
    ASSERT_EQ(event_of(result), "result");
    EXPECT_EQ(text_of(result, "outcome"), "failed");
    const auto status = static_cast<int32_t>(number_of(result, "status"));
    EXPECT_NE(status, 0);
    // The message is the fixed text that belongs to the status code. What happened in this run,
    // here the 503 from the service, is found in the reason.
    EXPECT_EQ(text_of(result, "message"), quilloncloudpublish::status_message(status));
    // The key stays present as an empty string after a failure; text_of would report it if it were
    // missing or null.
    EXPECT_EQ(text_of(result, "url"), "");
    EXPECT_NE(text_of(result, "reason").find("503"), std::string::npos)
        << text_of(result, "reason");
}

TEST_F(CliScripts, BytesThatAreNotUtf8InANameOrTheServicesAnswerKeepEveryLineValid) {
    protocol_peer protocol;
    protocol.file_size = 5000;
    // A raw 0xFF byte, an escaped ESC and an escaped quote in the URL the service hands back.
    protocol.final_url = "http://127.0.0.1/a\xff\\u001b\\\"q";
    // The handler refers to protocol, which is declared first and so outlives the peer that calls
    // it.
    auto peer = std::make_unique<http_test_peer>(
        [&](const peer_request& req) { return protocol.answer(req); });
    write_settings(peer->url("/upload"));
    // FF and FE occur nowhere in UTF-8, while the three bytes after the dash are a well-formed
    // character. In the expected text below each bad byte has become one U+FFFD and the character
    // is unchanged.
    const std::string name = "clip-\xff\xfe-\xe8\xa7\x86.mp4";
    auto clip = make_file(files.path(), name, 5000);
    int exit_code = -1;
    const std::vector<json_ptr> events = run_json({clip.string()}, exit_code);
    EXPECT_EQ(exit_code, 0);
    ASSERT_FALSE(events.empty());
    const std::string shown =
        files.path().string() + "/clip-\xEF\xBF\xBD\xEF\xBF\xBD-\xe8\xa7\x86.mp4";
    for (const json_ptr& e : events) {
        EXPECT_EQ(text_of(e, "path"), shown);
        // The exact bytes, for a script that has to find the file again.
        EXPECT_EQ(text_of(e, "path_hex"), uploader_cli::hex_bytes(clip.string()));
    }
    // The answer carries an escaped ESC and an escaped quote. The program decodes both and must
    // escape them again in its own output, so after parsing they are single characters again, next
    // to the U+FFFD that replaced the raw FF.
    EXPECT_EQ(text_of(events.back(), "url"), "http://127.0.0.1/a\xEF\xBF\xBD\x1b\"q");
}

TEST_F(CliScripts, ListsOfNamesFromStandardInputOrAFileAddToTheCommandLine) {
    auto dir = files.path() / "clips";
    std::filesystem::create_directories(dir);
    const std::vector<std::string> odd_names = {"with space.mp4", "new\nline.mp4", "tab\there.mp4",
                                                "-dash.mp4", " lead.mp4"};
    std::vector<std::filesystem::path> listed;
    for (size_t i = 0; i < odd_names.size(); ++i)
        listed.push_back(make_file(dir, odd_names[i], 1000 + i));
    auto given = make_file(files.path(), "given.mp4", 3000);

    struct mode {
        const char* name;
        bool null_separated;
        bool from_stdin;
        bool last_separated = true;  // a list need not end in its separator
    };
    for (const mode m : {mode{"NUL-separated on standard input", true, true},
                         mode{"lines in a file", false, false},
                         mode{"lines on standard input, no final line break", false, true, false},
                         mode{"NUL-separated in a file, no final NUL", true, false, false}}) {
        SCOPED_TRACE(m.name);
        std::string list;
        std::vector<std::string> expected = {given.string()};
        for (const auto& path : listed) {
            // A name with a line break has no place in a list of lines.
            if (!m.null_separated && path.filename().string().find('\n') != std::string::npos)
                continue;
            list += path.string() + (m.null_separated ? '\0' : '\n');
            if (!m.null_separated)
                list += "\n";  // empty lines are skipped
            expected.push_back(path.string());
        }
        if (!m.last_separated)
            list.erase(list.find_last_not_of(std::string("\n\0", 2)) + 1);
        std::vector<std::string> args = {given.string()};
        if (m.null_separated)
            args.push_back("--null");
        const auto list_file = files.path() / "list.txt";
        if (m.from_stdin) {
            args.insert(args.end(), {"--files-from", "-"});
        } else {
            std::ofstream(list_file, std::ios::binary) << list;
            args.insert(args.end(), {"--files-from", list_file.string()});
        }
        int exit_code = -1;
        const auto events = run_json(args, exit_code, m.from_stdin ? list : "");
        EXPECT_EQ(exit_code, 0);
        const auto outcomes = results(events);
        ASSERT_EQ(outcomes.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(text_of(outcomes[i], "path"), expected[i]);
            EXPECT_EQ(text_of(outcomes[i], "outcome"), "ok");
            EXPECT_EQ(download(text_of(outcomes[i], "url")), read_file(expected[i]));
        }
    }
}

TEST_F(CliScripts, RecursiveWalksEveryLevelAndNeverFollowsALinkToAFolder) {
    const auto root = files.path() / "tree";
    const auto outside = files.path() / "outside";
    std::filesystem::create_directories(root / "sub" / "deeper");
    std::filesystem::create_directories(outside);
    make_file(root, "a.mp4", 1001);
    make_file(root / "sub", "b.mp4", 1002);
    make_file(root / "sub" / "deeper", "c.mp4", 1003);
    make_file(outside, "x.mp4", 1004);
    make_file(outside, "y.mp4", 1005);
    // This link leads from deeper back up to sub, and the next one from sub back to the root. A
    // walk that followed either would come round to the same folders again.
    std::filesystem::create_directory_symlink("..", root / "sub" / "deeper" / "loop");
    std::filesystem::create_directory_symlink(root, root / "sub" / "root");
    std::filesystem::create_directory_symlink(outside, root / "link-to-outside");
    // Unlike the links to folders, a link to a file is taken, and reported under the link's own
    // name. Its target lies outside the tree, so this is the only way the walk can reach it.
    std::filesystem::create_symlink(outside / "x.mp4", root / "linked.mp4");
    const std::string r = root.string();

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    } cases[] = {
        {{"-r", r}, {r + "/a.mp4", r + "/linked.mp4", r + "/sub/b.mp4", r + "/sub/deeper/c.mp4"}},
        {{"--recursive", r + "/sub"}, {r + "/sub/b.mp4", r + "/sub/deeper/c.mp4"}},
        {{r}, {r + "/a.mp4", r + "/linked.mp4"}},  // one level without -r
        // A link to a folder named by the user is that folder.
        {{"-r", r + "/link-to-outside"},
         {r + "/link-to-outside/x.mp4", r + "/link-to-outside/y.mp4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        // Every case uploads again: a fresh service holds nothing.
        service = std::make_unique<qcp_test::VodServiceProcess>();
        write_settings(service->upload_url());
        std::vector<std::string> lines;
        EXPECT_EQ(run(c.args, lines), 0);
        std::vector<std::string> paths;
        for (const std::string& line : lines) {
            // Splitting at blanks is enough here because the names made by this test contain none.
            std::istringstream words(line);
            std::string outcome, path;
            words >> outcome >> path;
            EXPECT_EQ(outcome, "OK") << line;
            paths.push_back(path);
        }
        // Compares the order as well as the names: the files must come out sorted by path, with
        // sub/b.mp4 ahead of sub/deeper/c.mp4.
        EXPECT_EQ(paths, c.expected);
    }
}

TEST_F(CliScripts, AFileNamedManyWaysIsUploadedOnce) {
    const auto dir = files.path() / "d";
    std::filesystem::create_directories(dir);
    const auto clip = make_file(dir, "clip.mp4", 20000);
    const auto other = make_file(dir, "other.mp4", 30000);
    std::filesystem::create_symlink(clip, files.path() / "link.mp4");
    // A hard link has no target that could be resolved, so comparing resolved paths would not be
    // enough to recognise it as the same file.
    std::filesystem::create_hard_link(clip, files.path() / "hard.mp4");
    // Together with the arguments below this names the clip seven times: twice directly, by two
    // links, through its folder and twice in the list. The second list entry differs from the
    // first only by a detour through "..".
    const std::string list = clip.string() + "\n" + (dir / ".." / "d" / "clip.mp4").string() + "\n";
    std::vector<std::string> lines;
    const int exit_code =
        run({clip.string(), clip.string(), (files.path() / "link.mp4").string(),
             (files.path() / "hard.mp4").string(), dir.string(), "--files-from", "-"},
            lines, list);
    EXPECT_EQ(exit_code, 0);
    ASSERT_EQ(lines.size(), 2u);
    // The file is reported under the first name it was given. other.mp4 is named only through the
    // folder, so it comes second.
    EXPECT_EQ(lines[0].rfind("OK " + clip.string() + " ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("OK " + other.string() + " ", 0), 0u) << lines[1];
    EXPECT_EQ(upload_requests(), 2u) << service->log();

    // With --json each repeat says why nothing happened.
    int json_exit = -1;
    const auto events = run_json({clip.string(), (files.path() / "link.mp4").string()}, json_exit);
    EXPECT_EQ(json_exit, 0);
    // The service holds the clip from the run above, so no progress lines come in: the start and
    // the result of the first name, then the skip of the link.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(event_of(events[2]), "skip");
    EXPECT_EQ(text_of(events[2], "path"), (files.path() / "link.mp4").string());
}

TEST_F(CliScripts, QuietLeavesTheOutcomesAndTheBarAppearsOnlyWhenAskedFor) {
    auto clip = make_file(files.path(), "clip.mp4", 300000);
    int exit_code = -1;
    const auto events = run_json({"--quiet", clip.string()}, exit_code);
    EXPECT_EQ(exit_code, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(event_of(events[0]), "result");
    EXPECT_EQ(read_file(error_file()), "");  // standard error is no terminal here

    std::vector<std::string> lines;
    EXPECT_EQ(run({"--progress", clip.string()}, lines), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("OK ", 0), 0u);
    // The clip was uploaded by the run before, so nothing is left to send, and the bar must still
    // reach its end.
    EXPECT_NE(read_file(error_file()).find("100%"), std::string::npos) << read_file(error_file());
}

TEST_F(CliScripts, ASignalStopsTheFileAndTheNextRunSendsOnlyWhatTheServiceLacks) {
    // A slow link, so that the signal comes while the file is on its way.
    const uint64_t size = 3u << 20;
    const struct {
        int signo;
        int exit_code;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signo);
        service = std::make_unique<qcp_test::VodServiceProcess>(
            std::vector<std::string>{"--rate-limit", "1500000"});
        write_settings(service->upload_url());
        auto clip = make_file(files.path(), "clip.mp4", size);
        {
            cli_process cli({"--settings", settings(), "--json", clip.string()}, error_file());
            cli.close_input();
            bool under_way = false;
            while (auto line = cli.line()) {
                const json_ptr event = parse_event(*line);
                if (event_of(event) == "progress" && number_of(event, "done") >= 512 * 1024) {
                    under_way = true;
                    break;
                }
            }
            ASSERT_TRUE(under_way) << "no progress before the signal";
            cli.signal(c.signo);
            const std::vector<std::string> rest = cli.rest();
            EXPECT_EQ(cli.wait(), c.exit_code);
            ASSERT_GE(rest.size(), 2u);
            std::vector<json_ptr> ending;
            ending.push_back(parse_event(rest[rest.size() - 2]));
            ending.push_back(parse_event(rest.back()));
            ASSERT_EQ(event_of(ending.back()), "summary");
            check_summary(ending, c.exit_code);
            const json_ptr& result = ending.front();
            EXPECT_EQ(event_of(result), "result");
            EXPECT_EQ(text_of(result, "outcome"), "stopped");
            EXPECT_TRUE(is_null(result, "status"));
        }
        // What the service took before the stop, once its log has settled.
        uint64_t held = 0;
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint64_t now = logged_block_bytes(service->log());
            if (now == held && i > 2)
                break;
            held = now;
        }
        ASSERT_GT(held, 0u);
        ASSERT_LT(held, size);
        const size_t mark = service->log().size();

        std::vector<std::string> lines;
        EXPECT_EQ(run({clip.string()}, lines), 0);
        ASSERT_EQ(lines.size(), 1u);
        std::istringstream words(lines[0]);
        std::string outcome, path, url;
        words >> outcome >> path >> url;
        EXPECT_EQ(outcome, "OK") << lines[0];
        EXPECT_TRUE(download(url) == read_file(clip));
        uint64_t sent = 0;
        for (int i = 0; i < 200 && sent < size - held; ++i) {
            sent = logged_block_bytes(service->log().substr(mark));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(sent, size - held);
    }
}

TEST_F(CliScripts, ASignalWhileWaitingForTheListEndsTheRunAtOnce) {
    auto clip = make_file(files.path(), "clip.mp4", 2000);
    cli_process cli({"--settings", settings(), "--files-from", "-"}, error_file());
    cli.feed(clip.string() + "\n");
    // The outcome arrives while the list is still open, which shows that a name is uploaded as
    // soon as its line is read and not only once the list has ended.
    const auto first = cli.line();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rfind("OK ", 0), 0u) << *first;
    // The list stays open: the run waits for more names until the signal.
    cli.signal(SIGTERM);
    EXPECT_EQ(cli.wait(std::chrono::seconds(10)), 143);
    // No file was on its way when the signal came, so nothing more may be printed. The process has
    // exited, so the call finds the end of the output.
    EXPECT_FALSE(cli.line(std::chrono::milliseconds(100)).has_value());
}

TEST_F(CliScripts, StopSignalsIgnoredFromTheStartStayIgnored) {
    // A script's background job: Ctrl-C at the terminal is meant for the script, not for it.
    auto first = make_file(files.path(), "first.mp4", 2000);
    auto second = make_file(files.path(), "second.mp4", 3000);
    cli_process cli({"--settings", settings(), "--files-from", "-"}, error_file(), true);
    cli.feed(first.string() + "\n");
    const auto first_line = cli.line();
    ASSERT_TRUE(first_line.has_value());
    EXPECT_EQ(first_line->rfind("OK " + first.string() + " ", 0), 0u) << *first_line;
    cli.signal(SIGINT);
    cli.signal(SIGTERM);
    // Caught, they would have ended the run by now, before the next name is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(cli.running()) << "a stop signal ended the run: exit " << cli.wait();
    cli.feed(second.string() + "\n");
    const auto second_line = cli.line();
    ASSERT_TRUE(second_line.has_value()) << read_file(error_file());
    EXPECT_EQ(second_line->rfind("OK " + second.string() + " ", 0), 0u) << *second_line;
    cli.close_input();
    EXPECT_EQ(cli.wait(), 0);
}

TEST_F(CliScripts, ASecondSigintEndsTheRunWhileTheFirstStopStillWaits) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the program's handler does not run while open() waits for a FIFO's
    // writer (its runtime defers signals), so neither SIGINT is acted on until the open returns.
    GTEST_SKIP() << "ThreadSanitizer delivers no signal while open() waits for a FIFO's writer";
#endif
    // A list on a FIFO that no writer has opened: opening it waits, and the stop the first
    // SIGINT asks for cannot be acted on until it returns.
    const auto fifo = files.path() / "names.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cli_process cli({"--settings", settings(), "--files-from", fifo.string()}, error_file());
    ASSERT_TRUE(cli.catches(SIGINT));
    cli.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(cli.running()) << "the first stop did not wait: " << cli.wait();
    cli.signal(SIGINT);
    EXPECT_EQ(cli.wait(std::chrono::seconds(10)), 130);
}

TEST_F(CliScripts, ACaFileThatCannotBeUsedFailsTheFileNamingItAndNeverHoldsTheRun) {
    // Over HTTPS, where the CA file is used; a CA made for the run that is never the one given.
    static qcp_test::TestCertificates ca;
    static const auto server = ca.issue("server", "IP:127.0.0.1,DNS:localhost");
    service = std::make_unique<qcp_test::VodServiceProcess>(
        std::vector<std::string>{"--tls-cert", server.cert, "--tls-key", server.key});
    const auto dir = files.path();
    ASSERT_EQ(::mkfifo((dir / "ca-fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "ca-folder");
    std::ofstream(dir / "ca-text.pem") << "no certificate here\n";
    const struct {
        const char* name;
        const char* says;
    } cases[] = {
        // Opening a FIFO waits for a writer that never comes.
        {"ca-fifo", "is a FIFO"},
        {"ca-missing.pem", "No such file or directory"},
        {"ca-folder", "is a folder"},
        {"ca-text.pem", "holds no PEM certificate"},
    };
    auto clip = make_file(dir, "clip.mp4", 2000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ca_path = (dir / c.name).string();
        write_settings(service->upload_url(), "ca_bundle = " + ca_path + "\n");
        std::vector<std::string> lines;
        EXPECT_EQ(run({clip.string()}, lines), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("FAILED ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("-1001"), std::string::npos) << lines[0];
        // The why goes to the error output.
        const std::string why = read_file(error_file());
        EXPECT_NE(why.find(ca_path), std::string::npos) << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
    // Nothing was sent before the CA file was found unusable.
    EXPECT_EQ(upload_requests(), 0u) << service->log();
    // And a signal right after the start ends the run at once, however far it got.
    write_settings(service->upload_url(), "ca_bundle = " + (dir / "ca-fifo").string() + "\n");
    cli_process cli({"--settings", settings(), clip.string()}, error_file());
    cli.signal(SIGTERM);
    const int status = cli.wait(std::chrono::seconds(10));
    EXPECT_TRUE(status == 143 || status == -SIGTERM || status == 1) << status;
}

TEST_F(CliScripts, RunningOutOfDescriptorsIsSaidAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // UBSan's type checks read the process's maps on the way, and report a false "invalid vptr"
    // when no descriptor is left for that.
    GTEST_SKIP() << "a sanitizer's runtime needs the descriptors this test takes away";
#endif
    // uploader-cli in a child under a lowered limit on open files: at the lowest limits a socket,
    // the name lookup's thread or the file's own descriptor cannot be had, and the failure must
    // name the limit, never the file, the connection or the lookup that met it.
    auto clip = make_file(files.path(), "clip.mp4", 300000);
    const std::string program = std::string(QCP_BIN_DIR) + "/uploader-cli";
    const std::string out_path = (files.path() / "stdout.txt").string();
    const std::string settings_path = settings();
    const std::string access =
        std::string("UPLOADER_ACCESS_KEY=") + qcp_test::VodServiceProcess::kAccessKey;
    const std::string secret =
        std::string("UPLOADER_SECRET_KEY=") + qcp_test::VodServiceProcess::kSecretKey;
    // The uploads begun under each key are remembered in this test's own folder, so that a run
    // before this one, of another clip under the same key, is never met.
    const std::string state = "XDG_STATE_HOME=" + (files.path() / "state").string();
    int failed = 0;
    for (const int connections : {1, 3})
        for (const rlim_t limit : {5, 6, 7, 8, 9, 10, 12, 16}) {
            SCOPED_TRACE(std::to_string(connections) + " connections, at most " +
                         std::to_string(limit) + " open files");
            write_settings(service->upload_url(),
                           "connections_per_task = " + std::to_string(connections) + "\n");
            const int out =
                ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int err =
                ::open(error_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(out, 0);
            ASSERT_GE(err, 0);
            const std::string key =
                "descriptors-" + std::to_string(connections) + "-" + std::to_string(limit);
            const char* argv[] = {program.c_str(), "--settings", settings_path.c_str(),
                                  "--retries",     "0",          "--file-key",
                                  key.c_str(),     clip.c_str(), nullptr};
            const char* envp[] = {access.c_str(), secret.c_str(), state.c_str(), nullptr};
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Only what may run between fork and exec.
                ::dup2(out, STDOUT_FILENO);
                ::dup2(err, STDERR_FILENO);
                const int null = ::open("/dev/null", O_RDONLY);
                ::dup2(null, STDIN_FILENO);
                ::close(null);
                const rlimit lowered{limit, limit};
                ::setrlimit(RLIMIT_NOFILE, &lowered);
                ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
                ::_exit(127);
            }
            ::close(out);
            ::close(err);
            ASSERT_GT(pid, 0);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (::waitpid(pid, &status, WNOHANG) == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "still running after 30 s";
                continue;
            }
            ASSERT_TRUE(WIFEXITED(status)) << status;
            const std::string said = read_file(out_path);
            const std::string why = read_file(error_file());
            if (WEXITSTATUS(status) == 0) {
                EXPECT_EQ(said.rfind("OK ", 0), 0u) << said;
                continue;
            }
            ++failed;
            EXPECT_EQ(WEXITSTATUS(status), 1) << said << why;
            EXPECT_NE(why.find("too many open files"), std::string::npos) << said << why;
            for (const char* wrong : {"could not be read", "Couldn't connect", "getaddrinfo"})
                EXPECT_EQ(why.find(wrong), std::string::npos) << why;
        }
    EXPECT_GT(failed, 0) << "no limit was low enough to fail an upload";
}

TEST_F(CliScripts, AReaderThatGoesAwayEndsTheRunWithoutACrash) {
    // As `uploader-cli ... | head -1`: the output closes after the first line, while more files
    // wait and one is on its way over a slow link.
    service = std::make_unique<qcp_test::VodServiceProcess>(
        std::vector<std::string>{"--rate-limit", "500000"});
    write_settings(service->upload_url());
    auto small = make_file(files.path(), "small.mp4", 2000);
    auto big = make_file(files.path(), "big.mp4", 8u << 20);
    auto never = make_file(files.path(), "never.mp4", 3000);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> args = {"--settings", settings(), small.string(), big.string(),
                                         never.string()};
        if (json)
            args.push_back("--json");
        // Both rounds use the same service and its log keeps growing, so the count before each
        // round is taken off afterwards.
        const size_t requests_before = upload_requests();
        cli_process cli(args, error_file());
        cli.close_input();
        const auto first = cli.line();
        ASSERT_TRUE(first.has_value());
        // In text mode the first line is the small file's outcome; the big one starts next.
        cli.close_output();
        // Not killed by SIGPIPE, and no minutes spent sending a file nobody hears about.
        EXPECT_EQ(cli.wait(std::chrono::seconds(10)), 1) << read_file(error_file());
        const size_t requests = upload_requests() - requests_before;
        // At most the small and the big file may have been started, in this order on the command
        // line. Fewer is fine, since the closed output may be noticed before the big one begins.
        EXPECT_LE(requests, 2u) << "never.mp4 was started";
    }
}

TEST_F(CliScripts, ASignalStopsEveryFileInFlightWithTransfers) {
    service = std::make_unique<qcp_test::VodServiceProcess>(
        std::vector<std::string>{"--rate-limit", "1500000"});
    write_settings(service->upload_url());
    const auto a = make_file(files.path(), "a.mp4", 3u << 20);
    const auto b = make_file(files.path(), "b.mp4", 3u << 20);
    const auto c = make_file(files.path(), "c.mp4", 3u << 20);  // never started
    cli_process cli({"--settings", settings(), "--json", "--transfers", "2", a.string(), b.string(),
                     c.string()},
                    error_file());
    cli.close_input();
    std::set<std::string> moving;
    while (moving.size() < 2) {
        const auto line = cli.line();
        if (!line)
            break;
        const json_ptr event = parse_event(*line);
        if (event_of(event) == "progress" && number_of(event, "done") > 0)
            moving.insert(text_of(event, "path"));
    }
    ASSERT_EQ(moving, (std::set<std::string>{a.string(), b.string()}));
    cli.signal(SIGINT);
    const std::vector<std::string> rest = cli.rest();
    EXPECT_EQ(cli.wait(), 130);
    std::vector<json_ptr> ending;
    for (const std::string& line : rest) {
        json_ptr event = parse_event(line);
        if (event_of(event) == "result" || event_of(event) == "summary")
            ending.push_back(std::move(event));
    }
    ASSERT_EQ(ending.size(), 3u) << ::testing::PrintToString(rest);
    std::set<std::string> stopped;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(text_of(ending[i], "outcome"), "stopped");
        stopped.insert(text_of(ending[i], "path"));
    }
    EXPECT_EQ(stopped, moving);
    EXPECT_EQ(number_of(ending[2], "stopped"), 2);
    EXPECT_EQ(number_of(ending[2], "exit"), 130);
}
