// uploader-cli as a user runs it: a real process, real files, a real vod-service.
#include "cli_uploader.h"
#include "command_output.h"
#include "engine_harness.h"
#include "http_test_peer.h"

#include <cstdio>
#include <sstream>

using namespace e2e;

namespace {

using cli_result = qcp_test::command_result;

// Each test gets its own service process and its own scratch folder. SetUp writes a settings file
// pointing at that service, run() builds one shell command line and executes the program, and the
// test then judges the exit code and the lines on standard output. Where it matters, a test also
// downloads what was stored or searches the service's log for a POST, so a printed OK or FAILED is
// checked against what really reached the service.
class UploaderCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stream closes when SetUp returns, so the settings are fully on disk before a test
        // starts the program.
        std::ofstream ini(files.path() / "setting.ini");
        ini << "upload_request_url = " << service.upload_url() << "\nupload_block_size = 65536\n";
    }

    // Runs the program with the given environment assignments and arguments (all quoted here).
    cli_result run(const std::string& env, const std::vector<std::string>& args) {
        // Both keys are first removed from the inherited environment; otherwise keys exported in
        // the developer's shell would make the missing-key cases succeed. env is pasted unquoted
        // so that it can hold several assignments.
        std::string command = "env -u UPLOADER_ACCESS_KEY -u UPLOADER_SECRET_KEY " + env + " '" +
                              std::string(QCP_BIN_DIR) + "/uploader-cli'";
        // Single quotes keep spaces and empty arguments intact, but an argument that itself
        // contains a single quote would end the quoting early, so tests must not pass one.
        for (const std::string& arg : args)
            command += " '" + arg + "'";
        // Messages on standard error are dropped, leaving only the result lines that tests count.
        command += " 2>/dev/null";
        return qcp_test::run_command(command);
    }

    // The values go into the command unquoted, so they must not contain spaces or shell
    // characters.
    std::string keys() const {
        return std::string("UPLOADER_ACCESS_KEY=") + qcp_test::VodServiceProcess::kAccessKey +
               " UPLOADER_SECRET_KEY=" + qcp_test::VodServiceProcess::kSecretKey;
    }
    // SetUp fills this path; a test that needs other settings opens it again for writing, which
    // replaces the whole content.
    std::string settings() const { return (files.path() / "setting.ini").string(); }

    qcp_test::VodServiceProcess service;
    qcp_test::TempDir files{"cli-files"};
};

}  // namespace

// Results must come in argument order, with a folder's files in name order at the folder's place.
// A file one level deeper would show up as a fourth line and fail the count.
TEST_F(UploaderCli, UploadsFilesAndTheFilesDirectlyInsideAFolder) {
    auto folder = files.path() / "videos";
    std::filesystem::create_directories(folder / "nested");
    auto a = make_file(folder, "a.mp4", 300000);
    auto b = make_file(folder, "b.mp4", 1);
    make_file(folder / "nested", "skipped.mp4", 10);
    // With blocks of 65536 bytes, 70000 needs a second block and 300000 needs several, while the
    // one-byte file covers the smallest upload that has content.
    auto single = make_file(files.path(), "single.mov", 70000);
    cli_result r = run(keys(), {"--settings", settings(), single.string(), folder.string()});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 3u);
    const std::vector<std::filesystem::path> expected = {single, a, b};
    for (size_t i = 0; i < 3; ++i) {
        // Splitting at whitespace works only while the scratch path contains no spaces.
        std::istringstream words(r.lines[i]);
        std::string outcome, path, url;
        words >> outcome >> path >> url;
        EXPECT_EQ(outcome, "OK") << r.lines[i];
        EXPECT_EQ(path, expected[i].string());
        // The returned URL is fetched and compared byte for byte, since an OK line alone would not
        // prove that the content arrived.
        EXPECT_EQ(download(url), read_file(expected[i])) << r.lines[i];
    }
}

TEST_F(UploaderCli, ReportsEachFailureAndExitsWithOne) {
    auto good = make_file(files.path(), "good.mp4", 5000);
    // The empty file is passed first, so the test also shows that a failure does not stop the
    // files after it.
    auto empty = make_file(files.path(), "empty.mp4", 0);
    cli_result r = run(keys(), {"--settings", settings(), empty.string(), good.string()});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "FAILED " + empty.string() + " -1009 local file not found");
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the URL varies between runs.
    EXPECT_EQ(r.lines[1].rfind("OK " + good.string() + " http", 0), 0u) << r.lines[1];
}

