// The network core and the HTTP client against real servers on loopback: an HTTP server run
// inside the fixture, and raw sockets for peers that misbehave.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/async_core.h"
#include "net/http_client.h"

using namespace quilloncloudpublish;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// The tests' owner of a request: hears its end through a function. Lives as long as the requests
// it hears.
class done_listener final : public http_client::listener {
  public:
    using handler = std::function<void(http_client&, CURLcode, int)>;
    explicit done_listener(handler fn) : _fn(std::move(fn)) {}
    void on_http_done(http_client& client, CURLcode result, int status) override {
        _fn(client, result, status);
    }

  private:
    handler _fn;
};

// A listening socket that accepts connections and never answers: a peer that stops talking.
class silent_peer {
  public:
    silent_peer() {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(_listener, 8);
        socklen_t len = sizeof addr;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
    }
    ~silent_peer() { ::close(_listener); }
    int port() const { return _port; }
    // Someone connected, whether or not a byte followed: the connection waits to be accepted.
    bool was_reached() const {
        pollfd p{_listener, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

  private:
    int _listener;
    int _port;
};

// A port on which nothing listens.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct outcome {
    CURLcode result = CURLE_OK;
    int status = -1;
    std::string body;
    std::string header;
    clock_type::time_point at;
};

class NetworkCore : public ::testing::Test {
  protected:
    void SetUp() override {
        _server.set_tcp_nodelay(true);
        _server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> guard(_seen_lock);
                _seen_body = req.body;
                _seen_header = req.get_header_value("X-Probe");
                _seen_content_type = req.get_header_value("Content-Type");
            }
            res.set_header("X-Answer", "first");
            res.set_header("x-answer", "second");
            res.set_header("Range", "0-99");
            res.status = 201;
            res.set_content("echo:" + req.body, "text/plain");
        });
        _server.Post(R"(/sleep/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.matches[1])));
            res.set_content("slept", "text/plain");
        });
        _port = _server.bind_to_any_port("127.0.0.1");
        _server_thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running())
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(async_core::instance().start());
    }
    void TearDown() override {
        async_core::destroy_instance();
        _server.stop();
        _server_thread.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(_port) + path;
    }

    // Runs a POST on the network thread and waits for its end.
    outcome post(const std::string& target, const http_client::header_map& headers,
                 const std::string& body, long low_speed_time = 60) {
        auto client = std::make_shared<http_client>();
        std::promise<outcome> done;
        done_listener on_done([&done](http_client& c, CURLcode result, int status) {
            done.set_value(outcome{result, status, c.response_body(), c.response_header("X-ANSWER"),
                                   clock_type::now()});
        });
        async_core::instance().invoke([&] {
            client->set_time_limits(5, low_speed_time);
            client->set_listener(&on_done);
            client->perform_post(target, headers, body);
        });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        outcome result = future.get();
        async_core::instance().invoke([&] { client.reset(); });
        return result;
    }

    httplib::Server _server;
    std::thread _server_thread;
    int _port = 0;
    std::mutex _seen_lock;
    std::string _seen_body, _seen_header, _seen_content_type;
};

}  // namespace

TEST_F(NetworkCore, PostCarriesHeadersAndBodyAndCollectsTheAnswer) {
    std::string body(20000, 'x');  // larger than one socket write
    outcome o = post(url("/echo"), {{"X-Probe", "42"}, {"Content-Type", "application/json"}}, body);
    EXPECT_EQ(o.result, CURLE_OK);
    EXPECT_EQ(o.status, 201);
    EXPECT_EQ(o.body, "echo:" + body);
    // Two headers differing in case only: the case-insensitive fallback finds one of them.
    EXPECT_TRUE(o.header == "first" || o.header == "second") << o.header;
    std::lock_guard<std::mutex> guard(_seen_lock);
    EXPECT_EQ(_seen_body, body);
    EXPECT_EQ(_seen_header, "42");
    EXPECT_EQ(_seen_content_type, "application/json");
}

