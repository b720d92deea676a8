// vod-service's fault options, which tests of the engine use to make the service misbehave on
// cue, and its command line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "upload_steps.h"

namespace {

using namespace service_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the service as a process with fault options set, sends it uploads, blocks and scene queries
// over HTTP, and checks the answers and the ranges it then reports as held. FaultFixture serves
// the tests that need one small file: it starts the service, opens an upload for 40 random bytes
// and keeps the url, so a test only names block numbers. The rate and upload-status tests start
// the service themselves, as they need other bodies or no open upload. The command line test runs
// the binary through a shell and looks at its output and exit code.
struct FaultFixture {
    explicit FaultFixture(std::vector<std::string> args)
        : service(std::move(args)), file(random_bytes(40, 8)) {
        Policy policy;
        policy.filesize = file.size();
        url = open_upload(service, policy);
    }
    HttpAnswer block(std::uint64_t n) {  // block n (from 1) is bytes [10(n-1), 10n)
        // n runs from 1 to 4: block 3 starts at offset 20 and block 4 ends at the last byte, 39.
        // Passing 0 would wrap the unsigned subtraction.
        return send_block(client, url, file, (n - 1) * 10, 10);
    }
    // Declared first so that it is constructed before the upload is opened and destroyed after the
    // client has let go of its connection.
    VodServiceProcess service;
    std::string file;
    std::string url;
    HttpClient client;
};

TEST(VodServiceFaults, FailBlockAnswersThatBlockWithTheStatusAndDoesNotTakeIt) {
    // The number before the colon counts block requests as they arrive, not positions in the file;
    // the two agree here because the blocks are sent in order.
    FaultFixture f({"--fail-block", "2:503", "--fail-block", "3:403"});
    EXPECT_EQ(f.block(1).status, 206);
    EXPECT_EQ(f.block(2).status, 503);
    EXPECT_EQ(f.block(3).status, 403);
    EXPECT_EQ(f.block(4).status, 206);
    EXPECT_EQ(held_ranges(f.url, f.file.size()), "0-9,30-39") << "scene queries are not counted";
}

TEST(VodServiceFaults, DropBlockClosesTheConnectionUnanswered) {
    FaultFixture f({"--drop-block", "1"});
    const HttpAnswer dropped = f.block(1);
    EXPECT_NE(dropped.code, CURLE_OK);
    // No response line arrived, so curl has no status to report and it stays 0.
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(f.block(1).status, 206) << "the second block request is served";
    EXPECT_EQ(held_ranges(f.url, f.file.size()), "0-9");
}

TEST(VodServiceFaults, StallBlockHoldsTheConnectionUntilTheServiceStops) {
    FaultFixture f({"--stall-block", "1"});
    // The stalled request needs its own thread and its own client, because f.client is used below
    // while this one is still blocked and a curl handle must not be shared by two threads at once.
    auto stalled = std::async(std::launch::async, [&] {
        HttpClient client;
        return send_block(client, f.url, f.file, 0, 10);
    });
    // The wait also lets this request reach the service first and count as number 1; without it,
    // block(2) could arrive earlier and be the one that stalls.
    EXPECT_EQ(stalled.wait_for(1500ms), std::future_status::timeout) << "answered while stalled";
    // Other connections are still served meanwhile.
    EXPECT_EQ(f.block(2).status, 206);

    const auto stopped_at = std::chrono::steady_clock::now();
    EXPECT_EQ(f.service.stop(5s), 0) << "SIGTERM ends a service with a stalled block";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
    // Asserted rather than expected, because get() on an unfinished future would block the test.
    ASSERT_EQ(stalled.wait_for(10s), std::future_status::ready);
    const HttpAnswer answer = stalled.get();
    EXPECT_NE(answer.code, CURLE_OK);
    EXPECT_EQ(answer.status, 0) << "the stalled block never gets an answer";
}

TEST(VodServiceFaults, DelayHoldsBackEveryAnswer) {
    FaultFixture f({"--delay-ms", "300"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.block(1).status, 206);
    EXPECT_EQ(held_ranges(f.url, f.file.size()), "0-9");
    // Two delayed answers, the block and the scene query, make 2 x 300 ms. The upload was opened
    // before the clock started, so its delay is not included.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST(VodServiceFaults, RateLimitPacesTheBodiesOfAllConnectionsTogether) {
    VodServiceProcess service({"--rate-limit", "1048576"});
    const std::string body = random_bytes(2 * 1024 * 1024, 9);
    const auto headers = std::vector<std::string>{"Content-Type: application/octet-stream"};

    auto start = std::chrono::steady_clock::now();
    HttpClient client;
    EXPECT_EQ(client.post(service.discard_url(), body, headers, 30s).status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms) << "2 MiB at 1 MiB/s";

    // Two connections at once share the one rate: 1 MiB each takes as long as 2 MiB alone.
    start = std::chrono::steady_clock::now();
    const std::string_view half = std::string_view(body).substr(0, body.size() / 2);
    // Declared after body, half and headers, which the threads use by reference. The futures are
    // therefore destroyed first, and each waits for its thread, even when an ASSERT below leaves
    // the test early.
    std::vector<std::future<long>> posts;
    for (int i = 0; i < 2; ++i) {
        posts.push_back(std::async(std::launch::async, [&] {
            HttpClient own;
            return own.post(service.discard_url(), half, headers, 30s).status;
        }));
    }
    for (auto& post : posts) {
        ASSERT_EQ(post.wait_for(40s), std::future_status::ready);
        EXPECT_EQ(post.get(), 200);
    }
    // With a separate rate for each connection, both 1 MiB posts would finish after about 1 s and
    // miss this bound; sharing one rate takes about 2 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms) << "the rate is not per connection";

    // Paced blocks arrive whole and are taken as usual.
    const std::string file = random_bytes(192 * 1024, 10);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    EXPECT_EQ(send_block(client, url, file, 0, 128 * 1024).status, 206);
    // 128 KiB + 64 KiB is the whole 192 KiB file, so this block completes it and gets 200 where
    // the earlier one got 206.
    EXPECT_EQ(send_block(client, url, file, 128 * 1024, 64 * 1024).status, 200);
    EXPECT_EQ(held_ranges(url, file.size()), "complete");
}

TEST(VodServiceFaults, UploadStatusAnswersEveryUploadRequest) {
    VodServiceProcess service({"--upload-status", "105"});
    Policy policy;
    policy.filesize = 10;
    // One properly signed token and one that is no token at all get the same answer, so the forced
    // status does not depend on the token. It travels in the JSON body while the HTTP status stays
    // 200.
    for (const std::string& t : {token(kAk, kSk, policy), std::string("garbage")}) {
        const HttpAnswer answer = request_upload(service, t);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json_status(), 105);
        EXPECT_EQ(answer.json_url(), "");
    }
}

TEST(VodServiceFaults, FailSceneAnswersEverySceneQueryButBlocksAreStillTaken) {
    FaultFixture f({"--fail-scene", "503"});
    HttpClient client;
    EXPECT_EQ(client.post(f.url, "", scene_headers(f.file.size())).status, 503);
    EXPECT_EQ(client.post(f.url, "", scene_headers(f.file.size() + 1)).status, 503)
        << "whatever the query says";
    EXPECT_EQ(f.block(1).status, 206) << "scene queries are not counted as blocks";
    // Asked again after a block was taken, since the fault must not wear off after its first uses.
    EXPECT_EQ(client.post(f.url, "", scene_headers(f.file.size())).status, 503);
}

TEST(VodServiceCommandLine, HelpListsTheFaultOptionsAndBadOptionsAreRefused) {
    const std::string bin = qcp_test::vod_service_binary();
    const auto run = [](const std::string& command, std::string& output) {
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[4096];
        std::size_t n;
        while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, n);
        }
        // When popen fails, -1 is not a normal exit status, so run returns -1, which differs from
        // the exit codes expected below.
        const int status = pipe != nullptr ? ::pclose(pipe) : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string version;
    EXPECT_EQ(run(bin + " --version", version), 0);
    EXPECT_TRUE(std::regex_match(version, std::regex("vod-service [0-9]+(\\.[0-9]+)+\n")))
        << version;
    std::string help;
    EXPECT_EQ(run(bin + " --help", help), 0);
    for (const char* option : {"--listen", "--data", "--accounts", "--public-url", "--fail-block",
                               "--stall-block", "--drop-block", "--delay-ms", "--rate-limit",
                               "--upload-status", "--fail-scene", "--version"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // Each entry must be refused with exit code 2; for example, "--fail-block 3" lacks the
    // ":status" part and "--rate-limit 0" would never let a body through.
    for (const char* args : {"--data /tmp/x", "--accounts /nonexistent --data /tmp/x --bogus 1",
                             "--data /tmp/x --accounts a --fail-block 3", "--listen nowhere",
                             "--data /tmp/x --accounts a --fail-scene 99",
                             "--data /tmp/x --accounts a --rate-limit 0"}) {
        std::string ignored;
        EXPECT_EQ(run(bin + " " + args + " 2>/dev/null", ignored), 2) << args;
    }
}

}  // namespace
