// uploader-cli as a user runs it: a real process, real files, a real vod-service.
#include "command_output.h"
#include "engine_harness.h"
#include "http_test_peer.h"
#include "quilloncloud/engine_settings.h"
#include "run_uploads.h"
#include "test_certificates.h"

#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

using namespace e2e;

namespace {

using cli_result = qcp_test::command_result;

// Members are built before SetUp and anew for every test, so each test gets its own service
// process, with its own log, and its own folder. A test that needs other settings overwrites the
// file at settings() before it calls run(); the program reads the file afresh in each process.
class UploaderCli : public ::testing::Test {
  protected:
    // The service is already constructed here, so its URL is known. Tests that leave this file
    // alone get blocks of 65536 bytes: a file of 150000 bytes goes out as 65536 + 65536 + 18928.
    // The stream closes at the end of the function, which puts the text on disk before a program
    // can read it.
    void SetUp() override {
        std::ofstream ini(files.path() / "setting.ini");
        ini << "upload_request_url = " << service.upload_url() << "\nupload_block_size = 65536\n";
    }

    // Runs the program with the given environment assignments and arguments (all quoted here),
    // its standard input from input when given; what it wrote to standard error is in errors().
    cli_result run(const std::string& env, const std::vector<std::string>& args,
                   const std::filesystem::path& input = {}) {
        // The -u options remove what the shell of whoever runs the tests may have exported, so a
        // test that leaves a key out really runs without it. The assignments in env come after
        // them and win. They are inserted as they stand: one string can carry several assignments,
        // and a value with special characters, such as a path, brings its own quotes.
        std::string command =
            "env -u UPLOADER_ACCESS_KEY -u UPLOADER_SECRET_KEY "
            "-u UPLOADER_SETTINGS " +
            env + " '" + std::string(QCP_BIN_DIR) + "/uploader-cli'";
        // Single quotes keep blanks, and an empty argument, as one word for the shell. An argument
        // must therefore hold no single quote of its own.
        for (const std::string& arg : args)
            command += " '" + arg + "'";
        // The shell empties this file at the start of each command, so nothing from an earlier run
        // is left in it.
        command += " 2>'" + (files.path() / "stderr").string() + "'";
        if (!input.empty())
            command += " <'" + input.string() + "'";
        // Standard error has gone to its own file by now, so the lines of the result hold standard
        // output alone.
        return qcp_test::run_command(command);
    }
    // Gives the text of the latest run only; a test that makes several runs has to read it before
    // the next one.
    std::string errors() const { return read_file(files.path() / "stderr"); }

    // Both assignments in one string, ready for the env argument of run(). They are the pair the
    // test service accepts, so a test of refused keys writes its own assignments instead.
    std::string keys() const {
        return std::string("UPLOADER_ACCESS_KEY=") + qcp_test::VodServiceProcess::kAccessKey +
               " UPLOADER_SECRET_KEY=" + qcp_test::VodServiceProcess::kSecretKey;
    }
    // Also the path tests write to: opening it with an ofstream truncates it, so the new text
    // replaces what SetUp wrote, the endpoint included, and has to name an endpoint again.
    std::string settings() const { return (files.path() / "setting.ini").string(); }

    qcp_test::VodServiceProcess service;
    qcp_test::TempDir files{"cli-files"};
};

}  // namespace

// The sizes cover several blocks (300000 is four of 65536 and a rest of 37856), a single byte, and
// two blocks (70000). The nested file must not appear because no recursive option is given.
TEST_F(UploaderCli, UploadsFilesAndTheFilesDirectlyInsideAFolder) {
    auto folder = files.path() / "videos";
    std::filesystem::create_directories(folder / "nested");
    auto a = make_file(folder, "a.mp4", 300000);
    auto b = make_file(folder, "b.mp4", 1);
    make_file(folder / "nested", "skipped.mp4", 10);
    auto single = make_file(files.path(), "single.mov", 70000);
    cli_result r = run(keys(), {"--settings", settings(), single.string(), folder.string()});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 3u);
    // Results follow the order of the command line, with the folder replaced by its files in order
    // of name, so the lines can be compared by index.
    const std::vector<std::filesystem::path> expected = {single, a, b};
    for (size_t i = 0; i < 3; ++i) {
        // Splitting at blanks works because neither the paths made here nor the URLs contain one.
        std::istringstream words(r.lines[i]);
        std::string outcome, path, url;
        words >> outcome >> path >> url;
        EXPECT_EQ(outcome, "OK") << r.lines[i];
        EXPECT_EQ(path, expected[i].string());
        // Fetching the printed URL proves that the service holds the right bytes, which an OK
        // alone would not.
        EXPECT_EQ(download(url), read_file(expected[i])) << r.lines[i];
    }
}

// The empty file comes first on purpose: its failure must not keep the good one from being
// uploaded, and one failure among successes is enough for exit code 1. An empty file is reported
// with the same status as a missing one.
TEST_F(UploaderCli, ReportsEachFailureAndExitsWithOne) {
    auto good = make_file(files.path(), "good.mp4", 5000);
    auto empty = make_file(files.path(), "empty.mp4", 0);
    cli_result r = run(keys(), {"--settings", settings(), empty.string(), good.string()});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "FAILED " + empty.string() + " -1009 local file not found");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // rest of the URL is chosen by the service and is not compared.
    EXPECT_EQ(r.lines[1].rfind("OK " + good.string() + " http", 0), 0u) << r.lines[1];
}

// The environment carries the access key alone, so the secret can come only from the file. Had the
// file not been read, the run would have ended as a usage error with code 2 and not with the
// refusal of the service.
TEST_F(UploaderCli, SecretKeyFileAndWrongKeys) {
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    auto secret = files.path() / "secret";
    std::ofstream(secret) << "wrong-secret\n";
    cli_result r =
        run("UPLOADER_ACCESS_KEY=test-access-key",
            {"--settings", settings(), "--secret-key-file", secret.string(), clip.string()});
    EXPECT_EQ(r.exit_code, 3);  // the account is refused: every file would be
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "FAILED " + clip.string() + " 132 invalid user");
}

