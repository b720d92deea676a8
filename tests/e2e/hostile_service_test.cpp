// The engine against services that lie, stall, flood or hang up, and against its own front end
// calling back into it: each case ends once, with the right status, and nothing else happens.
#include "connect_proxy.h"
#include "engine_harness.h"
#include "http_test_peer.h"
#include "test_certificates.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

using namespace e2e;

namespace {

// Each test that uses this fixture builds its peer before starting the engine, since
// start_engine_at puts the peer's own port into the upload URL. State that a peer's handler
// captures by reference is declared before the peer, so that it outlives the last request handled.
class HostileServiceTest : public EngineTest {
  protected:
    // The engine pointed at the peer, with no automatic retries unless asked for.
    void start_engine_at(const http_test_peer& peer, int low_speed_time = 60,
                         const std::string& extra_ini = "retry_count = 0", int connections = 3,
                         int block_size = 65536) {
        // The order here is that of start_engine's settings, not of the parameters above:
        // connections and block size come first. A call ending in 1, 16384 thus gives one
        // connection and blocks of 16 KiB.
        start_engine({connections, block_size, low_speed_time, peer.url("/upload"), extra_ini});
    }
    // A token the peer never checks.
    int32_t start_unsigned(const std::filesystem::path& path, task_report& report) {
        // The report goes in as a raw user_data pointer, so it has to stay alive for as long as
        // the engine may still call back. No retry or detail callback is set, so a test that
        // checks reasons creates its task another way.
        return qcp::create_upload_task(path.c_str(), "ak:signature:policy",
                                       {.progress = &task_report::on_progress,
                                        .state = &task_report::on_state,
                                        .user_data = &report});
    }
    static size_t count_blocks(const std::vector<peer_request>& requests) {
        size_t blocks = 0;
        for (const auto& r : requests) {
            // rfind with position 0 is a test of the prefix alone. The target is compared in its
            // short form, so this count suits requests sent straight to the peer: through a
            // forward proxy the target is a full URL, and the upload request would be counted as a
            // block.
            if (r.target != "/upload" && r.header("Content-Range").rfind("bytes */", 0) != 0)
                ++blocks;
        }
        return blocks;
    }
};

struct answer_case {
    // Becomes the last part of the test's name, where googletest wants letters and digits without
    // spaces, and no name twice in a suite.
    const char* name;
    // The peer's answer to the upload request (null: a proper one) and to the scene query.
    std::function<peer_answer(int port)> upload_answer;
    std::function<peer_answer()> scene_answer;
    // A status the service itself sends is passed on, as 132 is. The rows expect 99 when the
    // answer holds no readable status, and a negative code when the upload request (-1001, -1002)
    // or the scene query (-1003) fails.
    int32_t expected;
    // Retries allowed: an answer is never asked again all the same.
    bool retries_left = false;
};

// googletest prints the parameter of a failing test with this operator, which it finds because it
// stands in the same namespace as the type. Without it the output would be a dump of the object's
// bytes.
std::ostream& operator<<(std::ostream& out, const answer_case& c) {
    return out << c.name;
}

class HostileAnswers : public HostileServiceTest,
                       public ::testing::WithParamInterface<answer_case> {};

}  // namespace

