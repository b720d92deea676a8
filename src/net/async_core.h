// The network core: one process-wide object owning the single network thread and the libcurl
// multi handle. Every transfer, every task step and every engine callback runs on that thread;
// other threads hand work over through queues and wake the loop at once.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "net/block_loader.h"
#include "net/upload_rate_limiter.h"
#include "qcp_common/c_handles.h"

namespace quilloncloudpublish {

class async_core {
  public:
    // Called once on the network thread with libcurl's result and the HTTP status (0 unless the
    // result is CURLE_OK).
    using completion = std::function<void(CURLcode result, int http_status)>;

    // The singleton, created on first use. Any thread.
    static async_core& instance();
    // Stops and destroys the singleton. Not on the network thread.
    static void destroy_instance();

    async_core() = default;
    async_core(const async_core&) = delete;
    async_core& operator=(const async_core&) = delete;
    ~async_core();

    // Initialises libcurl, creates the multi handle and starts the network thread (at once done
    // when it already runs). When libcurl cannot be initialised nothing is started, and the
    // failure says why, as start_failure() does from then on. Not on the network thread.
    result<void> start();
    // Stops and joins the network thread; transfers still running are cancelled without their
    // completions. Not on the network thread. Idempotent.
    void stop();
    bool is_started() const { return _thread != nullptr; }
    // Why the last start() failed ("libcurl could not be initialised: ..."); empty when it
    // succeeded or was never called.
    const std::string& start_failure() const { return _start_failure; }
    // True when called on the network thread.
    bool on_network_thread() const;
    // True when called on the network thread of the running core, or when no core runs (the
    // engine's objects are then used by one thread at a time, as tests and fuzz targets do).
    // What the network thread alone may touch asserts it.
    static bool in_loop_thread();

    // Takes a fully configured easy handle and its completion; the core owns both until the
    // completion has run or the transfer was cancelled. Any thread; requires a started core.
    void add_request(curl_easy_ptr handle, completion done);
    // Cancels a transfer given to add_request, by its handle: it ends on the network thread
    // without its completion. A handle already completed, or never added, is left alone; after
    // stop() it does nothing.
    void remove_request(CURL* handle);
    // Runs fn on the network thread and waits for it; inline when called on that thread.
    // fn must not throw.
    void invoke(std::function<void()> fn);
    // Queues fn for the network thread and returns at once. fn must not throw.
    void post(std::function<void()> fn);
    // Runs fn later in this same pass of the loop, once libcurl's processing has returned: code
    // that may destroy transfers (a front end's callback) must never run inside libcurl's own
    // callbacks. Network thread only; fn must not throw.
    void defer(std::function<void()> fn);

    using timer_id = uint64_t;
    // Runs fn on the network thread once delay has passed, unless cancelled first; timers still
    // waiting at stop() are dropped. Network thread only; fn must not throw. Never returns 0.
    timer_id post_after(std::chrono::milliseconds delay, std::function<void()> fn);
    // Cancels a timer that has not run yet; anything else does nothing. Network thread only.
    void cancel_timer(timer_id id);

    // The network loop; only worker_thread::execute calls it.
    void run(worker_thread& owner);

    // The longest the loop waits, in milliseconds, when nothing else is due.
    static constexpr int idle_wait_ms = 1000;

    // Reads blocks ahead of their turn for the transfers of this core. Network thread, while
    // the core runs.
    block_loader& loader() { return *_loader; }

    // The upload budget every block transfer of this core shares. Any thread (see the class).
    upload_rate_limiter& upload_rate() { return _upload_rate; }
    // A live change of the limit (bytes a second, 0: none, -1: the settings' again): paused
    // transfers follow at once. Any thread.
    void override_upload_rate(int64_t bytes_per_second);
    // The limit of the settings changed (bytes a second, 0: none): paused transfers follow at
    // once unless an override wins. Any thread.
    void configure_upload_rate(int64_t bytes_per_second);
    // A transfer that found the budget empty and returned CURL_READFUNC_PAUSE from its read
    // callback: resumed once the budget has enough again. Network thread only.
    void pause_for_budget(CURL* handle);

    // Number of loop passes so far (for tests of the idle rhythm).
    uint64_t passes() const { return _passes.load(); }

  private:
    struct sync_job {
        std::function<void()> fn;
        semaphore done;
    };
    // Points a handle's callbacks away from its owner, then cleans it up: once the core drops a
    // transfer its owner may be gone, yet libcurl can still call back while it lets go.
    struct detaching_easy_deleter {
        void operator()(CURL* handle) const noexcept;
    };
    // One transfer: the easy handle and what runs when it ends, owned together by the core.
    struct transfer {
        std::unique_ptr<CURL, detaching_easy_deleter> easy;
        completion done;
    };

    void wake();
    void run_jobs();
    void process_adds();
    void process_removals();
    void collect_finished();
    void run_deferred();
    void run_due_timers();
    // Lets the transfers paused for the budget go on once it has enough.
    void resume_paused();
    // How long the loop may wait for sockets before the next timer is due.
    int wait_ms();
    struct outcome {
        CURLcode result;
        int http_status;
    };
    // The one place a transfer in _transfers ends: out of the multi handle and the map, then
    // its completion runs with the outcome, or none for a cancelled one; the handle is cleaned
    // up when the entry goes. A handle no longer there is left alone.
    void end_transfer(CURL* handle, std::optional<outcome> result);
    // Runs a piece of queued work; what it throws is logged and dropped, the loop goes on.
    static void run_guarded(const char* what, const std::function<void()>& fn) noexcept;

    std::unique_ptr<worker_thread> _thread;
    std::unique_ptr<block_loader> _loader;
    curl_multi_ptr _multi;
    mutex _lock;
    // Every transfer added to the multi handle, by its handle; network thread only.
    std::unordered_map<CURL*, transfer> _transfers;
    // Handed over by add_request and remove_request; under _lock.
    std::vector<transfer> _pending_adds;
    std::vector<CURL*> _pending_removals;
    std::vector<sync_job*> _sync_jobs;
    std::vector<std::function<void()>> _async_jobs;
    std::vector<std::function<void()>> _deferred;  // network thread only
    struct timer {
        std::chrono::steady_clock::time_point due;
        std::function<void()> fn;
    };
    std::map<timer_id, timer> _timers;  // network thread only; few at a time
    upload_rate_limiter _upload_rate;
    std::vector<CURL*> _paused;  // for the budget; network thread only
    timer_id _last_timer = 0;
    std::atomic<uint64_t> _passes{0};
    bool _curl_initialised = false;
    std::string _start_failure;
};

}  // namespace quilloncloudpublish
