// Riding out the network: while the front end says the network is unreachable, a transfer that
// fails on the link waits for it instead of spending its retries, and goes on from what the
// service holds once the network is back. The service is really stopped and started again on
// its port, as a network that goes and comes back looks to the client.
#include "engine_harness.h"
#include "http_test_peer.h"

using namespace e2e;

namespace {

using qcp::network_reachability;

// One try of the upload request, no more: an uncounted wait shows as a task still alive.
const std::string one_quick_retry = "retry_count = 1\r\nretry_delay = 0.05";

class NetworkWait : public EngineTest {
  protected:
    void TearDown() override {
        qcp::set_network_reachability(network_reachability::unknown);
        EngineTest::TearDown();
    }

    // A service that takes 1 MiB a second, so that it can be stopped halfway through a file.
    void start_slow_service() { start_service({"--rate-limit", "1048576"}); }

    // Starts uploading a file of four blocks of 256 KiB and a bit for each connection, and waits
    // until the service holds a block of it.
    std::filesystem::path start_slow_upload(task_report& report, int32_t* id = nullptr,
                                            int connections = 1) {
        auto path = make_file(files.path(), "clip.mp4",
                              4 * block * static_cast<uint64_t>(connections) + 4321);
        const int32_t task = start_upload(path, report);
        if (id)
            *id = task;
        uint64_t held = 0;
        for (int i = 0; i < 1000 && held < block; ++i) {  // at most 10 s
            std::this_thread::sleep_for(10ms);
            held = logged_block_bytes(service->log());
        }
        EXPECT_GE(held, block) << "the service never took a block";
        return path;
    }

    // Until the task says it waits for the network, or ends; true when it waits.
    static bool waits_for_network(task_report& report, std::chrono::milliseconds limit = 30s) {
        report.wait_until(
            [](task_report& r) {
                return (!r.network_waits.empty() && r.network_waits.back()) || r.state_calls > 0;
            },
            limit);
        std::lock_guard<std::mutex> guard(report.lock);
        return report.state_calls == 0 && !report.network_waits.empty() &&
               report.network_waits.back();
    }

    // The whole way to a task that waits for the network: the slow service, the engine with
    // one quick retry, an upload under way, the network said to be unreachable and the service
    // gone. Call through ASSERT_NO_FATAL_FAILURE.
    void upload_until_waiting(task_report& report, std::filesystem::path& path,
                              int32_t* id = nullptr, int connections = 1) {
        start_slow_service();
        start_engine({connections, static_cast<int>(block), 60, {}, one_quick_retry});
        path = start_slow_upload(report, id, connections);
        qcp::set_network_reachability(network_reachability::unreachable);
        service->stop();
        ASSERT_TRUE(waits_for_network(report)) << "never said it waits" << report.all_reasons();
    }

    static constexpr uint64_t block = 262144;
};

// Over one connection, and over three, all cut together.
class NetworkGone : public NetworkWait, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(NetworkGone, ServiceGoneWhileSaidUnreachableWaitsWithoutRetriesAndResumesWhenSaidBack) {
    task_report report;
    std::filesystem::path path;
    ASSERT_NO_FATAL_FAILURE(upload_until_waiting(report, path, nullptr, GetParam()));
    // More failed tries than the one retry allowed, and the task is still there.
    const size_t failures_at_wait = report.reason_count();
    ASSERT_TRUE(report.wait_until(
        [&](task_report& r) { return r.reasons.size() >= failures_at_wait + 2; }, 15s))
        << "no tries while it waited" << report.all_reasons();
    EXPECT_EQ(report.calls(), 0) << report.all_reasons();

    const size_t log_before = service->log().size();
    service->start_again();
    qcp::set_network_reachability(network_reachability::reachable);
    ASSERT_TRUE(report.wait(60s)) << "never ended" << report.all_reasons();

    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status) << report.all_reasons();
    EXPECT_EQ(report.retries(), 0u) << "a wait for the network spent a retry";
    EXPECT_EQ(report.network_wait_reports(), (std::vector<bool>{true, false}));
    ASSERT_FALSE(report.url.empty());
    EXPECT_EQ(download(report.url), read_file(path));
    // It went on from what the service held rather than from the start.
    const uint64_t resent = logged_block_bytes(service->log().substr(log_before));
    EXPECT_GT(resent, 0u);
    EXPECT_LT(resent, std::filesystem::file_size(path));
}

INSTANTIATE_TEST_SUITE_P(Connections, NetworkGone, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param); });

struct unsaid_case {
    const char* name;
    bool say;
    network_reachability state;
};

std::ostream& operator<<(std::ostream& out, const unsaid_case& c) {
    return out << c.name;
}

class NetworkNotSaidGone : public NetworkWait, public ::testing::WithParamInterface<unsaid_case> {};