TEST_F(UploaderCli, SecretKeyFileAndWrongKeys) {
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    auto secret = files.path() / "secret";
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before the program reads it.
    std::ofstream(secret) << "wrong-secret\n";
    cli_result r =
        run("UPLOADER_ACCESS_KEY=test-access-key",
            {"--settings", settings(), "--secret-key-file", secret.string(), clip.string()});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "FAILED " + clip.string() + " 132 invalid user");
}

// Exit code 2 means the command line was refused as a whole, unlike 1, which means that a file
// failed.
TEST_F(UploaderCli, UsageErrorsExitWithTwoAndUploadNothing) {
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    struct row {
        std::string env;
        std::vector<std::string> args;
    };
    const std::vector<row> rows = {
        {keys(), {"--settings", settings()}},                                  // no files
        {keys(), {"--settings", settings(), "--bogus", clip.string()}},        // unknown option
        {"UPLOADER_ACCESS_KEY=x", {"--settings", settings(), clip.string()}},  // no secret
        {"UPLOADER_SECRET_KEY=x", {"--settings", settings(), clip.string()}},  // no access key
        {keys(), {"--settings"}},                                              // missing value
        {keys(), {"--settings", settings(), "--retries", "x", clip.string()}},
        {keys(), {"--settings", settings(), "--retries", "-1", clip.string()}},
        {keys(), {"--settings", settings(), "--limit-rate", "1.5M", clip.string()}},
        {keys(), {"--settings", settings(), "--limit-rate=4MB", clip.string()}},
        {keys(), {"--settings", settings(), clip.string(), "--limit-rate"}},
        {keys(), {"--settings", settings(), "--null", clip.string()}},  // no list to apply it to
        {keys(), {"--settings", settings(), "--files-from", settings() + ".missing"}},
        {keys(), {"--settings", settings(), "--files-from", "-", "--files-from", "-"}},
        {keys(), {"--settings", settings(), "--json=yes", clip.string()}},
    };
    for (const row& r : rows) {
        cli_result result = run(r.env, r.args);
        EXPECT_EQ(result.exit_code, 2) << r.env;
        // Nothing may appear on standard output, so a script reading results never takes a usage
        // error for a file's outcome.
        EXPECT_TRUE(result.lines.empty());
    }
    // One check after the loop covers every row, because they all run against the same service.
    EXPECT_EQ(service.log().find("POST"), std::string::npos);
}

TEST_F(UploaderCli, TokenRefusedLocallyFailsTheFileAndSendsNothing) {
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    // The options are valid, so this counts as a failed file with exit code 1 and not as a usage
    // error with 2; the refusal happens before any POST is made.
    const std::string long_key(5000, 'k');
    cli_result r = run(keys(), {"--settings", settings(), "--file-key", long_key, clip.string()});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "FAILED " + clip.string() + " -1002 fail to perform uploading request");
    EXPECT_EQ(service.log().find("POST"), std::string::npos) << service.log();
}

TEST_F(UploaderCli, ServiceTextCannotBreakTheOutputLine) {
    protocol_peer protocol;
    protocol.file_size = 5000;
    // Two decodings apply: C++ turns \\r into a backslash and an r, and the JSON reader then turns
    // that pair into a real carriage return. The program therefore receives raw CR, LF and ESC
    // bytes inside the URL.
    protocol.final_url = "http://127.0.0.1/a\\r\\nOK forged\\u001b[2J";  // JSON escapes
    // The handler holds protocol by reference, so protocol must be declared first in order to
    // outlive the peer.
    auto peer = std::make_unique<http_test_peer>(
        [&](const peer_request& req) { return protocol.answer(req); });
    // Replaces the settings from SetUp, so the upload goes to the scripted peer instead of the
    // fixture's service.
    std::ofstream(settings()) << "upload_request_url = " << peer->url("/upload") << "\n";
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    cli_result r = run(keys(), {"--settings", settings(), clip.string()});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    // The forged "OK" stays within the single line: CR LF is printed as the text \x0d\x0a, and ESC
    // as \x1b.
    EXPECT_EQ(r.lines[0], "OK " + clip.string() + " http://127.0.0.1/a\\x0d\\x0aOK forged\\x1b[2J");
}