// The row's answer replaces one step of an otherwise proper exchange. Where upload_answer is null
// the protocol peer answers the upload request, so that the engine gets as far as the scene query,
// which the row then spoils.
TEST_P(HostileAnswers, EndOnceWithTheirStatusAndSendNoBlock) {
    const answer_case& c = GetParam();
    // Each spoilt upload answer carries a pointer to this counter and the peer adds to it while
    // sending, so it is atomic and declared before the peer.
    std::atomic<uint64_t> sent{0};
    protocol_peer protocol;
    auto peer = std::make_unique<http_test_peer>([&](const peer_request& r) {
        if (r.target == "/upload" && c.upload_answer) {
            peer_answer a = c.upload_answer(r.port);
            a.sent_counter = &sent;
            return a;
        }
        // This would catch blocks as well as scene queries, but in these rows a block must not
        // come at all, which the count below checks.
        if (r.target != "/upload" && c.scene_answer)
            return c.scene_answer();
        return protocol.answer(r);
    });
    // The low-speed time is 2 here instead of the fixture's 60, so that an answer that merely
    // trickles is given up within the test's time limit. With retries left, the short delay would
    // let a wrongly repeated request show up before the checks.
    start_engine_at(*peer, 2,
                    c.retries_left ? "retry_count = 2\nretry_delay = 0.05" : "retry_count = 0");
    auto path = make_file(files.path(), "clip.mp4", 100000);
    // Has to be set before the task is created, because the handler may read it as soon as the
    // first request arrives.
    protocol.file_size = 100000;
    task_report report;
    const auto started = std::chrono::steady_clock::now();
    start_unsigned(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(report.status, c.expected) << qcp::status_message(report.status);
    // Tighter than the 30 seconds of the wait above: a task that ends, but only after sitting out
    // a slow answer, fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    const auto requests = peer->requests();
    EXPECT_EQ(count_blocks(requests), 0u);
    // Two is one upload request and one scene query, the most that a row failing at the scene
    // query may send.
    EXPECT_LE(requests.size(), 2u) << "a request was asked again";
    // A flood is cut off long before it ends: the answer is bounded, not collected whole.
    EXPECT_LT(sent.load(), 16u << 20);
    // A second report would come after the first one has already released the wait, so it is given
    // time to arrive before the calls are counted.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(report.calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswers,
    ::testing::Values(
        answer_case{"NotJson", [](int) { return peer_answer::http(200, "<html>busy</html>"); },
                    nullptr, 99},
        answer_case{"StatusAsText",
                    [](int) { return peer_answer::http(200, "{\"status\":\"132\"}"); }, nullptr,
                    132},
        answer_case{"StatusMissing", [](int) { return peer_answer::http(200, "{\"url\":1}"); },
                    nullptr, 99},
        answer_case{"UploadRequestNotFound", [](int) { return peer_answer::http(404); }, nullptr,
                    -1002},
        answer_case{"UploadRequestNotFoundWithRetriesLeft",
                    [](int) { return peer_answer::http(404); }, nullptr, -1002, true},
        answer_case{"OtherProtocolUrl",
                    [](int port) {
                        // Status 0 is a success, so the scheme of the URL is the one thing left to
                        // refuse. The port is the peer's own, where something does listen.
                        return peer_answer::http(200,
                                                 "{\"status\":0,\"url\":\"gopher://127.0.0.1:" +
                                                     std::to_string(port) + "/_DATA\"}");
                    },
                    nullptr, -1001},
        answer_case{"NoUrl", [](int) { return peer_answer::http(200, "{\"status\":0}"); }, nullptr,
                    -1001},
        answer_case{"EndlessBody",
                    [](int) {
                        peer_answer a;
                        // The announced length is 3 GiB, more than a signed 32-bit number holds.
                        // The amount set on the next line is 64 MiB, four times the 16 MiB that
                        // the test allows to be sent, so the bound holds only if the client stops
                        // reading early.
                        a.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 3221225472\r\n\r\n";
                        a.endless_body = 64u << 20;
                        return a;
                    },
                    nullptr, -1001},
        answer_case{"SlowDrip",
                    [](int) {
                        peer_answer a = peer_answer::http(200, "{\"status\":0}");
                        // This is the row that needs the low-speed time of 2: the connection stays
                        // up and bytes keep coming, so neither a closed link nor plain silence
                        // would end the request.
                        a.drip_per_second = 2;
                        return a;
                    },
                    nullptr, -1001},
        answer_case{"SceneNotFound", nullptr, [] { return peer_answer::http(404); }, -1003},
        answer_case{"SceneNotFoundWithRetriesLeft", nullptr, [] { return peer_answer::http(404); },
                    -1003, true},
        // Only 200 says the file is whole: another success status is no word that it is.
        answer_case{"SceneNoContent", nullptr, [] { return peer_answer::http(204); }, -1003},
        answer_case{"SceneServerError", nullptr, [] { return peer_answer::http(500); }, -1003}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the wire format of the first two requests. The peer records requests in order, so index 0
// is the upload request and index 1 the scene query; the file of 5000 bytes fits in one block,
// which is the third.
TEST_F(HostileServiceTest, UploadRequestPostsTheJsonTokenAndSceneQueryAnEmptyBytesStarSize) {
    protocol_peer protocol;
    protocol.file_size = 5000;
    auto peer =
        std::make_unique<http_test_peer>([&](const peer_request& r) { return protocol.answer(r); });
    start_engine_at(*peer);
    auto path = make_file(files.path(), "clip.mp4", 5000);
    task_report report;
    start_unsigned(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.url, protocol.final_url);
    const auto requests = peer->requests();
    // An ASSERT and not an EXPECT, because the lines below index into the list.
    ASSERT_GE(requests.size(), 3u);
    const peer_request& upload = requests[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, "/upload");
    EXPECT_EQ(upload.header("Connection"), "close");
    EXPECT_EQ(upload.header("Content-Type"), "application/json");
    EXPECT_EQ(upload.header("Content-Length"), std::to_string(upload.body.size()));
    // The whole body is compared as text, so a change in spacing or an added member fails here
    // even if the JSON would mean the same.
    EXPECT_EQ(upload.body, "{\"token\":\"ak:signature:policy\"}");
    const peer_request& scene = requests[1];
    EXPECT_EQ(scene.method, "POST");
    EXPECT_EQ(scene.target, protocol.upload_path);
    EXPECT_EQ(scene.header("Connection"), "close");
    // The star stands where a block names its first and last byte: the query sends no bytes and
    // gives only the file's size.
    EXPECT_EQ(scene.header("Content-Range"), "bytes */5000");
    EXPECT_EQ(scene.header("Content-Length"), "0");
    EXPECT_TRUE(scene.body.empty());
}

TEST_F(HostileServiceTest, HeldSpansThatDoNotReadAsSpansAreSentAgain) {
    // Each would have counted bytes as held that the peer does not have, or wrapped around.
    for (const char* range : {"5000--1", "0-99999999", "50-10", "-5", "18446744073709551615-"}) {
        SCOPED_TRACE(range);
        protocol_peer protocol;
        protocol.file_size = 20000;
        // Only the scene query gets the malformed Range; the upload request and the blocks are
        // answered properly. The upload can therefore succeed, and the byte count shows whether
        // the span was believed.
        auto peer = std::make_unique<http_test_peer>([&](const peer_request& r) {
            if (r.target != "/upload" && r.header("Content-Range").rfind("bytes */", 0) == 0)
                return peer_answer::http(308, {}, std::string("Range: ") + range + "\r\n");
            return protocol.answer(r);
        });
        // With blocks of 4096 the 20000 bytes go out as five blocks, four full ones and one of
        // 3616. A span wrongly taken as held would leave some of them out: believing "0-99999999"
        // would leave nothing to send.
        start_engine_at(*peer, 60, "retry_count = 0", 3, 4096);
        auto path = make_file(files.path(), "clip.mp4", 20000);
        task_report report;
        start_unsigned(path, report);
        ASSERT_TRUE(report.wait(30s));
        EXPECT_EQ(report.status, 0);
        // Equal, not at least: each byte is sent once, with none skipped as held and none
        // repeated.
        EXPECT_EQ(protocol.received.load(), 20000u);
        // The peer, the protocol state and the report all end with this pass of the loop, so the
        // engine that points at them is stopped first. The next pass starts one with a new peer's
        // URL.
        stop_engine();
    }
}

namespace {

// A service that acknowledges every block with 206 and never answers one with 200: only its
// answer to the scene query can say the file is whole.
struct acknowledged_case {
    const char* name;
    // The scene query's answer, from the bytes taken so far.
    std::function<peer_answer(uint64_t taken, uint64_t size)> scene;
    int32_t expected;
    // Empty where the task succeeds without a usable address, and also where it fails.
    std::string expected_url;
    uint64_t expected_passes;  // how often the whole file went out
};

std::ostream& operator<<(std::ostream& out, const acknowledged_case& c) {
    return out << c.name;
}

class AcknowledgedNeverWhole : public HostileServiceTest,
                               public ::testing::WithParamInterface<acknowledged_case> {};

}  // namespace

// The 300000 bytes go out in five blocks, four of 65536 and one of 37856, each answered with 206.
// As no block's answer ends the upload, the engine has to make the scene query again once all are
// out, and the row decides what that says.
TEST_P(AcknowledgedNeverWhole, SucceedsOnlyOnTheServicesWord) {
    const acknowledged_case& c = GetParam();
    constexpr uint64_t size = 300000;
    // Atomic because blocks come over up to three connections at once. It counts bytes taken, not
    // distinct ones, so a file sent three times gives 900000.
    std::atomic<uint64_t> taken{0};
    http_test_peer peer([&](const peer_request& r) {
        if (r.path() == "/upload") {
            return peer_answer::http(200, "{\"status\":0,\"url\":\"http://127.0.0.1:" +
                                              std::to_string(r.port) + "/u/session\"}");
        }
        if (r.header("Content-Range").rfind("bytes */", 0) == 0)
            return c.scene(taken.load(), size);
        // A block whose body does not match its own Content-MD5 is refused and not counted, so the
        // total at the end also shows that the blocks arrived whole.
        if (qcp::md5_hex(r.body.data(), r.body.size()) != r.header("Content-MD5"))
            return peer_answer::http(401);
        // Added before the 206 goes out: a scene query that the engine sends after seeing its last
        // block acknowledged is then sure to find the full count.
        taken += r.body.size();
        return peer_answer::http(206);
    });
    start_engine_at(peer, 60, "retry_count = 2\nretry_delay = 0.05", 3, 65536);
    auto path = make_file(files.path(), "clip.mp4", size);
    task_report report;
    start_unsigned(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(report.status, c.expected) << qcp::status_message(report.status);
    EXPECT_EQ(report.url, c.expected_url);
    // With two retries allowed, a service that keeps nothing gets the file three times. Where
    // everything is listed as held, one pass is expected: the retries ask again but send no block
    // again.
    EXPECT_EQ(taken.load(), c.expected_passes * size);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(report.calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AcknowledgedNeverWhole,
    ::testing::Values(
        // It kept nothing it acknowledged: sent again within the retries, then a failure.
        acknowledged_case{"KeepsNothing", [](uint64_t, uint64_t) { return peer_answer::http(308); },
                          -1003, "", 3},
        // Every byte listed as held is still not the word that the file is whole.
        acknowledged_case{"ListsEverySpan",
                          [](uint64_t taken, uint64_t size) {
                              // The first scene query comes when nothing has been taken, and a 308
                              // without a Range says that nothing is held. This makes the engine
                              // send the whole file before the answer that the row is about.
                              if (taken < size)
                                  return peer_answer::http(308);
                              // The end of a span is inclusive, so for 300000 bytes the header
                              // reads "Range: 0-299999".
                              return peer_answer::http(
                                  308, {}, "Range: 0-" + std::to_string(size - 1) + "\r\n");
                          },
                          -1003, "", 1},
        // Asked once everything is out, it says the file is whole and names it: members are
        // matched in any letter case, as in a block's answer.
        acknowledged_case{"WholeWhenAsked",
                          [](uint64_t taken, uint64_t size) {
                              if (taken < size)
                                  return peer_answer::http(308);
                              return peer_answer::http(
                                  200, "{\"URL\":\"http://127.0.0.1/files/clip.mp4\"}");
                          },
                          0, "http://127.0.0.1/files/clip.mp4", 1},
        // Whole without a body: success, with no URL to give.
        acknowledged_case{"WholeWithoutABody",
                          [](uint64_t taken, uint64_t size) {
                              // One expression gives both answers: 308 to the query before the
                              // blocks, 200 to the one after them.
                              return peer_answer::http(taken < size ? 308 : 200);
                          },
                          0, "", 1},
        // A URL of another protocol is not the file's address.
        acknowledged_case{"WholeWithAnotherProtocol",
                          [](uint64_t taken, uint64_t size) {
                              if (taken < size)
                                  return peer_answer::http(308);
                              // The 200 alone decides success. The unusable address is dropped,
                              // which leaves the report with status 0 and an empty URL.
                              return peer_answer::http(200, "{\"url\":\"file:///etc/passwd\"}");
                          },
                          0, "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileServiceTest, ConfiguredUrlOfAnotherProtocolSendsNothing) {
    http_test_peer peer([](const peer_request&) { return peer_answer::http(200); });
    // The address has the peer's real port, so the list of requests is empty because the scheme
    // was refused and not because nothing was listening. The engine starts all the same; the
    // setting shows up as the task's -1001.
    start_engine({3, 65536, 60, "gopher://127.0.0.1:" + std::to_string(peer.port()) + "/_x",
                  "retry_count = 0"});
    auto path = make_file(files.path(), "clip.mp4", 1000);
    task_report report;
    start_unsigned(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(report.status, -1001);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(peer.requests().empty());
}

// One connection and blocks of 16 KiB make the 16 blocks go out one after another, so the second
// can reuse the first one's connection. With retry_count at 0, success shows that resending on a
// fresh connection does not use up a retry.
TEST_F(HostileServiceTest, BlockResentWhenAKeptAliveConnectionIsClosedUnderIt) {
    protocol_peer protocol;
    protocol.file_size = 256 * 1024;
    std::atomic<int> hang_ups{0};
    std::atomic<int> blocks{0};
    auto peer = std::make_unique<http_test_peer>([&](const peer_request& r) {
        // An ordinary server's keep-alive time-out: the second block, which comes on the
        // connection kept from the first, is read, then the connection is closed unanswered.
        const bool block =
            r.target != "/upload" && r.header("Content-Range").find('*') == std::string::npos;
        // The order of the tests matters: the counter moves only for blocks. The block sent again
        // is number 3, so the condition cannot hold twice. on_connection above 0 means the request
        // was not the first on its connection.
        if (block && ++blocks == 2 && r.on_connection > 0) {
            ++hang_ups;
            // The protocol peer never sees this block, so it does not count it. The final sum
            // equals the file size only if the block is sent again, exactly once.
            return peer_answer::close_without_answer();
        }
        return protocol.answer(r);
    });
    start_engine_at(*peer, 60, "retry_count = 0", 1, 16384);
    auto path = make_file(files.path(), "clip.mp4", protocol.file_size);
    task_report report;
    start_unsigned(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(hang_ups.load(), 1);
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    EXPECT_EQ(protocol.received.load(), protocol.file_size);
}

// The 100000 bytes make two blocks, so with the upload request and the scene query there are four
// requests for the single connection slot, and each step has a chance to pick up a socket that
// should have been dropped.
TEST_F(HostileServiceTest, AConnectionTheEngineAskedToCloseIsNeverUsedAgain) {
    // A server that neither says "Connection: close" back nor closes at once leaves the socket
    // looking alive; a request sent on it races the server's close.
    protocol_peer protocol;
    protocol.file_size = 100000;
    http_test_peer peer([&](const peer_request& r) {
        peer_answer answer = protocol.answer(r);
        // Keeps the peer's side open after the answer, so the engine gets no hint from the socket
        // and must go by what it asked for itself.
        answer.stay_open = true;
        return answer;
    });
    start_engine_at(peer, 60, "retry_count = 0", 1, 65536);
    auto path = make_file(files.path(), "clip.mp4", protocol.file_size);
    task_report report;
    start_unsigned(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    const auto requests = peer.requests();
    ASSERT_GE(requests.size(), 3u);  // the upload request, the scene query, the blocks
    std::map<int, std::string> asked_on_connection;  // connection -> its last Connection header
    for (const auto& r : requests) {
        // Looks up what the previous request on the same connection asked before storing this
        // one's header. Done the other way round, each request would be compared with itself.
        const auto last = asked_on_connection.find(r.connection);
        if (last != asked_on_connection.end()) {
            EXPECT_NE(strcasecmp(last->second.c_str(), "close"), 0)
                << r.target << " came on a connection whose last request asked to close";
        }
        asked_on_connection[r.connection] = r.header("Connection");
    }
}

namespace {
struct stop_case {
    const char* name;
    // Picks which request is held up and so is in flight at the stop: the scene query if true, the
    // upload request if false.
    bool during_scene;
};
class StopInFlight : public HostileServiceTest, public ::testing::WithParamInterface<stop_case> {};
}  // namespace

// The peer announces the chosen request and then holds its answer for 600 ms. The test stops the
// task within that time and waits long enough for the late answer, and for anything that it might
// wrongly set off.
TEST_P(StopInFlight, CancelsTheRequestAndSendsNothingMore) {
    protocol_peer protocol;
    protocol.file_size = 100000;
    std::atomic<int> slow_answers{0};
    auto peer = std::make_unique<http_test_peer>([&](const peer_request& r) {
        const bool scene = r.header("Content-Range").rfind("bytes */", 0) == 0;
        if (GetParam().during_scene ? scene : r.target == "/upload") {
            // Counted before the sleep, so that the test can see that the request has arrived
            // while its answer is still outstanding.
            ++slow_answers;
            std::this_thread::sleep_for(600ms);
        }
        return protocol.answer(r);
    });
    start_engine_at(*peer);
    auto path = make_file(files.path(), "clip.mp4", protocol.file_size);
    task_report report;
    const int32_t id = start_unsigned(path, report);
    // Looks every 10 ms for about a second at most. The step is short against the 600 ms of the
    // held answer, which leaves most of that time for the stop.
    for (int i = 0; i < 100 && slow_answers.load() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(slow_answers.load(), 1);
    EXPECT_TRUE(qcp::stop_task(id));
    // Twice the time the answer is held: the peer has answered by then, and a report, a progress
    // call or a further request would have had time to appear.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(report.calls(), 0);
    {
        // Progress is recorded from the engine's callbacks, so the plain counter is read under the
        // report's lock.
        std::lock_guard<std::mutex> guard(report.lock);
        EXPECT_EQ(report.progress_calls, 0);
    }
    EXPECT_EQ(count_blocks(peer->requests()), 0u);
    // A stop during the scene query comes after the upload request was answered, hence two
    // requests; otherwise the upload request is the only one.
    EXPECT_EQ(peer->requests().size(), GetParam().during_scene ? 2u : 1u);
    qcp::remove_task(id);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopInFlight,
                         ::testing::Values(stop_case{"DuringUploadRequest", false},
                                           stop_case{"DuringSceneQuery", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileServiceTest, AnythingButARegularFileEndsWithLocalFileNotFound) {
    http_test_peer peer([](const peer_request&) { return peer_answer::http(500); });
    start_engine_at(peer);
    const auto fifo = files.path() / "pipe.mp4";
    // Opening a pipe for reading blocks until somebody opens it for writing, and nobody does here.
    // An engine that simply opened the path would hang until the wait below gives up.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(files.path() / "folder.mp4");
    for (const auto& path : {files.path() / "folder.mp4", fifo}) {
        SCOPED_TRACE(path.string());
        task_report report;
        start_unsigned(path, report);
        ASSERT_TRUE(report.wait(10s));
        EXPECT_EQ(report.status, -1009);
    }
    // The kind of file has to be checked before the service is asked for anything, so even the
    // upload request must not be seen.
    EXPECT_TRUE(peer.requests().empty());
}

namespace {

// What a front end may do from inside its callbacks, on its own task or another.
enum class reentry {
    stop_own_from_progress,
    remove_own_from_progress,
    stop_and_remove_own_from_progress,
    create_another_from_progress,
    remove_own_from_state,
};

// The callbacks get this object as an untyped pointer and pass the same pointer on to
// task_report's own functions, which expect a task_report there. task_report therefore has to
// remain the first base.
struct reentry_report : task_report {
    reentry action;
    std::atomic<int32_t> own_id{0};
    // Makes the action happen once, however often progress is called, and tells the waiting test
    // that it has been started.
    std::atomic<bool> acted{false};
    task_report second;
    std::string second_path;
    std::string second_token;
    // Written in the state callback before the report is recorded, and read by the test after its
    // wait has seen that record.
    bool calls_after_end_ok = true;

    static void progress(int32_t id, uint64_t done, uint64_t total, void* user) {
        auto* r = static_cast<reentry_report*>(user);
        on_progress(id, done, total, user);
        // The exchange reads and sets in one step, so of several progress calls only the first
        // goes on. The flag is up before the action runs, which is why the test still waits a
        // while after seeing it.
        if (r->acted.exchange(true))
            return;
        switch (r->action) {
            case reentry::stop_own_from_progress:
                qcp::stop_task(id);
                break;
            case reentry::remove_own_from_progress:
                qcp::remove_task(id);
                break;
            case reentry::stop_and_remove_own_from_progress:
                qcp::stop_task(id);
                qcp::remove_task(id);
                break;
            case reentry::create_another_from_progress:
                // Called while the first task is inside its own callback. The second task gets the
                // plain task_report callbacks and its own report, so it does not come back here
                // and create a third.
                qcp::create_upload_task(r->second_path.c_str(), r->second_token.c_str(),
                                        {.progress = &task_report::on_progress,
                                         .state = &task_report::on_state,
                                         .user_data = &r->second});
                break;
            default:
                // The action that belongs to the state callback does nothing here, so the flag is
                // put back.
                r->acted = false;
                break;
        }
    }
    static void state(int32_t id, int32_t status, const char* text, void* user) {
        auto* r = static_cast<reentry_report*>(user);
        if (r->action == reentry::remove_own_from_state) {
            // The task is removed before its report is recorded, so the calls on the next line are
            // made from within its last callback, with an id that must already be unknown. Both
            // have to return false.
            qcp::remove_task(id);
            // Gone from the registry while it reports: nothing restarts or stops it.
            r->calls_after_end_ok = !qcp::start_task(id) && !qcp::stop_task(id);
        }
        // Comes last because it releases the test's wait: after that the test may read the fields
        // and let the report go.
        on_state(id, status, text, user);
    }
};

class CallbackReentry : public EngineTest, public ::testing::WithParamInterface<reentry> {};

}  // namespace

// The 1 MiB file makes 64 blocks of 16 KiB, and the service is slowed down, so the task still has
// work left when its first progress call acts. An action that stops or removes it therefore
// interrupts a running upload.
TEST_P(CallbackReentry, FacadeCallsFromCallbacksAreSafe) {
    start_service({"--delay-ms", "20"});
    start_engine({3, 16384});
    auto path = make_file(files.path(), "clip.mp4", 1 << 20);
    auto second = make_file(files.path(), "second.mp4", 300000);
    reentry_report report;
    report.action = GetParam();
    report.second_path = second.string();
    // The action, path and token are filled in before the task is created, since the callbacks
    // read them from then on.
    report.second_token = token_for(second);
    const int32_t id = qcp::create_upload_task(path.c_str(), token_for(path).c_str(),
                                               {.progress = &reentry_report::progress,
                                                .state = &reentry_report::state,
                                                .user_data = &report});
    switch (GetParam()) {
        case reentry::stop_own_from_progress:
        case reentry::remove_own_from_progress:
        case reentry::stop_and_remove_own_from_progress:
            for (int i = 0; i < 500 && !report.acted; ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(report.acted);
            // Time for the stop to take effect and for a wrongly sent report to arrive: a task
            // that was stopped or removed ends without any.
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(report.calls(), 0);
            break;
        case reentry::create_another_from_progress:
            ASSERT_TRUE(report.wait(60s));
            ASSERT_TRUE(report.second.wait(60s));
            EXPECT_EQ(report.status, 0);
            EXPECT_EQ(report.second.status, 0);
            // Compares the stored bytes, so the task created inside a callback is shown to have
            // run as a full upload and not just to have reported success.
            EXPECT_EQ(download(report.second.url), read_file(second));
            break;
        case reentry::remove_own_from_state:
            ASSERT_TRUE(report.wait(60s));
            EXPECT_EQ(report.status, 0);
            EXPECT_TRUE(report.calls_after_end_ok);
            break;
    }
    // The rows that removed their own task remove the same id a second time here. For the others
    // this is the first removal.
    qcp::remove_task(id);
    EXPECT_LE(report.calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, CallbackReentry,
                         ::testing::Values(reentry::stop_own_from_progress,
                                           reentry::remove_own_from_progress,
                                           reentry::stop_and_remove_own_from_progress,
                                           reentry::create_another_from_progress,
                                           reentry::remove_own_from_state));

namespace {

struct change_case {
    const char* name;
    // Gets the path of the file being uploaded and changes the file before it returns, because the
    // test then goes straight on to wait for the end.
    std::function<void(const std::filesystem::path&)> change;
};

std::ostream& operator<<(std::ostream& out, const change_case& c) {
    return out << c.name;
}

class ChangingFile : public EngineTest, public ::testing::WithParamInterface<change_case> {};

}  // namespace

// One connection and blocks of 4096 send the 64 KiB as 16 blocks, one at a time, against a slowed
// service. Waiting for the first progress call puts the change in the middle: after the upload has
// begun and well before its last block.
TEST_P(ChangingFile, EndsWithCannotReadLocalFileNeverSuccess) {
    start_service({"--delay-ms", "100"});
    start_engine({1, 4096, 60, {}, "retry_count = 0"});
    auto path = make_file(files.path(), "clip.mp4", 64 * 1024);
    task_report report;
    start_upload(path, report);
    ASSERT_TRUE(report.wait_for_progress());
    GetParam().change(path);
    ASSERT_TRUE(report.wait());
    EXPECT_EQ(report.status, -1004) << qcp::status_message(report.status);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangingFile,
    ::testing::Values(
        change_case{"WrittenInPlace",
                    [](const std::filesystem::path& p) {
                        // Opening for both reading and writing keeps the content, so the size
                        // stays at 65536 and a check of the size alone would miss the change.
                        // Offset 60000 lies in the fifteenth of the 16 blocks. The stream writes
                        // its data out when the lambda ends.
                        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
                        f.seekp(60000);
                        f.write("changed", 7);
                    }},
        change_case{"Truncated",
                    [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 30000); }},
        change_case{"Grown",
                    [](const std::filesystem::path& p) {
                        // The bytes the upload started with are all still there and readable; it
                        // is the file as a whole that is no longer the one announced.
                        std::ofstream(p, std::ios::app | std::ios::binary) << "more bytes";
                    }},
        change_case{"Replaced",
                    [](const std::filesystem::path& p) {
                        const auto other = p.parent_path() / "other.tmp";
                        // As long as the original, so the size gives nothing away. The temporary
                        // stream is closed at the end of this statement, before the rename puts
                        // the new file under the old name; a descriptor opened earlier would go on
                        // reading the old one.
                        std::ofstream(other, std::ios::binary) << std::string(64 * 1024, 'o');
                        std::filesystem::rename(other, p);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileServiceTest, EveryRequestGoesThroughTheConfiguredProxy) {
    // The peer stands in for a forward proxy: requests reach it in the absolute form, naming a
    // host that does not even resolve, and it answers for that host.
    protocol_peer protocol;
    protocol.file_size = 300000;
    // The top-level domain .invalid is reserved and never resolves, so a request that tried to go
    // direct would fail and the upload with it.
    protocol.upload_host = "vod.upload.invalid";
    http_test_peer proxy([&](const peer_request& r) { return protocol.answer(r); });
    start_engine({3, 65536, 60, "http://vod.upload.invalid/upload",
                  "proxy = http://127.0.0.1:" + std::to_string(proxy.port())});
    auto path = make_file(files.path(), "clip.mp4", protocol.file_size);
    task_report report;
    start_unsigned(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    EXPECT_EQ(protocol.received.load(), protocol.file_size);
    const auto requests = proxy.requests();
    // The upload request, the scene query and at least one block; without this an empty list would
    // pass the loop below.
    ASSERT_GE(requests.size(), 3u);
    for (const auto& r : requests)
        EXPECT_EQ(r.target.rfind("http://vod.upload.invalid/", 0), 0u) << r.target;
}

namespace {
// Uploads with an unchecked token, collecting the reasons given, and waits for the end.
bool upload_with_reasons(const std::filesystem::path& path, task_report& report,
                         qcp::retry_callback retry = nullptr) {
    // Unlike the fixture's start_unsigned this also sets the detail callback, which delivers the
    // reasons, and a retry callback if one is given. The false returned after 30 seconds without
    // an end has to be checked by the caller.
    qcp::create_upload_task(path.c_str(), "ak:sig:policy",
                            {.progress = &task_report::on_progress,
                             .state = &task_report::on_state,
                             .retry = retry,
                             .detail = &task_report::on_detail,
                             .user_data = &report});
    return report.wait(30s);
}
}  // namespace

TEST_F(HostileServiceTest, FailuresComeWithTheirReasonBeforeEachReport) {
    protocol_peer protocol;
    protocol.file_size = 5000;
    http_test_peer peer([&](const peer_request& r) {
        // Each block fails and the steps before it succeed, so the first try and its one retry end
        // in the same way and give the same reason twice.
        if (r.path() != "/upload" && r.header("Content-Range").rfind("bytes */", 0) != 0)
            return peer_answer::http(502);
        return protocol.answer(r);
    });
    // The settings are parted by a carriage return and a line feed here, so the value 1 has to be
    // read properly from a line with that ending too.
    start_engine_at(peer, 60, "retry_count = 1\r\nretry_delay = 0.05");
    auto path = make_file(files.path(), "clip.mp4", protocol.file_size);
    task_report report;
    ASSERT_TRUE(upload_with_reasons(path, report, &task_report::on_retry));
    EXPECT_EQ(report.status, -1007);
    std::lock_guard<std::mutex> guard(report.lock);
    // One for the retry, one for the end.
    EXPECT_EQ(report.reasons, (std::vector<std::string>{"a block was answered with HTTP 502",
                                                        "a block was answered with HTTP 502"}));
}

TEST_F(HostileServiceTest, NetworkFailureCarriesLibcurlsExplanation) {
    int port = 0;
    {
        // Lives just long enough to get a free port. Once the block ends nothing listens there,
        // and the engine's connection is refused.
        http_test_peer gone([](const peer_request&) { return peer_answer::http(200); });
        port = gone.port();
    }
    start_engine({3, 65536, 60, "http://127.0.0.1:" + std::to_string(port) + "/upload"});
    auto path = make_file(files.path(), "clip.mp4", 5000);
    task_report report;
    ASSERT_TRUE(upload_with_reasons(path, report));
    EXPECT_EQ(report.status, -1001);
    std::lock_guard<std::mutex> guard(report.lock);
    ASSERT_EQ(report.reasons.size(), 1u);
    // The wording is libcurl's and can differ between its releases, so only the port is looked
    // for: it shows that the text is about this very connection.
    EXPECT_NE(report.reasons[0].find(std::to_string(port)), std::string::npos) << report.reasons[0];
}

TEST_F(HostileServiceTest, AnAnswerCutOffByTheClientSaysWhy) {
    // The client's own write callback ends the transfer: the reason is its own, not libcurl's
    // generic "failure writing output".
    http_test_peer peer([](const peer_request&) {
        peer_answer a;
        a.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 3221225472\r\n\r\n";
        a.endless_body = 64u << 20;
        return a;
    });
    start_engine_at(peer, 60);
    auto path = make_file(files.path(), "clip.mp4", 5000);
    task_report report;
    ASSERT_TRUE(upload_with_reasons(path, report));
    EXPECT_EQ(report.status, -1001);
    std::lock_guard<std::mutex> guard(report.lock);
    // The limit is on what is actually received, far below both the 3 GiB announced and the 64 MiB
    // set for sending. The list has one entry, so the request was not tried again.
    EXPECT_EQ(report.reasons, std::vector<std::string>{"the answer was longer than 1 MiB"});
}

TEST_F(HostileServiceTest, AnUploadUrlOfAnotherProtocolIsRefusedBeforeAnyConnection) {
    // The engine refuses the URL itself, with its own reason; the HTTP client's protocol list is
    // a second line of defence, not the only one.
    int other_port;
    // A bare listening socket instead of a second peer: a connection that sends nothing, or
    // something that is not HTTP, is noticed as well.
    const int other = listen_on_loopback(other_port, "the URL's target");
    http_test_peer peer([&](const peer_request&) {
        return peer_answer::http(200, "{\"status\":0,\"url\":\"gopher://127.0.0.1:" +
                                          std::to_string(other_port) + "/_DATA\"}");
    });
    start_engine_at(peer);
    auto path = make_file(files.path(), "clip.mp4", 100000);
    task_report report;
    qcp::create_upload_task(path.c_str(), "ak:signature:policy",
                            {.progress = &task_report::on_progress,
                             .state = &task_report::on_state,
                             .detail = &task_report::on_detail,
                             .user_data = &report});
    ASSERT_TRUE(report.wait(30s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(report.status, -1001);
    EXPECT_EQ(peer.requests().size(), 1u);  // the upload request, and nothing after it
    // A listening socket becomes readable once a connection waits to be accepted, so no accept is
    // needed. The time-out of 0 only looks, which is why the pause comes earlier.
    pollfd reached{other, POLLIN, 0};
    EXPECT_EQ(::poll(&reached, 1, 0), 0) << "something connected to the URL's target";
    ::close(other);
    std::lock_guard<std::mutex> guard(report.lock);
    EXPECT_EQ(report.reason, "the service gave no http or https upload URL");
}

TEST_F(HostileServiceTest, AFileChangedBeforeTheLastAnswerIsNoSuccess) {
    // The file fits in one block: the block is read, sent, and while the service takes it the
    // file changes. The service's 200 is for bytes that are no longer the file.
    protocol_peer protocol;
    protocol.file_size = 5000;
    // Made before the peer, unlike in the other tests, because the handler refers to the path.
    auto path = make_file(files.path(), "clip.mp4", protocol.file_size);
    http_test_peer peer([&](const peer_request& r) {
        if (r.path() != "/upload" && r.header("Content-Range").rfind("bytes */", 0) != 0) {
            // Moves only the modification time and leaves size and bytes alone, so nothing but a
            // fresh look at the file's times can tell. Five seconds is more than the step of a
            // coarse file-system clock. It happens before the answer is made, so the 200 always
            // comes after the change.
            std::filesystem::last_write_time(
                path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
        }
        return protocol.answer(r);
    });
    start_engine_at(peer);
    task_report report;
    start_unsigned(path, report);
    ASSERT_TRUE(report.wait(30s));
    // The service did take the whole file, so the -1004 comes from the check made after the last
    // answer and not from a block that failed.
    EXPECT_EQ(protocol.received.load(), protocol.file_size);
    EXPECT_EQ(report.status, -1004) << qcp::status_message(report.status);
    EXPECT_TRUE(report.url.empty());
}

namespace {

enum class cut_answer { upload_request, last_block };

struct cut_case {
    const char* name;
    cut_answer which;
    // A header block of its own that comes first on the same exchange, as an informational
    // answer does.
    const char* earlier = "";
    // Over HTTPS through a CONNECT proxy, whose "200 Connection established" comes first.
    bool through_connect_proxy = false;
};

std::ostream& operator<<(std::ostream& out, const cut_case& c) {
    return out << c.name;
}

class AnswerCutInsideItsHeaders : public HostileServiceTest,
                                  public ::testing::WithParamInterface<cut_case> {};

}  // namespace

// The 200000 bytes make four blocks, the last of 3392. If that one's answer is cut, the engine
// asks with a scene query, hears that the file is whole and sends nothing again. If the upload
// request's answer is cut, the request is simply repeated.
TEST_P(AnswerCutInsideItsHeaders, IsABrokenLinkAndTheServiceIsAskedAgain) {
    // The status line and a header arrive, then the connection closes: libcurl would take that
    // for a whole answer without a body. The service took the block all the same.
    constexpr uint64_t size = 200000;
    std::atomic<uint64_t> taken{0};
    std::atomic<int> cuts{0};
    const auto cut = [&] {
        ++cuts;
        peer_answer a;
        // The empty line that ends the headers is missing. The earlier part, where there is one,
        // does end with its own, so the engine cannot be content with having seen some complete
        // header block: it has to be the one of the final answer.
        a.bytes = std::string(GetParam().earlier) +
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        a.hang_up = true;
        return a;
    };
    const std::string final_url = "http://127.0.0.1/files/clip.mp4";
    const bool tls = GetParam().through_connect_proxy;
    const http_test_peer::handler answer = [&](const peer_request& r) {
        if (r.path() == "/upload") {
            // The count limits the cut to the first time, so the repeated request gets a proper
            // answer.
            if (GetParam().which == cut_answer::upload_request && cuts.load() == 0)
                return cut();
            return peer_answer::http(
                200, std::string("{\"status\":0,\"url\":\"") + (tls ? "https" : "http") +
                         "://127.0.0.1:" + std::to_string(r.port) + "/u/session\"}");
        }
        if (r.header("Content-Range").rfind("bytes */", 0) == 0) {
            if (taken.load() >= size)
                return peer_answer::http(200, "{\"url\":\"" + final_url + "\"}");
            return peer_answer::http(308);
        }
        // The block is counted before its answer is chosen, so a cut answer belongs to a block
        // that was taken. Sending it again would bring the total to 203392 and fail the last
        // check.
        if ((taken += r.body.size()) < size)
            return peer_answer::http(206);
        if (GetParam().which == cut_answer::last_block && cuts.load() == 0)
            return cut();
        return peer_answer::http(200, "{\"url\":\"" + final_url + "\"}");
    };
    std::string settings = "retry_count = 2\nretry_delay = 0.05";
    std::unique_ptr<http_test_peer> peer;
    std::unique_ptr<connect_proxy> proxy;
    if (tls) {
        static qcp_test::TestCertificates ca;
        static const auto server = ca.issue("server", "IP:127.0.0.1");
        peer = std::make_unique<http_test_peer>(answer, server.cert, server.key);
        proxy = std::make_unique<connect_proxy>(peer->port());
        // Has to be added before the engine starts, since it gets its settings there.
        settings += "\nca_bundle = " + ca.ca_file().string() + "\nproxy = " + proxy->url();
    } else {
        peer = std::make_unique<http_test_peer>(answer);
    }
    start_engine_at(*peer, 60, settings, 1, 65536);
    auto path = make_file(files.path(), "clip.mp4", size);
    task_report report;
    start_unsigned(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(cuts.load(), 1);
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status);
    EXPECT_EQ(report.url, final_url);
    EXPECT_EQ(taken.load(), size);
    if (proxy) {
        // Without this the row would also pass if the engine ignored the proxy and went to the
        // peer directly, and no earlier header block would have been involved.
        EXPECT_FALSE(proxy->requests().empty()) << "the tunnel was never asked for";
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerCutInsideItsHeaders,
                         ::testing::Values(cut_case{"UploadRequest", cut_answer::upload_request},
                                           cut_case{"LastBlock", cut_answer::last_block},
                                           cut_case{"LastBlockAfterAnInformationalAnswer",
                                                    cut_answer::last_block,
                                                    "HTTP/1.1 103 Early Hints\r\n"
                                                    "Link: </style.css>\r\n\r\n"},
                                           // Each request asks to close: the upload request
                                           // comes through a tunnel of its own.
                                           cut_case{"UploadRequestOverHttpsThroughAConnectProxy",
                                                    cut_answer::upload_request, "", true}),
                         [](const auto& info) { return std::string(info.param.name); });