TEST_F(UploaderCli, UsageErrorsExitWithTwoAndUploadNothing) {
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    // Standard input holds a key and a list, so that only the rule keeps them apart.
    const auto input = files.path() / "input";
    // The first line can serve as a secret and the second as a list of one existing file. A row
    // that asks for both from standard input would find usable data there, so its refusal comes
    // from the rule and not from missing input.
    std::ofstream(input) << "the-secret\n" << clip.string() << "\n";
    // A CA file that is a FIFO nobody writes to: opened, it would hold the program for ever.
    const auto fifo = files.path() / "ca.fifo";
    // A read-only open of a FIFO blocks until a writer comes. The row that names it as the CA file
    // therefore passes only if the program looks at the kind of file before it opens it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct row {
        std::string env;
        std::vector<std::string> args;
    };
    // Apart from the mistake under test the rows are meant to be complete, so that nothing else
    // explains the refusal. Numbers sit just past a limit where there is one: 65 connections, a
    // block size of 1000 where 1024 is the least, and 5M, which is 5242880 where 4194304 is the
    // most.
    const std::vector<row> rows = {
        {keys(), {"--settings", settings()}},                                  // no files
        {keys(), {"--settings", settings(), "--bogus", clip.string()}},        // unknown option
        {"UPLOADER_ACCESS_KEY=x", {"--settings", settings(), clip.string()}},  // no secret
        {"UPLOADER_SECRET_KEY=x", {"--settings", settings(), clip.string()}},  // no access key
        {keys(), {"--settings"}},                                              // missing value
        {keys(), {"--settings", settings(), "--retries", "x", clip.string()}},
        {keys(), {"--settings", settings(), "--retries", "-1", clip.string()}},
        {keys(), {"--settings", settings(), "--limit-rate", "1.5M", clip.string()}},
        {keys(), {"--settings", settings(), "--limit-rate=4GB", clip.string()}},
        {keys(), {"--settings", settings(), clip.string(), "--limit-rate"}},
        {keys(), {"--settings", settings(), "--null", clip.string()}},  // no list to apply it to
        {keys(), {"--settings", settings(), "--files-from", settings() + ".missing"}},
        {keys(), {"--settings", settings(), "--files-from", "-", "--files-from", "-"}},
        {keys(), {"--settings", settings(), "--json=yes", clip.string()}},
        // A settings file that is not there must not send the files to the built-in endpoint.
        {keys(), {"--settings", settings() + ".missing", clip.string()}},
        {keys(), {"--settings", files.path().string(), clip.string()}},
        {keys() + " UPLOADER_SETTINGS='" + settings() + ".missing'", {clip.string()}},
        {keys(), {"--settings", settings(), "--endpoint", "ftp://127.0.0.1/upload", clip.string()}},
        {keys(), {"--settings", settings(), "--endpoint=http:///upload", clip.string()}},
        {keys(), {"--settings", settings(), "--proxy", "gopher://127.0.0.1:1", clip.string()}},
        {keys(), {"--settings", settings(), "--ca-bundle", settings() + ".missing", clip.string()}},
        {keys(), {"--settings", settings(), "--ca-bundle", settings(), clip.string()}},  // no PEM
        {keys(), {"--settings", settings(), "--ca-bundle", fifo.string(), clip.string()}},
        {keys(), {"--settings", settings(), "--connect-timeout", "0", clip.string()}},
        {keys(), {"--settings", settings(), "--connections", "65", clip.string()}},
        {keys(), {"--settings", settings(), "--connections", "banana", clip.string()}},
        {keys(), {"--settings", settings(), "--block-size", "1000", clip.string()}},
        {keys(), {"--settings", settings(), "--block-size=5M", clip.string()}},
        {"UPLOADER_ACCESS_KEY=x",
         {"--settings", settings(), "--secret-key-file", "-", "--files-from", "-"}},
    };
    for (const row& r : rows) {
        // Every row gets the same standard input, also those that never read it.
        cli_result result = run(r.env, r.args, input);
        EXPECT_EQ(result.exit_code, 2) << r.env << ::testing::PrintToString(r.args);
        EXPECT_TRUE(result.lines.empty());
        // The reason and a pointer to the help, not the whole help.
        const std::string said = errors();
        // The exit code alone would not show which message came out, so the form of standard error
        // is checked too: the program's name first, then the pointer to the help on a line of its
        // own.
        EXPECT_EQ(said.rfind("uploader-cli: ", 0), 0u) << said;
        EXPECT_NE(said.find("\nTry 'uploader-cli --help'.\n"), std::string::npos) << said;
        EXPECT_EQ(said.find("usage:"), std::string::npos) << said;
    }
    // One service runs through the whole loop, so a single look at its log at the end covers all
    // rows.
    EXPECT_EQ(service.log().find("POST"), std::string::npos);
}

// A file key of 5000 characters is refused before a request is made. That counts as a failure of
// this file, with exit code 1 and a result line, and not as a usage error with code 2.
TEST_F(UploaderCli, TokenRefusedLocallyFailsTheFileAndSendsNothing) {
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    const std::string long_key(5000, 'k');
    cli_result r = run(keys(), {"--settings", settings(), "--file-key", long_key, clip.string()});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "FAILED " + clip.string() + " -1002 fail to perform uploading request");
    // Without this check a refusal that came from the service could pass for one made in the
    // program.
    EXPECT_EQ(service.log().find("POST"), std::string::npos) << service.log();
}