// Backslash is escaped too, so output stays unambiguous: a literal \x0a in the input comes out as
// \x5cx0a and cannot be confused with an escaped newline. Bytes of 0x80 and above pass unchanged,
// which keeps UTF-8 names readable.
TEST(CliEscapeTest, ControlBytesAndBackslashBecomeHexEscapes) {
    const struct {
        std::string text, escaped;
    } cases[] = {
        {"http://vod.example/a b", "http://vod.example/a b"},
        {"line\nbreak", "line\\x0abreak"},
        {"\r\t\x7f", "\\x0d\\x09\\x7f"},
        {"back\\slash", "back\\x5cslash"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\xe8\xa7\x86\xe9\xa2\x91.mp4", "\xe8\xa7\x86\xe9\xa2\x91.mp4"},  // UTF-8 stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(uploader_cli::escape_text(c.text), c.escaped) << c.escaped;
}

namespace {

// parse_options over args (the program's name first); the error, or "" when they were taken.
std::string parse_error(std::vector<std::string> args, uploader_cli::options& out) {
    // Must come before the pointers are collected, because inserting moves the strings and would
    // leave earlier pointers dangling.
    args.insert(args.begin(), "uploader-cli");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    std::string error;
    // A request for help also makes parse_options return false, with "help" as the error text, so
    // it appears here like a refusal.
    return uploader_cli::parse_options(static_cast<int>(argv.size()), argv.data(), out, error)
               ? std::string()
               : error;
}

}  // namespace

TEST(CliOptions, EachRefusedArgumentSaysWhy) {
    const std::string retries = "--retries takes a whole number from 0 to 100";
    const std::string rate =
        "--limit-rate takes bytes a second: up to 12 digits, optionally followed by K or M (KiB, "
        "MiB); 0 means no limit";
    // Some rows fix how arguments are split. "-1" after --retries is taken as its value, so the
    // range message appears and not "unknown option". Only long options are cut at "=": --bogus=1
    // is reported as --bogus, but -q=1 is reported whole.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--retries", "x", "a.mp4"}, retries},
        {{"--retries", "-1", "a.mp4"}, retries},
        {{"--retries=101", "a.mp4"}, retries},
        {{"--retries", "", "a.mp4"}, retries},
        {{"--limit-rate", "1.5M", "a.mp4"}, rate},
        {{"--limit-rate=4MB", "a.mp4"}, rate},
        {{"--limit-rate=", "a.mp4"}, rate},
        {{"a.mp4", "--limit-rate"}, "missing value for --limit-rate"},
        {{"--settings"}, "missing value for --settings"},
        {{"--json=yes", "a.mp4"}, "--json takes no value"},
        {{"--null=", "--files-from", "list"}, "--null takes no value"},
        {{"--=x", "a.mp4"}, "-- takes no value"},
        {{"--bogus=1", "a.mp4"}, "unknown option --bogus"},
        {{"-q=1", "a.mp4"}, "unknown option -q=1"},
        {{"-x", "a.mp4"}, "unknown option -x"},
        {{"--files-from", "-", "--files-from=-"}, "standard input can be read as a list only once"},
        {{"--null", "a.mp4"}, "--null applies to --files-from lists, and none is given"},
        {{"--secret-key-file", "/nonexistent/secret", "a.mp4"},
         "cannot read the secret key file /nonexistent/secret"},
        {{"--settings", "s.ini"}, "no files given"},
        {{"--help=x"}, "help"},
        {{"a.mp4", "-h"}, "help"},
    };
    for (const auto& c : cases) {
        // Fresh options for each case, so that a value or list entry from one row cannot influence
        // the next.
        uploader_cli::options out;
        EXPECT_EQ(parse_error(c.args, out), c.error) << ::testing::PrintToString(c.args);
    }
}

TEST(CliOptions, EveryFormOfAnOptionLandsInTheOptions) {
    qcp_test::TempDir dir{"cli-options"};
    const std::string secret = (dir.path() / "secret").string();
    // The surrounding blanks and the CR LF must be stripped; the test expects exactly
    // "the-secret".
    std::ofstream(secret) << "  the-secret \r\n";
    uploader_cli::options out;
    // Mixes "--name=value", "--name value" and short flags in one call, with a path both before
    // and after "--", so a value consumed wrongly would shift everything behind it.
    ASSERT_EQ(parse_error({"--access-key=AK",
                           "--secret-key-file",
                           secret,
                           "--retries=0",
                           "--limit-rate",
                           "512k",
                           "-0",
                           "--files-from",
                           "list",
                           "-r",
                           "-q",
                           "--private",
                           "--settings=s.ini",
                           "--file-key",
                           "K",
                           "--callback-url=U",
                           "--json",
                           "--progress",
                           "a.mp4",
                           "--",
                           "--public",
                           "-"},
                          out),
              "");
    EXPECT_EQ(out.access_key, "AK");
    EXPECT_EQ(out.secret_key, "the-secret");
    EXPECT_EQ(out.retries, 0);
    // The rate is kept as typed, and a lower-case k is accepted as well.
    EXPECT_EQ(out.limit_rate, "512k");
    EXPECT_TRUE(out.null_separated);
    EXPECT_EQ(out.files_from, std::vector<std::string>{"list"});
    EXPECT_TRUE(out.recursive);
    EXPECT_TRUE(out.quiet);
    EXPECT_FALSE(out.is_public);  // "--public" came after "--": a path
    EXPECT_EQ(out.settings_path, "s.ini");
    EXPECT_EQ(out.file_key, "K");
    EXPECT_EQ(out.callback_url, "U");
    EXPECT_TRUE(out.json);
    EXPECT_TRUE(out.force_progress);
    // After "--" even "--public" and "-" are plain paths, and they join the path given earlier, in
    // order.
    EXPECT_EQ(out.paths, (std::vector<std::string>{"a.mp4", "--public", "-"}));
}

// The same injected failure is run twice: without retries the file must fail, and with two it must
// succeed. This does not use the fixture because the service needs a start argument.
TEST(UploaderCliRetries, RetriesOptionDecidesWhetherAFailedBlockIsTriedAgain) {
    for (const auto& [retries, expected] :
         std::vector<std::pair<std::string, std::string>>{{"0", "FAILED"}, {"2", "OK"}}) {
        SCOPED_TRACE(retries);
        // Started anew in each pass, so the second run meets the same failure as the first.
        qcp_test::VodServiceProcess service({"--fail-block", "2:500"});
        qcp_test::TempDir files{"cli-retries"};
        const auto ini = files.path() / "setting.ini";
        std::ofstream(ini) << "upload_request_url = " << service.upload_url()
                           << "\nretry_delay = 0.05\nupload_block_size = 65536\n";
        // 200000 bytes in blocks of 65536 make four: three full ones and a last one of 3392 bytes.
        auto clip = make_file(files.path(), "clip.mp4", 200000);
        const std::string command =
            std::string("UPLOADER_ACCESS_KEY=") + qcp_test::VodServiceProcess::kAccessKey +
            " UPLOADER_SECRET_KEY=" + qcp_test::VodServiceProcess::kSecretKey + " '" + QCP_BIN_DIR +
            "/uploader-cli' --settings '" + ini.string() + "' --retries " + retries + " '" +
            clip.string() + "' 2>/dev/null";
        const cli_result r = qcp_test::run_command(command);
        // Stops here when nothing was printed, since the next line reads the first element.
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0].rfind(expected + " " + clip.string(), 0), 0u) << r.lines[0];
    }
}

