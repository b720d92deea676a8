// The network core: one process-wide object owning the single network thread and the libcurl
// multi handle. Every transfer, every task step and every engine callback runs on that thread;
// other threads hand work over through queues and wake the loop at once.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "block_loader.h"
#include "curl_handles.h"
#include "thread.h"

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

    // Initialises libcurl, creates the multi handle and starts the network thread. Idempotent.
    void start();
    // Stops and joins the network thread; transfers still running are cancelled without their
    // completions. Not on the network thread. Idempotent.
    void stop();
    bool is_started() const { return _thread != nullptr; }
    // True when called on the network thread.
    bool on_network_thread() const;

    // Takes ownership of a fully configured easy handle (CURLOPT_PRIVATE belongs to the core).
    // Any thread; requires a started core.
    void add_request(CURL* handle, completion done);
    // Cancels a handle given to add_request: it is removed and cleaned up on the network thread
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

    // Limits the number of seconds the loop waits when idle (tests shorten nothing; kept at 1 s).
    static constexpr int idle_wait_ms = 1000;

    // Reads blocks ahead of their turn for the transfers of this core. Network thread, while
    // the core runs.
    block_loader& loader() { return *_loader; }

    // Number of loop passes so far (for tests of the idle rhythm).
    uint64_t passes() const { return _passes.load(); }

  private:
    struct sync_job {
        std::function<void()> fn;
        semaphore done;
    };
    struct completion_holder {
        completion fn;
    };

    void wake();
    void run_jobs();
    void process_adds();
    void process_removals();
    void collect_finished();
    void run_deferred();
    void run_due_timers();
    // How long the loop may wait for sockets before the next timer is due.
    int wait_ms() const;
    // Calls the completion of a handle no longer in the multi handle, then cleans it up.
    void complete(CURL* handle, CURLcode result, int http_status);
    void cleanup_active(CURL* handle);

    std::unique_ptr<worker_thread> _thread;
    std::unique_ptr<block_loader> _loader;
    curl_multi_ptr _multi;
    mutex _lock;
    std::set<CURL*> _active;  // network thread only
    std::vector<CURL*> _pending_adds;
    std::vector<CURL*> _pending_removals;
    std::vector<sync_job*> _sync_jobs;
    std::vector<std::function<void()>> _async_jobs;
    std::vector<std::function<void()>> _deferred;  // network thread only
    struct timer {
        std::chrono::steady_clock::time_point due;
        std::function<void()> fn;
    };
    std::map<timer_id, timer> _timers;  // network thread only; few at a time
    timer_id _last_timer = 0;
    std::atomic<uint64_t> _passes{0};
    bool _curl_initialised = false;
};

}  // namespace quilloncloudpublish
