// vod-service against clients that hold on, drip, pipeline or forge: raw loopback connections
// that stay idle or silent, send slowly, send many requests in one write, or put control bytes
// where a log line could be forged; and the connection cap and descriptor limit they press on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "client_socket.h"
#include "upload_steps.h"

namespace {

using namespace service_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Raises this process's soft limit on open descriptors towards `wanted` (never above the hard
// limit); a service started afterwards inherits it. Returns the soft limit now in force.
rlim_t raise_descriptor_limit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

// Uploads `size` random bytes in 64 KiB blocks over one connection and checks the download.
void upload_whole_file(VodServiceProcess& service, std::size_t size, unsigned seed) {
    const std::string file = random_bytes(size, seed);
    Policy policy;
    policy.filekey = "whole-" + std::to_string(seed);
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    ASSERT_FALSE(url.empty());
    HttpClient client;
    HttpAnswer last;
    for (std::uint64_t first = 0; first < file.size(); first += 65536) {
        last = send_block(client, url, file, first, std::min<std::uint64_t>(65536, size - first));
        ASSERT_TRUE(last.status == 206 || last.status == 200) << first << ": " << last.status;
    }
    ASSERT_EQ(last.status, 200);
    EXPECT_TRUE(client.get(last.json_url()).body == file);
}

TEST(VodServiceHeldConnections, AnUploadCompletesWhileThousandsOfIdleAndSlowClientsAreHeld) {
    constexpr std::size_t kIdle = 3000;
    constexpr std::size_t kSlow = 100;
    // The service takes as many connections as half its descriptors allow (the other half may be
    // files being downloaded), and it inherits this process's limit.
    if (raise_descriptor_limit(8192) < 2 * (kIdle + kSlow) + 512) {
        GTEST_SKIP() << "the hard limit on open descriptors is below what this test needs";
    }
    VodServiceProcess service;
    std::vector<ClientSocket> held;
    held.reserve(kIdle + kSlow);
    for (std::size_t i = 0; i < kIdle; ++i) {
        held.emplace_back(service.port());
        ASSERT_TRUE(held.back().connected()) << "idle connection " << i;
    }
    for (std::size_t i = 0; i < kSlow; ++i) {
        held.emplace_back(service.port());
        ASSERT_TRUE(held.back().connected()) << "slow connection " << i;
        ASSERT_TRUE(held.back().send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Le"));
    }

    // The service has taken them all (none waits in the listen queue) ...
    for (int i = 0; i < 50 && open_descriptors(service.pid()) < kIdle + kSlow; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(open_descriptors(service.pid()), kIdle + kSlow);

    // ... and an upload is served while it still holds them (they would be closed 10 s after
    // they were taken, header unfinished).
    upload_whole_file(service, 256 * 1024 + 5, 20);
    EXPECT_GE(open_descriptors(service.pid()), kIdle + kSlow)
        << "held clients were let go before the upload was served";
}

// The header of a request whose body never comes: a client that has spoken, and is held for the
// 10 s a body may stand still.
constexpr std::string_view kBodyToCome =
    "POST /discard HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";

TEST(VodServiceHeldConnections, BeyondTheConnectionCapClientsWaitUntilOneEnds) {
    VodServiceProcess service({"--max-connections", "20"});
    std::vector<ClientSocket> held;
    for (int i = 0; i < 20; ++i) {
        held.emplace_back(service.port());
        ASSERT_TRUE(held.back().connected());
        ASSERT_TRUE(held.back().send(kBodyToCome));
    }
    Policy policy;
    policy.filesize = 10;
    auto waiting = std::async(std::launch::async,
                              [&] { return request_upload(service, token(kAk, kSk, policy)); });
    EXPECT_EQ(waiting.wait_for(1500ms), std::future_status::timeout) << "served beyond the cap";
    held.erase(held.begin() + 15, held.end());  // five clients leave
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    const HttpAnswer answer = waiting.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json_status(), 0) << answer.body;
}

TEST(VodServiceHeldConnections, AtTheCapTheOldestSilentClientMakesWayForOneThatSpeaks) {
    VodServiceProcess service({"--max-connections", "20"});
    // Taken in this order: half a header is as silent as nothing, a whole header has spoken.
    std::vector<ClientSocket> half_header, spoken, silent;
    for (int i = 0; i < 5; ++i) {
        half_header.emplace_back(service.port());
        ASSERT_TRUE(half_header.back().send("POST /upload HTTP/1.1\r\nHost:"));
    }
    for (int i = 0; i < 10; ++i) {
        spoken.emplace_back(service.port());
        ASSERT_TRUE(spoken.back().send(kBodyToCome));
    }
    for (int i = 0; i < 5; ++i) {
        silent.emplace_back(service.port());
        ASSERT_TRUE(silent.back().connected());
    }
    // Two clients asking one after another (each stays, keep-alive): each closes the oldest
    // silent connection, and only that one.
    std::vector<ClientSocket> asking;
    for (std::size_t i = 0; i < 2; ++i) {
        asking.emplace_back(service.port());
        ASSERT_TRUE(asking.back().send("GET /files/none HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(asking.back().read_some(3s).rfind("HTTP/1.1 404", 0), 0u) << "client " << i;
        EXPECT_TRUE(half_header[i].closed_within(1s)) << "oldest silent client " << i;
    }
    for (std::size_t i = 2; i < half_header.size(); ++i)
        EXPECT_FALSE(half_header[i].closed_within(20ms)) << "half-header client " << i;
    for (std::size_t i = 0; i < spoken.size(); ++i)
        EXPECT_FALSE(spoken[i].closed_within(20ms)) << "client that spoke " << i;
    for (std::size_t i = 0; i < silent.size(); ++i)
        EXPECT_FALSE(silent[i].closed_within(20ms)) << "younger silent client " << i;
}

TEST(VodServiceHeldConnections, AtTheCapAClientWhoseHeaderIsALittleLateKeepsItsPlace) {
    // The only place is taken by a client that sends its header 150 ms after connecting, well
    // within its grace, while another waits at the cap: the first is answered and leaves, and
    // only then is the other let in. Each round its own service; a round whose header could not
    // be sent in time on a busy machine is run again.
    constexpr auto kLate = 150ms;
    const std::string request = "GET /files/none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    bool ran = false;
    for (int round = 0; round < 3 && !ran; ++round) {
        VodServiceProcess service({"--max-connections", "1"});
        std::optional<ClientSocket> late(service.port());
        const auto connected = std::chrono::steady_clock::now();
        ASSERT_TRUE(late->connected());
        ClientSocket waiting(service.port());
        ASSERT_TRUE(waiting.connected());
        ASSERT_TRUE(waiting.send(request));
        std::this_thread::sleep_until(connected + kLate);
        ASSERT_TRUE(late->send(request));
        if (std::chrono::steady_clock::now() - connected > kLate + 50ms)
            continue;
        ran = true;
        EXPECT_EQ(late->read_to_end(5s).rfind("HTTP/1.1 404", 0), 0u)
            << "closed to make room within its grace";
        late.reset();  // gone: the service need not linger over it
        EXPECT_EQ(waiting.read_to_end(5s).rfind("HTTP/1.1 404", 0), 0u)
            << "the waiting client was not let in once the place was free";
    }
    EXPECT_TRUE(ran) << "no round sent its header within " << (kLate + 50ms).count() << " ms";
}

// Where the cap comes from: the option, or half of what the descriptor limit leaves.
struct KeptAliveCase {
    const char* name;
    std::vector<std::string> args;
    rlim_t descriptors;  // the service's soft limit; 0 keeps this process's
    int cap;             // the places it then has
};

class VodServiceKeptAlive : public ::testing::TestWithParam<KeptAliveCase> {};

TEST_P(VodServiceKeptAlive, AtTheCapTheConnectionIdleLongestMakesWayForAClientWithARequest) {
    const KeptAliveCase& c = GetParam();
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (c.descriptors > saved.rlim_max)
        GTEST_SKIP() << "the hard limit on open descriptors is below " << c.descriptors;
    std::optional<VodServiceProcess> started;
    {
        // The service inherits the lowered limit; this process gets its own back at once.
        rlimit lowered = saved;
        if (c.descriptors > 0)
            lowered.rlim_cur = c.descriptors;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        try {
            started.emplace(c.args);
        } catch (...) {
            ::setrlimit(RLIMIT_NOFILE, &saved);
            throw;
        }
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    VodServiceProcess& service = *started;
    // Every place is taken by a client that asked once and keeps its connection; they ask in the
    // reverse order of connecting, so the one idle longest is the one that came last.
    std::vector<ClientSocket> kept;
    for (int i = 0; i < c.cap; ++i) {
        kept.emplace_back(service.port());
        ASSERT_TRUE(kept.back().connected());
    }
    for (int i = c.cap - 1; i >= 0; --i) {
        ASSERT_TRUE(kept[i].send("GET /files/none HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(kept[i].read_some(3s).rfind("HTTP/1.1 404", 0), 0u) << "kept client " << i;
        // The service counts a connection idle once its answer is out, a moment after the
        // client has it: the next one asks later, so the first to ask is idle longest. The rest
        // ask at once, and the newcomer with them: the service then hears of a client waiting
        // and of connections going idle together, and must still make only one place.
        if (i == c.cap - 1)
            std::this_thread::sleep_for(20ms);
    }
    // Without a place made, the newcomer would wait for the 10 s an idle connection is kept.
    ClientSocket newcomer(service.port());
    ASSERT_TRUE(newcomer.send("GET /files/none HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(newcomer.read_some(3s).rfind("HTTP/1.1 404", 0), 0u) << "the newcomer waits";
    EXPECT_TRUE(kept[c.cap - 1].closed_within(1s)) << "the client idle longest";
    for (int i = 0; i < c.cap - 1; ++i)
        EXPECT_FALSE(kept[i].closed_within(20ms)) << "kept client " << i;
    // Those left keep their places and are served on them.
    ASSERT_TRUE(kept[0].send("GET /files/none HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(kept[0].read_some(3s).rfind("HTTP/1.1 404", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Caps, VodServiceKeptAlive,
    ::testing::Values(KeptAliveCase{"MaxConnections", {"--max-connections", "4"}, 0, 4},
                      // 38 descriptors less 16 and 3 for each of 2 threads, halved.
                      KeptAliveCase{"DescriptorLimit", {"--threads", "2"}, 38, 8}),
    [](const ::testing::TestParamInfo<KeptAliveCase>& info) { return info.param.name; });

struct DripCase {
    const char* name;
    std::string opening;  // sent at once
    std::size_t drip;     // then this many bytes every 100 ms
    std::size_t total;    // at most this many dripped bytes
    bool closed;          // the service closes the connection (else it answers 200: complete)
};

TEST(VodServiceHeldConnections, SlowHeadersAndBodiesAreClosedOnTimeSteadyOnesAreServed) {
    VodServiceProcess service;
    const std::string file = random_bytes(24000, 21);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    const std::string path = url.substr(service.base_url().size());
    const auto block_header = [&](std::uint64_t length) {
        const std::string bytes = file.substr(0, length);
        std::string text = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
        for (const std::string& line : block_headers(0, bytes, file.size()))
            text += line + "\r\n";
        return text + "Connection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // The floor is 1 KiB/s over 10 s; a header must be whole within 10 s.
    const std::vector<DripCase> cases = {
        {"header, a byte every 100 ms", "POST /upload HTTP/1.1\r\nX-Drip: ", 1, 200, true},
        {"body at 100 bytes/s", block_header(file.size()), 10, file.size(), true},
        {"body at 2000 bytes/s", block_header(file.size()), 200, file.size(), false},
    };
    std::vector<std::future<std::string>> clients;
    for (const DripCase& c : cases) {
        clients.push_back(std::async(std::launch::async, [&service, &file, &c]() -> std::string {
            ClientSocket socket(service.port());
            if (!socket.connected() || !socket.send(c.opening))
                return "could not send";
            const auto start = std::chrono::steady_clock::now();
            const bool header = c.opening.find("\r\n\r\n") == std::string::npos;
            for (std::size_t sent = 0;
                 sent < c.total && std::chrono::steady_clock::now() - start < 20s; sent += c.drip) {
                const std::size_t n = std::min(c.drip, c.total - sent);
                if (!c.closed)
                    std::this_thread::sleep_for(100ms);
                if (!socket.send(header ? std::string(n, 'x') : file.substr(sent, n)) ||
                    (c.closed && socket.closed_within(100ms))) {
                    const auto after = std::chrono::steady_clock::now() - start;
                    if (!c.closed)
                        return "closed after " + std::to_string(after / 1ms) + " ms";
                    if (after < 9s || after > 13s) {
                        return "closed after " + std::to_string(after / 1ms) + " ms, not ~10 s";
                    }
                    return "";
                }
            }
            if (c.closed)
                return "still open after the whole drip";
            const std::string answer = socket.read_to_end(5s);
            return answer.rfind("HTTP/1.1 200", 0) == 0 ? "" : "answered " + answer;
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(clients[i].wait_for(30s), std::future_status::ready) << cases[i].name;
        EXPECT_EQ(clients[i].get(), "") << cases[i].name;
    }
}

// The answers in `text`, in order: status, Range header and body of each.
struct ParsedAnswer {
    int status = 0;
    std::string range;
    std::string body;
};
std::vector<ParsedAnswer> parse_answers(std::string_view text) {
    std::vector<ParsedAnswer> answers;
    while (text.rfind("HTTP/1.1 ", 0) == 0) {
        const auto end = text.find("\r\n\r\n");
        if (end == std::string_view::npos)
            break;
        ParsedAnswer answer;
        answer.status = std::atoi(std::string(text.substr(9, 3)).c_str());
        std::size_t length = 0;
        std::istringstream lines{std::string(text.substr(0, end))};
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("Range: ", 0) == 0)
                answer.range = line.substr(7);
            if (line.rfind("Content-Length: ", 0) == 0)
                length = std::stoul(line.substr(16));
        }
        answer.body = std::string(text.substr(end + 4, length));
        text.remove_prefix(std::min(text.size(), end + 4 + length));
        answers.push_back(answer);
    }
    return answers;
}

TEST(VodServicePipelining, FiftyRequestsInOneWriteAreAnsweredInOrderAfterAHalfClose) {
    VodServiceProcess service;
    constexpr std::uint64_t kBlocks = 25;
    const std::string file = random_bytes(kBlocks * 10, 22);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    const std::string path = url.substr(service.base_url().size());
    const auto request = [&](const std::vector<std::string>& headers, std::string_view body) {
        std::string text = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
        for (const std::string& line : headers)
            text += line + "\r\n";
        return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               std::string(body);
    };
    // Each block, then a scene query that must already see it.
    std::string requests;
    for (std::uint64_t i = 0; i < kBlocks; ++i) {
        const std::string bytes = file.substr(i * 10, 10);
        requests += request(block_headers(i * 10, bytes, file.size()), bytes);
        requests += request(scene_headers(file.size()), "");
    }
    ClientSocket socket(service.port());
    ASSERT_TRUE(socket.connected());
    ASSERT_TRUE(socket.send(requests));
    socket.finish_sending();

    const std::vector<ParsedAnswer> answers = parse_answers(socket.read_to_end(20s));
    ASSERT_EQ(answers.size(), 2 * kBlocks);
    for (std::uint64_t i = 0; i < kBlocks; ++i) {
        const bool last = i + 1 == kBlocks;
        EXPECT_EQ(answers[2 * i].status, last ? 200 : 206) << "block " << i;
        EXPECT_EQ(answers[2 * i + 1].status, last ? 200 : 308) << "query after block " << i;
        if (!last) {
            EXPECT_EQ(answers[2 * i + 1].range, "0-" + std::to_string(i * 10 + 9));
        }
    }
}

TEST(VodServiceLimits, TwoThousandSessionsInARowUnderADescriptorLimitOf256) {
    // The service inherits the lowered limit; this process gets its own back at once.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::optional<VodServiceProcess> started;
    try {
        started.emplace();
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    VodServiceProcess& service = *started;

    HttpClient client;
    const std::string file = random_bytes(16, 23);
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
        Policy policy;
        policy.filekey = "session-" + std::to_string(i);
        policy.filesize = file.size();
        const HttpAnswer opened = client.post(
            service.upload_url(), upload_request_body(token(kAk, kSk, policy)), json_headers());
        ASSERT_EQ(opened.json_status(), 0) << "session " << i << ": " << opened.body;
        const HttpAnswer block = send_block(client, opened.json_url(), file, 0, file.size());
        ASSERT_EQ(block.status, 200) << "session " << i;
    }
    EXPECT_LT(open_descriptors(service.pid()), 64u) << "sessions keep files open";
    std::size_t records = 0;
    for (const auto& entry : fs::directory_iterator(service.data_dir() / "sessions")) {
        records += entry.path().extension() == ".json";
    }
    EXPECT_EQ(records, 2000u) << "ran out of time after " << records << " sessions";
}

TEST(VodServiceBlock, OverlappingBlocksWriteOnlyWhatIsNotHeld) {
    VodServiceProcess service;
    const std::string first = random_bytes(300, 24);
    // Another client's blocks: other bytes wherever the first block put none, so that each
    // overlap agrees with what is held (a block that disagrees is refused whole, see
    // ABlockOverHeldBytesIsTakenOnlyWhenItMatchesThem).
    std::string other = random_bytes(300, 25);
    other.replace(100, 100, first.substr(100, 100));
    Policy policy;
    policy.filesize = first.size();
    const std::string url = open_upload(service, policy);
    HttpClient client;
    struct Step {
        const std::string& source;
        std::uint64_t from, length;
        const char* held_after;
    };
    const std::vector<Step> steps = {
        {first, 100, 100, "100-199"},
        {other, 50, 100, "50-199"},  // overlaps the start of what is held
        {other, 180, 80, "50-259"},  // overlaps its end
        {other, 120, 11, "50-259"},  // wholly inside
        {other, 0, 300, "0-299"},    // across everything: completes the file
    };
    HttpAnswer answer;
    for (const Step& s : steps) {
        answer = send_block(client, url, s.source, s.from, s.length);
        ASSERT_TRUE(answer.status == 206 || answer.status == 200)
            << s.from << ": " << answer.status;
        if (answer.status == 206) {
            EXPECT_EQ(held_ranges(url, first.size()), s.held_after);
        }
    }
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(client.get(answer.json_url()).body == other);
}

TEST(VodServiceLog, ControlCharactersInARequestCannotForgeALogLine) {
    VodServiceProcess service;
    const std::string forged = "POST /upload 200 99";
    ClientSocket socket(service.port());
    ASSERT_TRUE(socket.connected());
    ASSERT_TRUE(socket.send("GET /files/%0a" + std::string("POST%20/upload%20200%2099%0d%5c") +
                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(socket.read_to_end(10s).rfind("HTTP/1.1 404", 0), 0u);
    ASSERT_EQ(service.stop(), 0);

    std::istringstream log(service.log());
    bool escaped = false;
    for (std::string line; std::getline(log, line);) {
        EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line: " << line;
        escaped = escaped || line == "GET /files/\\x0a" + forged + "\\x0d\\x5c 404 0";
    }
    EXPECT_TRUE(escaped) << service.log();
}

}  // namespace