// What uploader-cli gets, saying nothing: the retries of setting.ini, then the failure.
TEST_P(NetworkNotSaidGone, ServiceGoneSpendsTheRetriesAndFails) {
    start_slow_service();
    start_engine({1, static_cast<int>(block), 60, {}, one_quick_retry});
    if (GetParam().say)
        qcp::set_network_reachability(GetParam().state);
    task_report report;
    start_slow_upload(report);
    service->stop();
    ASSERT_TRUE(report.wait(30s)) << "never ended" << report.all_reasons();
    EXPECT_EQ(report.status, qcp::status_network_error);
    EXPECT_EQ(report.retries(), 1u);
    EXPECT_TRUE(report.network_wait_reports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Retries, NetworkNotSaidGone,
    ::testing::Values(unsaid_case{"NothingSaid", false, network_reachability::unknown},
                      unsaid_case{"SaidReachable", true, network_reachability::reachable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkWait, AnAnswerWhileSaidUnreachableIsARetryAsEver) {
    std::atomic<int> requests{0};
    http_test_peer peer([&](const peer_request&) {
        ++requests;
        return peer_answer::http(503);
    });
    start_engine({1, 65536, 60, peer.url("/upload"), "retry_count = 2\r\nretry_delay = 0.05"});
    qcp::set_network_reachability(network_reachability::unreachable);
    auto path = make_file(files.path(), "clip.mp4", 5000);
    task_report report;
    start_upload(path, report);
    ASSERT_TRUE(report.wait(30s));
    EXPECT_EQ(report.status, qcp::status_upload_request_failed);
    EXPECT_EQ(report.retries(), 2u);
    EXPECT_EQ(requests.load(), 3);
    EXPECT_TRUE(report.network_wait_reports().empty());
}

TEST_F(NetworkWait, TheTriesMeanwhileFindTheServiceWhenNobodySaysTheNetworkIsBack) {
    task_report report;
    std::filesystem::path path;
    ASSERT_NO_FATAL_FAILURE(upload_until_waiting(report, path));
    service->start_again();
    // The tries come after one second, then two, four: well within the limit.
    ASSERT_TRUE(report.wait(30s)) << "never found the service again" << report.all_reasons();
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status) << report.all_reasons();
    EXPECT_EQ(report.retries(), 0u);
    EXPECT_EQ(report.network_wait_reports(), (std::vector<bool>{true, false}));
    EXPECT_EQ(download(report.url), read_file(path));
}

TEST_F(NetworkWait, StopWhileWaitingSendsNothingMoreAndReportsNothing) {
    task_report report;
    std::filesystem::path path;
    int32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(upload_until_waiting(report, path, &id));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(qcp::stop_task(id));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    const size_t reasons = report.reason_count();
    service->start_again();
    const size_t log_before = service->log().size();
    qcp::set_network_reachability(network_reachability::reachable);
    // Longer than the first try of the wait would have taken.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(service->log().size(), log_before) << "a stopped task sent a request";
    EXPECT_EQ(report.calls(), 0);
    EXPECT_EQ(report.reason_count(), reasons);
    EXPECT_EQ(report.network_wait_reports(), (std::vector<bool>{true}));
    qcp::remove_task(id);
}

TEST_F(NetworkWait, ShutdownNeverWaitsForTheNetwork) {
    task_report report;
    std::filesystem::path path;
    ASSERT_NO_FATAL_FAILURE(upload_until_waiting(report, path));
    const auto started = std::chrono::steady_clock::now();
    stop_engine();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(report.calls(), 0);
}

// The link fails a moment before the system notices the network is gone: the retry then
// waiting is given back, so the retries are whole when the network returns.
TEST_F(NetworkWait, SaidUnreachableDuringARetryWaitGivesThatRetryBack) {
    start_slow_service();
    start_engine({1, static_cast<int>(block), 60, {}, "retry_count = 1\r\nretry_delay = 3"});
    task_report report;
    auto path = start_slow_upload(report);
    service->stop();
    ASSERT_TRUE(report.wait_until([](task_report& r) { return !r.retry_waits.empty(); }))
        << report.all_reasons();
    const auto said = std::chrono::steady_clock::now();
    qcp::set_network_reachability(network_reachability::unreachable);
    ASSERT_TRUE(waits_for_network(report, 2s)) << "still waited for the retry";
    EXPECT_LT(std::chrono::steady_clock::now() - said, 2s);
    // Nothing is known any more: the task tries at once, fails on the link again, and that
    // failure may still be retried, with the one retry given back.
    qcp::set_network_reachability(network_reachability::unknown);
    ASSERT_TRUE(report.wait_until(
        [](task_report& r) { return r.retry_waits.size() >= 2 || r.state_calls > 0; }, 10s));
    ASSERT_EQ(report.retries(), 2u)
        << "the retry was not given back: " << qcp::status_message(report.status)
        << report.all_reasons();
    service->start_again();
    ASSERT_TRUE(report.wait(60s)) << report.all_reasons();
    EXPECT_EQ(report.status, 0) << qcp::status_message(report.status) << report.all_reasons();
    EXPECT_EQ(report.network_wait_reports(), (std::vector<bool>{true, false}));
    EXPECT_EQ(download(report.url), read_file(path));
}