TEST_F(NetworkCore, RefusedConnectionEndsWithLibcurlErrorAndStatusZero) {
    outcome o = post("http://127.0.0.1:" + std::to_string(closed_port()) + "/", {}, "x");
    EXPECT_EQ(o.result, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(o.status, 0);
}

TEST_F(NetworkCore, UrlsOfOtherProtocolsNeverConnect) {
    // The client itself speaks only http and https, whoever hands it a URL: each of these
    // protocols would connect to the peer and send what the URL says.
    for (const char* scheme : {"gopher", "dict", "ftp"}) {
        SCOPED_TRACE(scheme);
        silent_peer peer;
        outcome o =
            post(std::string(scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + "/_DATA", {},
                 "x", 2);
        EXPECT_NE(o.result, CURLE_OK);
        EXPECT_EQ(o.status, 0);
        EXPECT_FALSE(peer.was_reached());
    }
}

TEST_F(NetworkCore, SilentPeerEndsWithAnErrorWithinTheLowSpeedTime) {
    silent_peer peer;
    auto started = clock_type::now();
    outcome o = post("http://127.0.0.1:" + std::to_string(peer.port()) + "/", {}, "x", 2);
    EXPECT_EQ(o.result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(o.status, 0);
    EXPECT_LT(o.at - started, 10s);
}

TEST_F(NetworkCore, SlowAndFastTransfersCompleteEachInTheirOwnTime) {
    auto started = clock_type::now();
    std::promise<clock_type::time_point> fast_done, slow_done;
    auto fast = std::make_shared<http_client>();
    auto slow = std::make_shared<http_client>();
    done_listener on_fast(
        [&](http_client&, CURLcode, int) { fast_done.set_value(clock_type::now()); });
    done_listener on_slow(
        [&](http_client&, CURLcode, int) { slow_done.set_value(clock_type::now()); });
    async_core::instance().invoke([&] {
        fast->set_listener(&on_fast);
        slow->set_listener(&on_slow);
        slow->perform_post(url("/sleep/5000"), {{"Content-Type", "text/plain"}}, "s");
        fast->perform_post(url("/sleep/1000"), {{"Content-Type", "text/plain"}}, "f");
    });
    auto fast_at = fast_done.get_future().get();
    auto slow_at = slow_done.get_future().get();
    // The fast one is not held back until the slow one ends (measured against the slow one, so
    // a loaded machine that delays both does not matter).
    EXPECT_GE(slow_at - fast_at, 3s);
    EXPECT_GE(slow_at - started, 4900ms);
    async_core::instance().invoke([&] {
        fast.reset();
        slow.reset();
    });
}

TEST_F(NetworkCore, OnlyTheNetworkThreadCountsAsTheLoopsWhileTheCoreRuns) {
    // What asserts the network thread lets any thread in while no core runs (tests of single
    // objects, fuzz targets), and only the loop's own thread while one does.
    EXPECT_FALSE(async_core::in_loop_thread());
    bool inside = false;
    async_core::instance().invoke([&] { inside = async_core::in_loop_thread(); });
    EXPECT_TRUE(inside);
    std::atomic<bool> other_thread{true};
    std::thread([&] { other_thread = async_core::in_loop_thread(); }).join();
    EXPECT_FALSE(other_thread.load());
    async_core::instance().stop();
    EXPECT_TRUE(async_core::in_loop_thread());
    async_core::destroy_instance();
    EXPECT_TRUE(async_core::in_loop_thread());
}

TEST_F(NetworkCore, InvokeFromTwoThreadsRunsInArrivalOrderAndWaits) {
    std::vector<int> order;
    std::mutex order_lock;
    std::atomic<bool> first_returned{false};
    // Block the loop so both requests queue up in a known order.
    std::promise<void> release, blocking;
    auto released = release.get_future().share();
    async_core::instance().post([released, &blocking] {
        blocking.set_value();
        released.wait();
    });
    blocking.get_future().wait();  // the loop is busy from here on
    std::thread a([&] {
        async_core::instance().invoke([&] {
            std::lock_guard<std::mutex> guard(order_lock);
            order.push_back(1);
        });
        std::lock_guard<std::mutex> guard(order_lock);
        EXPECT_EQ(order.size() >= 1, true);
        first_returned = true;
    });
    std::this_thread::sleep_for(100ms);
    std::thread b([&] {
        async_core::instance().invoke([&] {
            std::lock_guard<std::mutex> guard(order_lock);
            order.push_back(2);
        });
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(first_returned.load());  // still waiting: its job has not run
    release.set_value();
    a.join();
    b.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(NetworkCore, InvokeOnTheNetworkThreadRunsInline) {
    bool inner_ran = false;
    async_core::instance().invoke([&] {
        async_core::instance().invoke([&] { inner_ran = true; });
        EXPECT_TRUE(inner_ran);  // ran at once, not queued behind us
    });
    EXPECT_TRUE(inner_ran);
}

TEST_F(NetworkCore, PostFromAJobRunsWithoutBlocking) {
    std::promise<void> second;
    async_core::instance().post([&] { async_core::instance().post([&] { second.set_value(); }); });
    EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(NetworkCore, RemovedBeforeTheLoopRanNeverCompletes) {
    std::atomic<int> completions{0};
    std::promise<void> marker;
    async_core& core = async_core::instance();
    // Hold the loop so that add and remove arrive in the same pass.
    std::promise<void> release, blocking;
    auto released = release.get_future().share();
    core.post([released, &blocking] {
        blocking.set_value();
        released.wait();
    });
    blocking.get_future().wait();
    curl_easy_ptr owned(curl_easy_init());
    CURL* handle = owned.get();
    curl_easy_setopt(handle, CURLOPT_URL, url("/echo").c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "x");
    core.add_request(std::move(owned), [&](CURLcode, int) { ++completions; });
    core.remove_request(handle);
    release.set_value();
    // Two more passes: whatever the loop would do with the handle has happened by then.
    core.invoke([] {});
    core.invoke([] {});
    std::this_thread::sleep_for(200ms);
    core.invoke([] {});
    EXPECT_EQ(completions.load(), 0);
    // The handle was cleaned up by the core: LeakSanitizer reports it otherwise.
}

TEST_F(NetworkCore, TransferTheMultiHandleRefusesCompletesWithAnError) {
    async_core& core = async_core::instance();
    // A handle already driven by another multi handle is refused by ours.
    curl_multi_ptr other(curl_multi_init());
    curl_easy_ptr owned(curl_easy_init());
    CURL* handle = owned.get();
    curl_easy_setopt(handle, CURLOPT_URL, url("/echo").c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "x");
    ASSERT_EQ(curl_multi_add_handle(other.get(), handle), CURLM_OK);
    std::promise<std::pair<CURLcode, int>> done;
    core.add_request(std::move(owned), [&](CURLcode result, int status) {
        done.set_value({result, status});
    });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "left waiting for ever";
    const auto [result, status] = future.get();
    EXPECT_NE(result, CURLE_OK);
    EXPECT_EQ(status, 0);
    // The core cleaned the handle up, which took it out of the other multi handle too.
    core.invoke([] {});
}

TEST_F(NetworkCore, StopWithTransfersRunningDropsTheirCompletions) {
    std::atomic<int> completions{0};
    done_listener on_done([&](http_client&, CURLcode, int) { ++completions; });
    auto client = std::make_shared<http_client>();
    async_core::instance().invoke([&] {
        client->set_listener(&on_done);
        client->perform_post(url("/sleep/3000"), {{"Content-Type", "text/plain"}}, "x");
    });
    std::this_thread::sleep_for(200ms);
    auto started = clock_type::now();
    async_core::instance().stop();
    EXPECT_LT(clock_type::now() - started, 2s);
    EXPECT_EQ(completions.load(), 0);
    EXPECT_FALSE(async_core::instance().is_started());
    // The client's handle now belongs to nobody running; forgetting it must not touch the core.
    client.reset();
}

TEST_F(NetworkCore, IdleLoopPassesAboutOncePerSecond) {
    async_core& core = async_core::instance();
    uint64_t before = core.passes();
    std::this_thread::sleep_for(2500ms);
    uint64_t passes = core.passes() - before;
    EXPECT_GE(passes, 2u);
    EXPECT_LE(passes, 4u);
}

TEST_F(NetworkCore, ClientMayBeDestroyedInsideItsOwnDoneHandler) {
    std::promise<int> done;
    done_listener on_done([&done](http_client& c, CURLcode, int status) {
        delete &c;
        done.set_value(status);
    });
    async_core::instance().invoke([&] {
        auto* client = new http_client();
        client->set_listener(&on_done);
        client->perform_post(url("/echo"), {{"Content-Type", "text/plain"}}, "x");
    });
    EXPECT_EQ(done.get_future().get(), 201);
}

TEST_F(NetworkCore, ResetAbandonsTheRequestWithoutAnyHandler) {
    std::atomic<int> completions{0};
    done_listener on_done([&](http_client&, CURLcode, int) { ++completions; });
    auto client = std::make_shared<http_client>();
    async_core::instance().invoke([&] {
        client->set_listener(&on_done);
        client->perform_post(url("/sleep/500"), {{"Content-Type", "text/plain"}}, "x");
        client->reset();
    });
    std::this_thread::sleep_for(1s);
    async_core::instance().invoke([&] { client.reset(); });
    EXPECT_EQ(completions.load(), 0);
}

TEST_F(NetworkCore, RequestStartedAndCancelledInsideACompletionNeverRuns) {
    // A finished block starts the next one, and a sibling's failure discards it before the loop
    // has added it: the discarded request must never reach libcurl.
    std::atomic<int> late{0};
    std::promise<void> done;
    auto first = std::make_shared<http_client>();
    done_listener on_second([&](http_client&, CURLcode, int) { ++late; });
    done_listener on_first([&](http_client&, CURLcode, int) {
        auto* second = new http_client();
        second->set_listener(&on_second);
        second->perform_post(url("/echo"), {{"Content-Type", "text/plain"}}, "x");
        delete second;
        done.set_value();
    });
    async_core::instance().invoke([&] {
        first->set_listener(&on_first);
        first->perform_post(url("/echo"), {{"Content-Type", "text/plain"}}, "x");
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(300ms);
    async_core::instance().invoke([&] { first.reset(); });
    EXPECT_EQ(late.load(), 0);
}
