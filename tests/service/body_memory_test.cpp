// vod-service's memory under a burst of block bodies that stall half-way: the bodies in progress
// share one budget (--body-memory), a body beyond it is refused at once with 503 and Retry-After,
// and once the connections are gone the service's resident memory (read from /proc of the real
// process) returns to where it was, the second burst as well as the first.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_socket.h"
#include "upload_steps.h"

namespace {

using namespace service_test;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// VmRSS of a process in bytes; 0 when it cannot be read.
std::size_t resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

struct Burst {
    std::size_t refused = 0;        // answered 503 with Retry-After
    std::size_t other_answers = 0;  // answered anything else
    std::size_t resident_while_held = 0;
};

// `connections` block requests of `block` bytes each to one upload session, every one sending
// half its body and then holding on; counts the answers until `refusals_expected` 503s came (or
// 15 s passed), notes the resident memory, and closes them all.
Burst stalled_burst(VodServiceProcess& service, const std::string& url, std::size_t connections,
                    std::size_t block, std::size_t refusals_expected) {
    const std::string bytes = random_bytes(block, 7);
    const std::uint64_t total = static_cast<std::uint64_t>(block) * connections;
    const std::string path = url.substr(url.find('/', url.find("://") + 3));
    std::vector<ClientSocket> held;
    held.reserve(connections);
    for (std::size_t i = 0; i < connections; ++i) {
        held.emplace_back(service.port());
        EXPECT_TRUE(held.back().connected()) << "connection " << i;
        const std::uint64_t first = static_cast<std::uint64_t>(i) * block;
        std::string header = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const std::string& line : block_headers(first, bytes, total))
            header += line + "\r\n";
        header += "Content-Length: " + std::to_string(block) + "\r\n\r\n";
        // A refused body may be cut off by the service: its answer is what counts.
        if (held.back().send(header))
            held.back().send(std::string_view(bytes).substr(0, block / 2));
    }
    Burst burst;
    std::vector<bool> answered(connections, false);
    for (int round = 0; round < 150 && burst.refused < refusals_expected; ++round) {
        for (std::size_t i = 0; i < connections; ++i) {
            if (answered[i])
                continue;
            const std::string answer = held[i].read_some(0ms);
            if (answer.empty())
                continue;
            answered[i] = true;
            const bool busy = answer.rfind("HTTP/1.1 503 ", 0) == 0 &&
                              answer.find("\r\nRetry-After: 1\r\n") != std::string::npos;
            ++(busy ? burst.refused : burst.other_answers);
        }
        std::this_thread::sleep_for(100ms);
    }
    burst.resident_while_held = resident_bytes(service.pid());
    return burst;
}

TEST(VodServiceBodyMemory, BodiesBeyondTheBudgetAreRefusedAndTheirMemoryGoesBackAfterABurst) {
    constexpr std::size_t kBudget = 96 * kMiB;
    constexpr std::size_t kBlock = kMiB;
    constexpr std::size_t kConnections = 300;
    // Every block is one whole MiB of the budget, at most a few held by the service's pool
    // beforehand.
    constexpr std::size_t kFit = kBudget / kBlock;
    constexpr std::size_t kRefusedAtLeast = kConnections - kFit;
    // What may stay resident after the burst: a few pooled buffers and the connections' leftovers
    // in the heap (a sanitizer's runtime keeps freed blocks in quarantine for a while).
    constexpr std::size_t kLeftOver = 32 * kMiB;

    VodServiceProcess service({"--body-memory", std::to_string(kBudget)});
    Policy policy;
    policy.filekey = "burst";
    policy.filesize = static_cast<std::uint64_t>(kBlock) * kConnections;
    const std::string url = open_upload(service, policy);
    ASSERT_FALSE(url.empty());

    // Twice: the heap grows differently once large blocks have been freed in it.
    for (int burst_number = 1; burst_number <= 2; ++burst_number) {
        SCOPED_TRACE("burst " + std::to_string(burst_number));
        const std::size_t before = resident_bytes(service.pid());
        ASSERT_GT(before, 0u);
        const Burst burst = stalled_burst(service, url, kConnections, kBlock, kRefusedAtLeast);
        EXPECT_EQ(burst.other_answers, 0u) << "a stalled body was answered";
        EXPECT_GE(burst.refused, kRefusedAtLeast) << "bodies were taken beyond the budget";
        EXPECT_LE(burst.refused, kRefusedAtLeast + 8) << "bodies within the budget were refused";
        // The bodies held fill at most the budget. (Under ThreadSanitizer the service's shadow of
        // what it touches comes on top, several times the bodies themselves.)
        if (!kThreadSanitizer) {
            EXPECT_LE(burst.resident_while_held, before + kBudget + kLeftOver);
        }

        std::size_t after = resident_bytes(service.pid());
        for (int i = 0; i < 150 && after > before + kLeftOver; ++i) {
            std::this_thread::sleep_for(100ms);
            after = resident_bytes(service.pid());
        }
        EXPECT_LE(after, before + kLeftOver)
            << "before " << before / kMiB << " MiB, while held " << burst.resident_while_held / kMiB
            << " MiB, after " << after / kMiB << " MiB";
    }

    // The budget is whole again: a block is taken once the stalled bodies are gone.
    const std::string bytes = random_bytes(kBlock, 7);
    HttpClient client;
    HttpAnswer answer;
    for (int i = 0; i < 100; ++i) {
        answer = client.post(url, bytes, block_headers(0, bytes, policy.filesize));
        if (answer.status != 503)
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answer.status, 206) << answer.body;
}