TEST_F(UploaderCli, ReadsThatComeBackShortStillSendTheWholeFile) {
    // As on FUSE, NFS and network shares: every read of the file returns at most 64 KiB,
    // whatever the block size. Each block must still go out whole, and only the service's 200
    // may turn the file into an OK.
    std::ofstream(settings()) << "upload_request_url = " << service.upload_url()
                              << "\nupload_block_size = 2097152\nconnections_per_task = 3\n";
    // 20 MiB in blocks of 2 MiB gives ten blocks, and at 64 KiB a read each block takes at least
    // 32 reads. A reader that trusted a single call would send only a fraction of each block.
    auto clip = make_file(files.path(), "clip.mp4", 20u << 20);
    const auto mark = files.path() / "reads-were-cut";
    // Options already set by the caller are kept and the extra one is appended after a colon,
    // because assigning the variable anew would discard them.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string env = keys() + " LD_PRELOAD='" + QCP_BIN_DIR + "/short_reads_shim.so'" +
                            " QCP_SHORT_READ_MARK='" + mark.string() + "'" +
                            // The shim comes before the sanitizer's runtime in the load order.
                            " ASAN_OPTIONS='" + (asan ? std::string(asan) + ":" : "") +
                            "verify_asan_link_order=0'";
    cli_result r = run(env, {"--settings", settings(), clip.string()});
    // Without this check the test would also pass when the shim was not loaded or never shortened
    // a read, and would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(mark)) << "the shim cut no read";
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    std::istringstream words(r.lines[0]);
    std::string outcome, path, url;
    words >> outcome >> path >> url;
    EXPECT_EQ(outcome, "OK") << r.lines[0];
    ASSERT_FALSE(url.empty()) << r.lines[0];
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message instead of two 20
    // MiB strings.
    EXPECT_TRUE(download(url) == read_file(clip)) << "the service holds other bytes";
}
