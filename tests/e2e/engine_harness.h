// Drives the engine through its facade against a real vod-service process and collects what the
// callbacks report.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "qcp_common/c_handles.h"
#include "quilloncloud/engine.h"
#include "quilloncloud/status_codes.h"
#include "quilloncloud/upload_token.h"
#include "vod_service_process.h"

namespace e2e {

namespace qcp = quilloncloudpublish;
using namespace std::chrono_literals;

// Everything the engine reported for one task.
struct task_report {
    std::mutex lock;
    std::condition_variable changed;
    int state_calls = 0;
    int progress_calls = 0;
    int32_t status = 0;
    std::string url;
    uint64_t first_done = UINT64_MAX;
    uint64_t last_done = 0;
    uint64_t total = 0;
    bool done_exceeded_total = false;

    static void on_progress(int32_t, uint64_t done, uint64_t total, void* user) {
        auto* r = static_cast<task_report*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        ++r->progress_calls;
        if (r->first_done == UINT64_MAX)
            r->first_done = done;
        r->last_done = done;
        r->total = total;
        if (done > total)
            r->done_exceeded_total = true;
        r->changed.notify_all();
    }
    static void on_state(int32_t, int32_t status, const char* text, void* user) {
        auto* r = static_cast<task_report*>(user);
        // Notify under the lock: the waiter may destroy the report as soon as it sees the end.
        std::lock_guard<std::mutex> guard(r->lock);
        ++r->state_calls;
        r->status = status;
        r->url = text ? text : "";
        r->changed.notify_all();
    }
    // Waits for the end; false after the limit.
    bool wait(std::chrono::seconds limit = 120s) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [this] { return state_calls > 0; });
    }
    // Waits for the first progress report; false after the limit.
    bool wait_for_progress(std::chrono::seconds limit = 10s) {
        for (auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
            std::lock_guard<std::mutex> guard(lock);
            if (progress_calls > 0)
                return true;
        }
        return false;
    }
    // Each wait before an automatic retry, in milliseconds, and the statuses that caused them.
    std::vector<int64_t> retry_waits;
    std::vector<int32_t> retry_statuses;
    int32_t last_max_retries = 0;
    static void on_retry(int32_t, int32_t, int32_t max_attempts, int64_t wait_ms, int32_t status,
                         void* user) {
        auto* r = static_cast<task_report*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        r->retry_waits.push_back(wait_ms);
        r->retry_statuses.push_back(status);
        r->last_max_retries = max_attempts;
        r->changed.notify_all();
    }
    size_t retries() {
        std::lock_guard<std::mutex> guard(lock);
        return retry_waits.size();
    }
    // The engine's reason for the last failure or retry, and every reason it gave.
    std::string reason;
    std::vector<std::string> reasons;
    static void on_detail(int32_t, int32_t, const char* text, void* user) {
        auto* r = static_cast<task_report*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        r->reason = text ? text : "";
        r->reasons.push_back(r->reason);
        r->changed.notify_all();
    }
    // Every reason given, one a line, for a failure message.
    std::string all_reasons() {
        std::lock_guard<std::mutex> guard(lock);
        std::string text;
        for (const auto& one : reasons)
            text += "\n  " + one;
        return text;
    }
    int calls() {
        std::lock_guard<std::mutex> guard(lock);
        return state_calls;
    }
    // Each report of a wait for the network: true when it began, false when it ended.
    std::vector<bool> network_waits;
    static void on_network_wait(int32_t, bool waiting, void* user) {
        auto* r = static_cast<task_report*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        r->network_waits.push_back(waiting);
        r->changed.notify_all();
    }
    std::vector<bool> network_wait_reports() {
        std::lock_guard<std::mutex> guard(lock);
        return network_waits;
    }
    size_t reason_count() {
        std::lock_guard<std::mutex> guard(lock);
        return reasons.size();
    }
    // Waits until the predicate, called under the lock, holds; false after the limit.
    template <typename Predicate>
    bool wait_until(Predicate holds, std::chrono::milliseconds limit = 30s) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return holds(*this); });
    }
};