// The URL in the answer decodes to a carriage return, a line feed and an escape sequence that
// clears a screen. Printed raw, the text after the line feed would stand on a line of its own and
// read as the result of another file.
TEST_F(UploaderCli, ServiceTextCannotBreakTheOutputLine) {
    protocol_peer protocol;
    // The size has to agree with the clip of 5000 bytes made below.
    protocol.file_size = 5000;
    protocol.final_url = "http://127.0.0.1/a\\r\\nOK forged\\u001b[2J";  // JSON escapes
    // The handler holds protocol by reference. protocol is declared first and so destroyed last,
    // which keeps it alive for as long as the peer can call the handler.
    auto peer = std::make_unique<http_test_peer>(
        [&](const peer_request& req) { return protocol.answer(req); });
    std::ofstream(settings()) << "upload_request_url = " << peer->url("/upload") << "\n";
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    cli_result r = run(keys(), {"--settings", settings(), clip.string()});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    // One line is expected, with each control byte shown as a backslash, an x and two hex digits.
    // The doubled backslashes belong to the C++ literal; the output has single ones.
    EXPECT_EQ(r.lines[0], "OK " + clip.string() + " http://127.0.0.1/a\\x0d\\x0aOK forged\\x1b[2J");
}

TEST(CliEscapeTest, ControlBytesAndBackslashBecomeHexEscapes) {
    // The backslash is escaped as well, or a name that really contains the four characters \x0a
    // would look the same as an escaped line feed. Bytes from 0x80 up pass unchanged, which keeps
    // UTF-8 names readable. The row with a nul byte gives its length, 8, because a string built
    // from the bare literal would end at the nul.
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
    // The name goes in before the pointers are taken: an insert moves the strings, and pointers
    // collected earlier would no longer be valid. args is a copy, so the caller's list stays as it
    // was.
    args.insert(args.begin(), "uploader-cli");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    std::string error;
    // The pointers lead into args, which lives until the return, so out may be used afterwards
    // only for what parse_options has stored in it. On success the error text is dropped and ""
    // returned.
    return uploader_cli::parse_options(static_cast<int>(argv.size()), argv.data(), out, error)
               ? std::string()
               : error;
}

}  // namespace

// These cases call the parser directly, without a process, and compare the whole message. A change
// to a wording or to the limits named in it has to be made here too.
TEST(CliOptions, EachRefusedArgumentSaysWhy) {
    const std::string retries = "--retries takes a whole number from 0 to 100";
    const std::string rate =
        "--limit-rate takes bytes a second: up to 12 digits, optionally followed by K, KB, KiB, M, "
        "MB or MiB (powers of 1024); 0 means no limit";
    // An equals sign counts as a value even with nothing after it, hence the refusal of --null=
    // and the rate error for --limit-rate=. In a bundle the letters are taken one by one, so -rqx
    // fails at x. --p begins four option names and is refused with the list of them. The last two
    // rows are no errors: a request for the version or the help also makes parse_options return
    // false, with that word in place of a message.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--retries", "x", "a.mp4"}, retries},
        {{"--retries", "-1", "a.mp4"}, retries},
        {{"--retries=101", "a.mp4"}, retries},
        {{"--retries", "", "a.mp4"}, retries},
        {{"--limit-rate", "1.5M", "a.mp4"}, rate},
        {{"--limit-rate=4GB", "a.mp4"}, rate},
        {{"--limit-rate=4 M B", "a.mp4"}, rate},
        {{"--limit-rate= 4M", "a.mp4"}, rate},
        {{"--limit-rate=", "a.mp4"}, rate},
        {{"a.mp4", "--limit-rate"}, "missing value for --limit-rate"},
        {{"--settings"}, "missing value for --settings"},
        {{"--json=yes", "a.mp4"}, "--json takes no value"},
        {{"--null=", "--files-from", "list"}, "--null takes no value"},
        {{"--=x", "a.mp4"}, "-- takes no value"},
        {{"--bogus=1", "a.mp4"}, "unknown option --bogus"},
        {{"-q=1", "a.mp4"}, "unknown option -="},  // -q, then "=" as a short option
        {{"-x", "a.mp4"}, "unknown option -x"},
        {{"--files-from", "-", "--files-from=-"}, "standard input can be read as a list only once"},
        {{"--null", "a.mp4"}, "--null applies to --files-from lists, and none is given"},
        {{"--secret-key-file", "/nonexistent/secret", "a.mp4"},
         "cannot read the secret key file /nonexistent/secret"},
        {{"--settings", "s.ini"}, "no files given"},
        {{"--help=x"}, "--help takes no value"},
        {{"--p", "a.mp4"}, "ambiguous option --p (--private, --public, --proxy, --progress)"},
        {{"-rqx", "a.mp4"}, "unknown option -x"},
        {{"a.mp4", "--version"}, "version"},
        {{"a.mp4", "-h"}, "help"},
    };
    for (const auto& c : cases) {
        // New for each case, so that nothing an earlier case stored can influence the next.
        uploader_cli::options out;
        EXPECT_EQ(parse_error(c.args, out), c.error) << ::testing::PrintToString(c.args);
    }
}

// The option takes a rate exactly as setting.ini does, every unit a power of 1024, as the
// programs show speeds.
TEST(CliOptions, LimitRateTakesTheUnitsTheSettingsTake) {
    constexpr int64_t kKi = 1024;
    constexpr int64_t kMi = 1024 * 1024;
    // The unit may be in either case, may follow a blank, and means the same with or without "B"
    // or "iB": 5M, 5 MB and 5 mib are all 5 * 1024 * 1024 = 5242880. A bare number, or one with
    // "B" alone, is in bytes.
    const struct {
        const char* text;
        int64_t bytes;
    } cases[] = {
        {"5M", 5 * kMi},     {"5 MB", 5 * kMi}, {"5MiB", 5 * kMi}, {"5 mib", 5 * kMi},
        {"5mb", 5 * kMi},    {"5K", 5 * kKi},   {"5 KB", 5 * kKi}, {"5KiB", 5 * kKi},
        {"512k", 512 * kKi}, {"5000", 5000},    {"5000 B", 5000},  {"0", 0},
    };
    qcp_test::TempDir dir{"cli-rates"};
    const std::string secret = (dir.path() / "secret").string();
    // Both keys are given as options below, so these cases do not depend on the environment of the
    // test process.
    std::ofstream(secret) << "SK\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uploader_cli::options out;
        EXPECT_EQ(parse_error({"--access-key=AK", "--secret-key-file", secret, "--limit-rate",
                               c.text, "a.mp4"},
                              out),
                  "");
        // The option is kept as it was typed; the number comes out of parse_upload_rate. Checking
        // both shows that the parser accepts the text and that it has the intended value.
        EXPECT_EQ(out.limit_rate, c.text);
        EXPECT_EQ(qcp::parse_upload_rate(c.text), c.bytes);
    }
}