TEST(VodServiceBodyMemory, ABodyThatWouldPassTheBudgetIsRefusedEvenWhenTheBudgetIsNotYetFull) {
    // Four 1 MiB bodies at once, each half sent: as many as fit wholly are taken, the rest
    // refused at once. Once the refusals are in, the taken ones are sent whole and answered, so
    // every body ends with an answer and none is judged by a silence.
    struct BudgetCase {
        const char* what;
        std::size_t budget;
        std::size_t fit;
    };
    const BudgetCase cases[] = {
        {"two and a half bodies", 5 * kMiB / 2, 2},
        {"two bodies exactly", 2 * kMiB, 2},
        {"a byte short of two bodies", 2 * kMiB - 1, 1},
    };
    constexpr std::size_t kBodies = 4;
    const std::string bytes = random_bytes(kMiB, 8);
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.what);
        VodServiceProcess service(
            {"--max-body", std::to_string(kMiB), "--body-memory", std::to_string(c.budget)});
        Policy policy;
        policy.filesize = kBodies * kMiB;
        const std::string url = open_upload(service, policy);
        ASSERT_FALSE(url.empty());
        const std::string path = url.substr(service.base_url().size());
        std::vector<ClientSocket> bodies;
        for (std::size_t i = 0; i < kBodies; ++i) {
            bodies.emplace_back(service.port());
            std::string header = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            for (const std::string& line : block_headers(i * kMiB, bytes, policy.filesize))
                header += line + "\r\n";
            header += "Content-Length: " + std::to_string(kMiB) + "\r\n\r\n";
            ASSERT_TRUE(bodies.back().send(header));
            bodies.back().send(std::string_view(bytes).substr(0, kMiB / 2));
        }
        std::vector<std::string> answers(kBodies);
        std::size_t refused = 0;
        for (int round = 0; round < 100 && refused < kBodies - c.fit; ++round) {
            for (std::size_t i = 0; i < kBodies; ++i) {
                if (answers[i].empty()) {
                    answers[i] = bodies[i].read_some(0ms);
                    refused += !answers[i].empty();
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        std::size_t taken = 0;
        for (std::size_t i = 0; i < kBodies; ++i) {
            if (!answers[i].empty()) {
                EXPECT_EQ(answers[i].rfind("HTTP/1.1 503 ", 0), 0u) << "body " << i;
                continue;
            }
            ASSERT_TRUE(bodies[i].send(std::string_view(bytes).substr(kMiB / 2))) << "body " << i;
            const std::string answer = bodies[i].read_some(10s);
            EXPECT_EQ(answer.rfind("HTTP/1.1 206 ", 0), 0u) << "body " << i << ": " << answer;
            ++taken;
        }
        EXPECT_EQ(taken, c.fit) << "bodies taken of a budget of " << c.budget << " bytes";
    }
}

}  // namespace