inline size_t append_to_string(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// GET of a URL; the body, or an empty optional-like marker through ok.
inline std::string download(const std::string& url, long* status = nullptr) {
    std::string body;
    quilloncloudpublish::curl_easy_ptr owner(curl_easy_init());
    CURL* curl = owner.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (status)
        *status = code;
    return body;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of pseudo-random bytes (seeded by its size, so reruns are alike).
inline std::filesystem::path make_file(const std::filesystem::path& dir, const std::string& name,
                                       uint64_t size) {
    std::filesystem::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(size * 2654435761u + 17);
    std::vector<uint64_t> chunk(8192);
    uint64_t left = size;
    while (left > 0) {
        for (auto& word : chunk)
            word = random();
        const uint64_t n = std::min<uint64_t>(left, chunk.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    return path;
}

// Sum of body bytes of block requests the service took (log lines "POST /u/... 206|200 BYTES").
inline uint64_t logged_block_bytes(const std::string& log, int* requests = nullptr) {
    static const std::regex line(R"(POST /u/\S+ 20[06] (\d+))");
    uint64_t total = 0;
    int count = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        const uint64_t bytes = std::stoull((*it)[1]);
        if (bytes > 0) {
            total += bytes;
            ++count;
        }
    }
    if (requests)
        *requests = count;
    return total;
}

struct engine_config {
    engine_config(int connections_ = 3, int block_size_ = 2097152, int low_speed_time_ = 60,
                  std::string upload_request_url_ = {}, std::string extra_ini_ = {})
        : connections(connections_),
          block_size(block_size_),
          low_speed_time(low_speed_time_),
          upload_request_url(std::move(upload_request_url_)),
          extra_ini(std::move(extra_ini_)) {}
    int connections;  // 0: the key is left out (extra_ini may give it)
    int block_size;
    int low_speed_time;
    std::string upload_request_url;  // empty: the service's
    std::string extra_ini;           // more "key = value" lines; no retries unless they say so
};

class EngineTest : public ::testing::Test {
  protected:
    // The service logs a request after answering it: wait until the log holds the bytes we
    // expect (or give up after a while and return what is there).
    uint64_t block_bytes_logged(uint64_t expected, size_t since = 0) {
        uint64_t got = 0;
        for (int i = 0; i < 200; ++i) {
            got = logged_block_bytes(service->log().substr(since));
            if (got >= expected)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return got;
    }

    void TearDown() override { stop_engine(); }

    void start_service(std::vector<std::string> args = {}) {
        service = std::make_unique<qcp_test::VodServiceProcess>(std::move(args));
    }

    void start_engine(const engine_config& config) {
        std::ofstream ini(files.path() / "setting.ini");
        ini << "upload_request_url = "
            << (config.upload_request_url.empty() ? service->upload_url()
                                                  : config.upload_request_url)
            << (config.connections > 0
                    ? "\r\nconnections_per_task = " + std::to_string(config.connections)
                    : std::string())
            << "\r\nupload_block_size = " << config.block_size
            << "\r\nlow_speed_time = " << config.low_speed_time << "\r\nconnect_timeout = 5\r\n"
            << config.extra_ini
            // The first occurrence of a key wins: a case's own retry_count comes first.
            << "\r\nretry_count = 0\r\n";
        ini.close();
        qcp::settings::set_ini_path((files.path() / "setting.ini").string());
        qcp::init_engine();
        engine_running = true;
    }

    void stop_engine() {
        if (!engine_running)
            return;
        qcp::uninit_engine();
        qcp::settings::set_ini_path("");
        engine_running = false;
    }

    std::string token_for(const std::filesystem::path& path) {
        std::error_code ec;
        uint64_t size = std::filesystem::file_size(path, ec);
        if (ec)
            size = 0;
        return qcp::build_upload_token(path.string(), size, qcp_test::VodServiceProcess::kAccessKey,
                                       qcp_test::VodServiceProcess::kSecretKey, "", "", true);
    }

    int32_t start_upload(const std::filesystem::path& path, task_report& report) {
        return qcp::create_upload_task(path.c_str(), token_for(path).c_str(),
                                       {.progress = &task_report::on_progress,
                                        .state = &task_report::on_state,
                                        .retry = &task_report::on_retry,
                                        .detail = &task_report::on_detail,
                                        .network_wait = &task_report::on_network_wait,
                                        .user_data = &report});
    }

    // Uploads and waits for the end.
    void upload(const std::filesystem::path& path, task_report& report,
                std::chrono::seconds limit = 120s) {
        start_upload(path, report);
        ASSERT_TRUE(report.wait(limit)) << "the task never ended";
    }

    qcp_test::TempDir files{"e2e-files"};
    std::unique_ptr<qcp_test::VodServiceProcess> service;
    bool engine_running = false;
};

}  // namespace e2e