TEST(CliOptions, EveryFormOfAnOptionLandsInTheOptions) {
    qcp_test::TempDir dir{"cli-options"};
    const std::string settings_file = (dir.path() / "s.ini").string();
    std::ofstream(settings_file) << "";
    const std::string secret = (dir.path() / "secret").string();
    // Blanks on both sides and a Windows line end: the key must come out without them, as
    // "the-secret".
    std::ofstream(secret) << "  the-secret \r\n";
    uploader_cli::options out;
    // One command line mixes the forms: value after an equals sign or as the next argument, five
    // letters in one bundle (-0rqnv sets null_separated, recursive, quiet, dry_run and verbose),
    // and a shortened name, --files-fr, which still takes "list" as its value. An option after the
    // path a.mp4 would still be read as one; only "--" ends them. ASSERT is used because the
    // checks below mean nothing if the line was refused.
    ASSERT_EQ(parse_error({"--access-key=AK",
                           "--secret-key-file",
                           secret,
                           "--retries=0",
                           "--limit-rate",
                           "512k",
                           "-0rqnv",      // bundled
                           "--files-fr",  // an abbreviation
                           "list",
                           "--private",
                           "--settings=" + settings_file,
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
    EXPECT_EQ(out.limit_rate, "512k");
    EXPECT_TRUE(out.null_separated);
    EXPECT_EQ(out.files_from, std::vector<std::string>{"list"});
    EXPECT_TRUE(out.recursive);
    EXPECT_TRUE(out.quiet);
    EXPECT_FALSE(out.is_public);  // "--public" came after "--": a path
    EXPECT_EQ(out.settings_path, settings_file);
    EXPECT_EQ(out.file_key, "K");
    EXPECT_EQ(out.callback_url, "U");
    EXPECT_TRUE(out.json);
    EXPECT_TRUE(out.force_progress);
    EXPECT_TRUE(out.dry_run);
    EXPECT_TRUE(out.verbose);
    // After "--" even arguments that begin with a dash are paths, and they keep their order behind
    // the path given earlier.
    EXPECT_EQ(out.paths, (std::vector<std::string>{"a.mp4", "--public", "-"}));
}

// The same failure is met with two retry settings: 0 has to end in FAILED and 2 in OK, which shows
// that the option reaches the engine.
TEST(UploaderCliRetries, RetriesOptionDecidesWhetherAFailedBlockIsTriedAgain) {
    for (const auto& [retries, expected] :
         std::vector<std::pair<std::string, std::string>>{{"0", "FAILED"}, {"2", "OK"}}) {
        SCOPED_TRACE(retries);
        // A new service for each round, so that the second round meets the failure again and does
        // not find the file of the first one.
        qcp_test::VodServiceProcess service({"--fail-block", "2:500"});
        qcp_test::TempDir files{"cli-retries"};
        const auto ini = files.path() / "setting.ini";
        // The short delay keeps the round with retries quick. With blocks of 65536 bytes the clip
        // of 200000 makes four, 3 * 65536 = 196608 and a rest of 3392, so there is a second block
        // to fail.
        std::ofstream(ini) << "upload_request_url = " << service.upload_url()
                           << "\nretry_delay = 0.05\nupload_block_size = 65536\n";
        auto clip = make_file(files.path(), "clip.mp4", 200000);
        const std::string command =
            std::string("UPLOADER_ACCESS_KEY=") + qcp_test::VodServiceProcess::kAccessKey +
            " UPLOADER_SECRET_KEY=" + qcp_test::VodServiceProcess::kSecretKey + " '" + QCP_BIN_DIR +
            "/uploader-cli' --settings '" + ini.string() + "' --retries " + retries + " '" +
            clip.string() + "' 2>/dev/null";
        const cli_result r = qcp_test::run_command(command);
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
    // 20 MiB in blocks of 2 MiB are ten blocks, and at 64 KiB a read each block takes at least 32
    // reads. Code that took the first short read for the whole block would send a fraction of it.
    auto clip = make_file(files.path(), "clip.mp4", 20u << 20);
    const auto mark = files.path() / "reads-were-cut";
    // Options the test run already has for the sanitizer are kept and the extra one is added after
    // them, separated by a colon; replacing the variable would lose them.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The assignments are arguments of env, so the preload applies to uploader-cli and not to the
    // shell or to env itself.
    const std::string env = keys() + " LD_PRELOAD='" + QCP_BIN_DIR + "/short_reads_shim.so'" +
                            " QCP_SHORT_READ_MARK='" + mark.string() + "'" +
                            // The shim comes before the sanitizer's runtime in the load order.
                            " ASAN_OPTIONS='" + (asan ? std::string(asan) + ":" : "") +
                            "verify_asan_link_order=0'";
    cli_result r = run(env, {"--settings", settings(), clip.string()});
    // If the preload did not take effect, the upload would succeed with ordinary reads and prove
    // nothing. The mark shows that the reads were really cut.
    ASSERT_TRUE(std::filesystem::exists(mark)) << "the shim cut no read";
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    std::istringstream words(r.lines[0]);
    std::string outcome, path, url;
    words >> outcome >> path >> url;
    EXPECT_EQ(outcome, "OK") << r.lines[0];
    ASSERT_FALSE(url.empty()) << r.lines[0];
    // EXPECT_TRUE over a comparison, because EXPECT_EQ would print both contents, 20 MiB each, on
    // a failure.
    EXPECT_TRUE(download(url) == read_file(clip)) << "the service holds other bytes";
}

TEST_F(UploaderCli, CommandLineSettingsWinOverTheFileForOneRun) {
    auto clip = make_file(files.path(), "clip.mp4", 200000);
    // Nothing listens on port 1: only the command line's endpoint can take the file.
    std::ofstream(settings()) << "upload_request_url = http://127.0.0.1:1/upload\n"
                              << "upload_block_size = 65536\nretry_count = 0\n";
    // The file and the command line disagree on the endpoint and the block size, so the result
    // tells which one was used. 32K is 32768: the clip of 200000 bytes becomes six such blocks and
    // a rest of 3392.
    cli_result r =
        run(keys(), {"--settings", settings(), "--endpoint", service.upload_url(), "--block-size",
                     "32K", "--connections", "2", "--connect-timeout", "5", clip.string()});
    EXPECT_EQ(r.exit_code, 0) << errors();
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].rfind("OK " + clip.string(), 0), 0u) << r.lines[0];
    const std::string log = service.log();
    EXPECT_NE(log.find(" 32768\n"), std::string::npos) << log;  // blocks of --block-size
    // No block may have the size from the file; seeing 32768 alone would not rule out a mixture.
    EXPECT_EQ(log.find(" 65536\n"), std::string::npos) << log;

    // UPLOADER_SETTINGS names the file when --settings is absent; --proxy sends every request
    // to a proxy where nothing listens, so the file fails however good the endpoint is.
    std::ofstream(settings()) << "upload_request_url = " << service.upload_url() << "\n";
    // The settings no longer hold a retry count, so --retries 0 is given to make the dead proxy
    // fail the file at once.
    r = run(keys() + " UPLOADER_SETTINGS='" + settings() + "'",
            {"--retries", "0", "--proxy", "http://127.0.0.1:1", clip.string()});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "FAILED " + clip.string() + " -1001 network error");
    // The same settings without --proxy: the upload goes through, so the option of the run before
    // has left nothing behind.
    r = run(keys() + " UPLOADER_SETTINGS='" + settings() + "'", {clip.string()});
    EXPECT_EQ(r.exit_code, 0) << errors();
}

// Bad values in the file do not stop the run, while the same kind of value on the command line is
// a usage error. A number outside its range is moved to the nearest limit (99 to 1024, 1000 to
// 100); text that cannot be read gives way to a fallback, 3 connections or a rate of 0.
TEST_F(UploaderCli, ValuesTheEngineCannotReadAreNamedWithWhatIsUsedInstead) {
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    std::ofstream(settings()) << "upload_request_url = " << service.upload_url()
                              << "\nconnections_per_task = banana\nupload_block_size = 99\n"
                              << "retry_count = 1000\nmax_upload_rate = 4GB\n";
    cli_result r = run(keys(), {"--settings", settings(), clip.string()});
    EXPECT_EQ(r.exit_code, 0);
    const std::string said = errors();
    for (const char* problem :
         {"connections_per_task = banana: neither a whole number nor auto; 3 is used instead",
          "upload_block_size = 99: outside 1024 to 4194304; 1024 is used instead",
          "retry_count = 1000: outside 0 to 100; 100 is used instead",
          "max_upload_rate = 4GB: not a rate such as 512K or 4M; 0 is used instead"}) {
        // Path, setting, value and replacement are matched as one line up to its line break, so a
        // message cut short or run into the next one does not pass.
        EXPECT_NE(said.find("uploader-cli: " + settings() + ": " + problem + "\n"),
                  std::string::npos)
            << said;
    }
}

TEST_F(UploaderCli, AStatusThatHoldsForEveryFileStopsTheRunAfterTheFirst) {
    auto first = make_file(files.path(), "first.mp4", 5000);
    auto second = make_file(files.path(), "second.mp4", 5000);
    auto wrong_secret = files.path() / "wrong-secret";
    std::ofstream(wrong_secret) << "wrong-secret\n";
    // Set after the file is written, since it also takes away the right to write. With read access
    // for the owner alone there is no warning about the mode in the output.
    std::filesystem::permissions(wrong_secret, std::filesystem::perms::owner_read);
    // The first three statuses concern the account, the clock or the purchase and would meet the
    // second file too, so one line and exit code 3 are expected. Status 136 concerns a single
    // file: both are tried and the code is 1. why is a piece of the advice on standard error; an
    // empty one means that the run must not say it stopped.
    const struct {
        std::vector<std::string> service_args;
        std::string env;
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> lines;
        std::string why;
    } cases[] = {
        {{},
         "UPLOADER_ACCESS_KEY=test-access-key",
         {"--secret-key-file", wrong_secret.string()},
         3,
         {"FAILED " + first.string() + " 132 invalid user"},
         "check both"},
        {{"--upload-status", "137"},
         keys(),
         {},
         3,
         {"FAILED " + first.string() + " 137 request timestamp expired"},
         "clock"},
        {{"--upload-status=104"},  // the service takes --opt=value too
         keys(),
         {},
         3,
         {"FAILED " + first.string() + " 104 service not purchased"},
         "bought"},
        // A status of this file alone: the run goes on to the next.
        {{"--upload-status", "136"},
         keys(),
         {},
         1,
         {"FAILED " + first.string() + " 136 file is too large",
          "FAILED " + second.string() + " 136 file is too large"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.service_args));
        // A service for this case alone, with the status it is told to answer; the settings are
        // then pointed at it in place of the one from the fixture.
        qcp_test::VodServiceProcess refusing(c.service_args);
        std::ofstream(settings()) << "upload_request_url = " << refusing.upload_url() << "\n";
        std::vector<std::string> args = {"--settings", settings()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {first.string(), second.string()});
        cli_result r = run(c.env, args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        // The whole list is compared, so a file that was never tried must not appear at all, not
        // even as FAILED.
        EXPECT_EQ(r.lines, c.lines);
        const std::string said = errors();
        if (c.why.empty()) {
            EXPECT_EQ(said.find("stopped"), std::string::npos) << said;
        } else {
            EXPECT_NE(said.find("uploader-cli: stopped after the first refused file: "),
                      std::string::npos)
                << said;
            EXPECT_NE(said.find(c.why), std::string::npos) << said;
        }
    }
}

TEST_F(UploaderCli, SecretKeyFromStandardInputAndAWarningForAKeyFileOthersCanRead) {
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    auto secret = files.path() / "secret";
    // The key ends in a Windows line end. If that stayed part of it, the service would refuse the
    // account, so the OK below also proves that it is removed.
    std::ofstream(secret) << qcp_test::VodServiceProcess::kSecretKey << "\r\n";
    namespace fs = std::filesystem;
    const std::string warning = "uploader-cli: warning: the secret key file " + secret.string() +
                                " can be read by others (mode 0640); make it private with chmod "
                                "600\n";
    // The first case reads the key from standard input: the mode of the file behind it is 0440,
    // readable by the group, and still no warning is due. The other two name the file, once with
    // 0600 and once with 0640, and only the group's right to read makes the difference.
    const struct {
        std::vector<std::string> args;
        fs::perms mode;
        std::string said;
    } cases[] = {
        {{"--secret-key-file", "-"}, fs::perms::owner_read | fs::perms::group_read, ""},
        {{"--secret-key-file", secret.string()},
         fs::perms::owner_read | fs::perms::owner_write,
         ""},
        {{"--secret-key-file", secret.string()},
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
         warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        fs::permissions(secret, c.mode);
        std::vector<std::string> args = {"--settings", settings()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(clip.string());
        // The file is connected to standard input in every case; the program reads it there only
        // when told to with "-".
        cli_result r = run("UPLOADER_ACCESS_KEY=test-access-key", args, secret);
        EXPECT_EQ(r.exit_code, 0) << errors();
        ASSERT_EQ(r.lines.size(), 1u);
        EXPECT_EQ(r.lines[0].rfind("OK " + clip.string(), 0), 0u) << r.lines[0];
        // Compared as a whole: nothing but the expected warning may be on standard error.
        EXPECT_EQ(errors(), c.said);
    }
}

TEST_F(UploaderCli, ListsWrittenOnWindowsLoseTheCarriageReturnOfEachLine) {
    auto a = make_file(files.path(), "a.mp4", 5000);
    auto b = make_file(files.path(), "b.mp4", 5000);
    auto list = files.path() / "list.txt";
    // The line between the two names holds nothing but its line end. It must be skipped; taken as
    // a path it would add a third result.
    std::ofstream(list) << a.string() << "\r\n\r\n" << b.string() << "\r\n";
    cli_result r = run(keys(), {"--settings", settings(), "--files-from", list.string()});
    EXPECT_EQ(r.exit_code, 0) << errors();
    ASSERT_EQ(r.lines.size(), 2u);
    // The blank after the path matters: a carriage return left on the name would stand between the
    // two and break the match.
    EXPECT_EQ(r.lines[0].rfind("OK " + a.string() + " ", 0), 0u) << r.lines[0];
    EXPECT_EQ(r.lines[1].rfind("OK " + b.string() + " ", 0), 0u) << r.lines[1];
}

TEST_F(UploaderCli, ADryRunChecksEveryPathAndSendsNothing) {
    auto folder = files.path() / "videos";
    std::filesystem::create_directories(folder);
    auto a = make_file(folder, "a.mp4", 3000);
    auto empty = make_file(folder, "empty.mp4", 0);
    auto single = make_file(files.path(), "single.mov", 7000);
    const std::string missing = (files.path() / "missing.mp4").string();
    for (const char* flag : {"--dry-run", "-n"}) {
        SCOPED_TRACE(flag);
        // single.mov is named twice, first and last, but listed once in the expected output, so a
        // repeated path is dropped. The folder is expanded where it stands and the missing file is
        // reported in its turn.
        const cli_result r = run(keys(), {"--settings", settings(), flag, single.string(),
                                          folder.string(), missing, single.string()});
        EXPECT_EQ(r.exit_code, 1);  // as the run would: two files cannot be uploaded
        EXPECT_EQ(r.lines, (std::vector<std::string>{
                               "DRY-RUN " + single.string() + " 7000",
                               "DRY-RUN " + a.string() + " 3000",
                               "FAILED " + empty.string() + " -1009 local file not found",
                               "FAILED " + missing + " -1009 local file not found",
                           }));
        // The result line gives an empty and a missing file the same status; only standard error
        // tells them apart.
        EXPECT_NE(errors().find(empty.string() + ": the local file is empty"), std::string::npos)
            << errors();
    }
    // With nothing wrong the code is 0, so a dry run can serve as a check in a script.
    const cli_result r = run(keys(), {"--settings", settings(), "-n", a.string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, std::vector<std::string>{"DRY-RUN " + a.string() + " 3000"});
    // Nothing reached the service, not even an upload request.
    EXPECT_EQ(service.log().find("POST"), std::string::npos) << service.log();
}

TEST_F(UploaderCli, VerboseTellsEachRequestAndNeverAKeyOrTheToken) {
    auto clip = make_file(files.path(), "clip.mp4", 150000);  // three blocks of 64 KiB
    cli_result r = run(keys(), {"--settings", settings(), "-v", clip.string()});
    EXPECT_EQ(r.exit_code, 0) << errors();
    const std::string said = errors();
    std::istringstream lines(said);
    std::string line;
    int upload_requests = 0;
    int blocks = 0;
    // The three groups are the URL, the HTTP status and the number of bytes sent. The host is
    // fixed to the local address, and any text outside this form makes the match fail.
    const std::regex traced(R"(uploader-cli: POST (http://127\.0\.0\.1:[0-9]+/\S*) ([0-9]{3}), )"
                            R"(sent ([0-9]+) B, received [0-9]+ B, [0-9]+\.[0-9]{3} s)");
    while (std::getline(lines, line)) {
        std::smatch match;
        // Every line has to be a trace line, so other output on standard error fails the test and
        // does not slip past the counts.
        ASSERT_TRUE(std::regex_match(line, match, traced)) << line;
        // The upload request is known by its URL. Of the other requests those with a body count as
        // blocks, and a POST that sends 0 bytes is left out of both counts.
        if (match[1] == service.upload_url()) {
            ++upload_requests;
            EXPECT_EQ(match[2], "200");
        } else if (std::stoull(match[3]) > 0) {
            ++blocks;
        }
    }
    EXPECT_EQ(upload_requests, 1) << said;
    EXPECT_EQ(blocks, 3) << said;
    // The token is built from both keys; neither, nor its signature, is in a line.
    EXPECT_EQ(said.find(qcp_test::VodServiceProcess::kSecretKey), std::string::npos) << said;
    EXPECT_EQ(said.find(qcp_test::VodServiceProcess::kAccessKey), std::string::npos) << said;
    EXPECT_EQ(said.find("token"), std::string::npos) << said;

    // Credentials and a query in a URL are secrets of their own: the line shows neither.
    std::string endpoint = service.upload_url();
    endpoint.insert(endpoint.find("//") + 2, "user:hidden-password@");
    endpoint += "?signature=hidden-signature";
    r = run(keys(), {"--settings", settings(), "--retries", "0", "--endpoint", endpoint, "-v",
                     clip.string()});
    const std::string redacted = errors();
    // The URL must appear without the user part and with "?..." in place of the query. The blank
    // after the dots shows that nothing of the query follows.
    std::string shown = service.upload_url() + "?... ";
    EXPECT_NE(redacted.find("uploader-cli: POST " + shown), std::string::npos) << redacted;
    // Both made-up secrets contain the word "hidden", so one search covers the password and the
    // signature.
    EXPECT_EQ(redacted.find("hidden"), std::string::npos) << redacted;
}

TEST(CommandLines, BothProgramsReadOptionsAlikeAndPointToTheirHelp) {
    qcp_test::TempDir dir{"cli-command-lines"};
    const std::string errors = (dir.path() / "stderr").string();
    // Every call overwrites the same file, so the text returned belongs to the command just run.
    // The exit code is checked in here because all the calls are expected to end as usage errors.
    const auto said = [&](const std::string& program, const std::string& args) {
        const qcp_test::command_result r = qcp_test::run_command(
            "'" + std::string(QCP_BIN_DIR) + "/" + program + "' " + args + " 2>'" + errors + "'");
        EXPECT_EQ(r.exit_code, 2) << program << " " << args;
        return read_file(errors);
    };
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"--bogus", "unknown option --bogus"},
        {"--bogus=1", "unknown option --bogus"},
        {"-x", "unknown option -x"},
        {"--help=x", "--help takes no value"},
        {"--version=1", "--version takes no value"},
    };
    for (const std::string program : {"uploader-cli", "vod-service"}) {
        for (const auto& c : cases) {
            // Equality and not a search: the message and the pointer to the help must be
            // everything the program writes to standard error.
            EXPECT_EQ(said(program, c.args),
                      program + ": " + c.message + "\nTry '" + program + " --help'.\n");
        }
    }
    EXPECT_EQ(said("uploader-cli", "--settings"),
              "uploader-cli: missing value for --settings\nTry 'uploader-cli --help'.\n");
    EXPECT_EQ(said("vod-service", "--data"),
              "vod-service: missing value for --data\nTry 'vod-service --help'.\n");
    EXPECT_EQ(said("vod-service", "--threads=0 --data=d --accounts=a"),
              "vod-service: --threads wants 1 to 256\nTry 'vod-service --help'.\n");

    // One layout of --help: each option's names from column 3 ("-x, " or four spaces first),
    // its help from column 31 or, for long names, on the next line.
    const std::regex option_line(R"(  (-[a-z0-9], |    )--[a-z][a-z0-9-]*(, --[a-z-]+)*( \S+)?)");
    for (const std::string program : {"uploader-cli", "vod-service"}) {
        SCOPED_TRACE(program);
        const qcp_test::command_result help =
            qcp_test::run_command("'" + std::string(QCP_BIN_DIR) + "/" + program + "' --help");
        EXPECT_EQ(help.exit_code, 0);
        int options = 0;
        for (const std::string& line : help.lines) {
            // Headings and the continued lines of a help text begin differently and are passed
            // over.
            if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0)
                continue;
            ++options;
            std::smatch match;
            // The first 30 characters are the column of names; the padding is cut off below before
            // the match. A line longer than that must have a blank at index 29 and text at index
            // 30, which is column 31. A line of up to 30 characters carries names alone.
            const std::string names = line.substr(0, std::min<size_t>(line.size(), 30));
            const std::string trimmed = names.substr(0, names.find_last_not_of(' ') + 1);
            EXPECT_TRUE(std::regex_match(trimmed, match, option_line)) << line;
            EXPECT_TRUE(line.size() <= 30 || line[29] == ' ') << line;
            EXPECT_TRUE(line.size() <= 30 || line[30] != ' ') << line;
        }
        // If the layout changed so much that no line was recognised, the loop would check nothing
        // and pass. The minimum prevents that.
        EXPECT_GE(options, 15);
    }
}

TEST_F(UploaderCli, TransfersUploadSeveralFilesAtOnceAndReportThemAsTheyEnd) {
    // The first block to arrive is never answered: its file ends only after the engine has
    // given up on that connection and sent the block again, seconds later.
    qcp_test::VodServiceProcess stalling({"--stall-block", "1"});
    // The low speed time is kept at 1 and the retry delay small so that the stalled block is given
    // up and sent again soon, but still well after the other files have started.
    std::ofstream(settings()) << "upload_request_url = " << stalling.upload_url()
                              << "\nlow_speed_time = 1\nretry_delay = 0.05\n";
    std::vector<std::filesystem::path> clips;
    // Each clip has another size, 5000 to 5003 bytes, so contents exchanged between files would
    // show in the downloads.
    for (int i = 0; i < 4; ++i)
        clips.push_back(make_file(files.path(), "clip" + std::to_string(i) + ".mp4", 5000 + i));
    std::vector<std::string> args = {"--settings", settings(), "--json", "--transfers", "4"};
    for (const auto& clip : clips)
        args.push_back(clip.string());
    cli_result r = run(keys(), args);
    EXPECT_EQ(r.exit_code, 0) << errors();
    // The retry of the stalled block and progress may come between: a start and a result each,
    // and the summary, are what counts here.
    std::erase_if(r.lines, [](const std::string& line) {
        // Their number depends on timing, so they are taken out before the lines are counted and
        // read by index.
        return line.find("\"event\":\"retry\"") != std::string::npos ||
               line.find("\"event\":\"progress\"") != std::string::npos;
    });
    // Four starts, four results and one summary.
    ASSERT_EQ(r.lines.size(), 9u) << ::testing::PrintToString(r.lines);
    // Every file started before the stalled one could end: they ran side by side.
    size_t starts = 0;
    while (starts < r.lines.size() &&
           r.lines[starts].find("\"event\":\"start\"") != std::string::npos)
        ++starts;
    // Files uploaded one after another would give start, result, start, result, and the count
    // would stop at 1.
    EXPECT_EQ(starts, 4u) << ::testing::PrintToString(r.lines);
    std::set<std::string> uploaded;
    // After the four starts the results stand at indices 4 to 7, in the order in which the files
    // ended. The path is therefore read from each line and not assumed.
    for (size_t i = 4; i < 8; ++i) {
        const std::regex result(R"re(.*"path":"([^"]+)","outcome":"ok".*"url":"([^"]+)".*)re");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(r.lines[i], match, result)) << r.lines[i];
        uploaded.insert(match[1]);
        EXPECT_EQ(download(match[2]), read_file(match[1].str())) << r.lines[i];
    }
    // A set drops repeats, so four entries mean that every file was reported and none twice.
    EXPECT_EQ(uploaded.size(), 4u);
    EXPECT_NE(r.lines[8].find("\"event\":\"summary\",\"ok\":4,\"failed\":0"), std::string::npos)
        << r.lines[8];

    // A refused account still stops the run: no file starts after the first refusal.
    std::ofstream(settings()) << "upload_request_url = " << service.upload_url() << "\n";
    // This part uses the service of the fixture, which does not stall.
    args = {"--settings", settings(), "--transfers", "2"};
    for (int i = 0; i < 6; ++i)
        args.push_back(make_file(files.path(), "more" + std::to_string(i) + ".mp4", 100).string());
    r = run("UPLOADER_ACCESS_KEY=unknown-key UPLOADER_SECRET_KEY=x", args);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_GE(r.lines.size(), 1u);
    // With two transfers a second file may already be on its way when the first refusal arrives,
    // so one or two results are right. More would mean that a file was started after it.
    EXPECT_LE(r.lines.size(), 2u) << ::testing::PrintToString(r.lines);
}

TEST_F(UploaderCli, ManyConnectionsOfSeveralFilesAtOnceGiveEveryBlockItsOwnDigest) {
    // Four files side by side, eight connections each, small blocks: the reader threads read and
    // digest blocks of every file at once, and the service refuses any block whose digest is
    // another's (401, the file fails).
    std::ofstream(settings()) << "upload_request_url = " << service.upload_url()
                              << "\nupload_block_size = 65536\nconnections_per_task = 8\n"
                              << "retry_count = 0\n";
    std::vector<std::string> args = {"--settings", settings(), "--transfers", "4"};
    std::vector<std::filesystem::path> clips;
    for (int i = 0; i < 4; ++i) {
        // At about 3 MB each file has 46 blocks, and the different lengths give each a last block
        // of its own size: 50880 bytes for the first, 4099 more for each one after it.
        clips.push_back(
            make_file(files.path(), "many" + std::to_string(i) + ".mp4", 3000000 + 4099 * i));
        args.push_back(clips.back().string());
    }
    const cli_result r = run(keys(), args);
    EXPECT_EQ(r.exit_code, 0) << errors();
    ASSERT_EQ(r.lines.size(), clips.size()) << ::testing::PrintToString(r.lines);
    for (const std::string& line : r.lines) {
        std::istringstream words(line);
        std::string outcome, path, url;
        // Files may end in any order, so the path in the line decides which file the download is
        // compared with.
        words >> outcome >> path >> url;
        ASSERT_EQ(outcome, "OK") << line;
        EXPECT_EQ(download(url), read_file(path)) << line;
    }
}

TEST_F(UploaderCli, CaBundleOptionTrustsACompanyCaForOneRun) {
    qcp_test::TestCertificates ca;
    const qcp_test::TestCertificates::Issued server = ca.issue("server", "IP:127.0.0.1");
    qcp_test::VodServiceProcess tls({"--tls-cert", server.cert, "--tls-key", server.key});
    std::ofstream(settings()) << "upload_request_url = " << tls.upload_url()
                              << "\nretry_count = 0\n";
    auto clip = make_file(files.path(), "clip.mp4", 5000);
    // The system does not know the CA: the file fails, and only the option makes it go.
    cli_result r = run(keys(), {"--settings", settings(), clip.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.lines,
              std::vector<std::string>{"FAILED " + clip.string() + " -1001 network error"});
    // Settings, file and service are the same as in the run before; the added option is the sole
    // difference, so the success can be put down to it.
    r = run(keys(),
            {"--settings", settings(), "--ca-bundle", ca.ca_file().string(), clip.string()});
    EXPECT_EQ(r.exit_code, 0) << errors();
    ASSERT_EQ(r.lines.size(), 1u);
    // The printed URL begins with https, so the result was not reached by falling back to plain
    // HTTP.
    EXPECT_EQ(r.lines[0].rfind("OK " + clip.string() + " https://", 0), 0u) << r.lines[0];
}
