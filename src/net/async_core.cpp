#include "net/async_core.h"

#include "base/lazy_instance.h"
#include "base/log.h"
#include "net/curl_option.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <thread>

namespace quilloncloudpublish {

namespace {
lazy_instance<async_core> g_core;

size_t discard_data(char*, size_t size, size_t count, void*) noexcept {
    return size * count;
}
size_t no_body(char*, size_t, size_t, void*) noexcept {
    return CURL_READFUNC_ABORT;
}

// A cancelled handle's owner may already be gone, yet libcurl still reports progress while it
// takes the handle out of the multi handle: point every callback away from the owner first.
void detach_callbacks(CURL* handle) {
    bool ok = true;
    ok &= try_set_option(handle, CURLOPT_NOPROGRESS, 1L);
    ok &= try_set_option(handle, CURLOPT_XFERINFOFUNCTION, nullptr);
    ok &= try_set_option(handle, CURLOPT_XFERINFODATA, nullptr);
    ok &= try_set_option(handle, CURLOPT_WRITEFUNCTION, &discard_data);
    ok &= try_set_option(handle, CURLOPT_WRITEDATA, nullptr);
    ok &= try_set_option(handle, CURLOPT_HEADERFUNCTION, &discard_data);
    ok &= try_set_option(handle, CURLOPT_HEADERDATA, nullptr);
    ok &= try_set_option(handle, CURLOPT_READFUNCTION, &no_body);
    ok &= try_set_option(handle, CURLOPT_READDATA, nullptr);
    ok &= try_set_option(handle, CURLOPT_SEEKFUNCTION, nullptr);
    ok &= try_set_option(handle, CURLOPT_SEEKDATA, nullptr);
    ok &= try_set_option(handle, CURLOPT_ERRORBUFFER, nullptr);
    ok &= try_set_option(handle, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    ok &= try_set_option(handle, CURLOPT_SSL_CTX_DATA, nullptr);
    ok &= try_set_option(handle, CURLOPT_OPENSOCKETFUNCTION, nullptr);
    ok &= try_set_option(handle, CURLOPT_OPENSOCKETDATA, nullptr);
    if (!ok)
        log_engine_error("network core", "letting a transfer go",
                         "libcurl refused to detach a callback");
}
}  // namespace

async_core& async_core::instance() {
    return g_core.get();
}

void async_core::destroy_instance() {
    g_core.destroy();
}

bool async_core::in_loop_thread() {
    async_core* core = g_core.peek();
    return !core || !core->is_started() || core->on_network_thread();
}

void async_core::detaching_easy_deleter::operator()(CURL* handle) const noexcept {
    detach_callbacks(handle);
    curl_easy_cleanup(handle);
}

async_core::~async_core() {
    stop();
    for (sync_job* job : _sync_jobs)
        job->done.post();
}

bool async_core::on_network_thread() const {
    return _thread && _thread->is_current();
}

result<void> async_core::start() {
    if (is_started())
        return done();
    _start_failure.clear();
    // Without these every transfer would fail later as if the network were down; the front
    // ends say what really went wrong instead.
    if (const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT); init != CURLE_OK) {
        _start_failure = std::string("libcurl could not be initialised: curl_global_init: ") +
                         curl_easy_strerror(init);
        log_engine_error("network core", "starting", _start_failure.c_str());
        return failure{_start_failure};
    }
    _curl_initialised = true;
    _multi.reset(curl_multi_init());
    if (!_multi) {
        _start_failure =
            "libcurl could not be initialised: curl_multi_init could not create a multi handle";
        log_engine_error("network core", "starting", _start_failure.c_str());
        curl_global_cleanup();
        _curl_initialised = false;
        return failure{_start_failure};
    }
    _loader = std::make_unique<block_loader>();
    auto worker = std::make_unique<worker_thread>([this](worker_thread& owner) { run(owner); });
    worker_thread* raw = worker.get();
    _thread = std::move(worker);
    raw->run();
    return done();
}

void async_core::stop() {
    if (!is_started())
        return;
    assert(!on_network_thread() && "stop() on the network thread");
    _thread->stop();
    wake();
    _thread->join();
    _thread.reset();
    // Before the queues are dropped: a block being read still posts its hand-over, which then
    // goes with the rest.
    _loader.reset();

    // Whatever is still in flight or queued is dropped without its completion.
    while (!_transfers.empty())
        end_transfer(_transfers.begin()->first, std::nullopt);
    _deferred.clear();
    _timers.clear();
    std::vector<transfer> adds;
    std::vector<sync_job*> late_jobs;
    std::vector<std::function<void()>> late_posts;
    {
        scoped_lock guard(&_lock);
        adds.swap(_pending_adds);
        _pending_removals.clear();
        late_jobs.swap(_sync_jobs);
        late_posts.swap(_async_jobs);
    }
    // Never in the multi handle: dropping them cleans them up.
    adds.clear();
    // Callers of invoke must not wait for ever: their work runs here, with no loop left.
    for (sync_job* job : late_jobs) {
        run_guarded("work handed over at shutdown", job->fn);
        job->done.post();
    }
    _multi.reset();
    if (_curl_initialised) {
        curl_global_cleanup();
        _curl_initialised = false;
    }
}

void async_core::run_guarded(const char* what, const std::function<void()>& fn) noexcept {
    // Queued work must not take the network thread down with it; what it threw is told, so a
    // failure there is never silent.
    try {
        fn();
    } catch (const std::exception& e) {
        log_engine_error("network core", what, e.what());
    } catch (...) {
        log_engine_error("network core", what, "an exception of an unknown type");
    }
}

void async_core::wake() {
    if (_multi)
        curl_multi_wakeup(_multi.get());
}

void async_core::add_request(curl_easy_ptr handle, completion done) {
    assert(is_started() && "is_started()");
    {
        scoped_lock guard(&_lock);
        _pending_adds.push_back(transfer{{handle.release(), {}}, std::move(done)});
    }
    wake();
}

void async_core::remove_request(CURL* handle) {
    // After stop every handle has been cleaned up already; there is nothing left to cancel.
    if (!is_started())
        return;
    {
        scoped_lock guard(&_lock);
        _pending_removals.push_back(handle);
    }
    wake();
}

void async_core::invoke(std::function<void()> fn) {
    if (!is_started() || on_network_thread()) {
        fn();
        return;
    }
    sync_job job{std::move(fn), {}};
    {
        scoped_lock guard(&_lock);
        _sync_jobs.push_back(&job);
    }
    wake();
    job.done.wait();
}

void async_core::post(std::function<void()> fn) {
    {
        scoped_lock guard(&_lock);
        _async_jobs.push_back(std::move(fn));
    }
    wake();
}

void async_core::defer(std::function<void()> fn) {
    assert(on_network_thread() && "defer() off the network thread");
    _deferred.push_back(std::move(fn));
}

void async_core::run_deferred() {
    // Deferred work may defer more; each round takes what is there now.
    while (!_deferred.empty()) {
        std::vector<std::function<void()>> jobs;
        jobs.swap(_deferred);
        for (auto& fn : jobs)
            run_guarded("deferred work", fn);
        process_removals();
    }
}

async_core::timer_id async_core::post_after(std::chrono::milliseconds delay,
                                            std::function<void()> fn) {
    assert(on_network_thread() && "post_after() off the network thread");
    const timer_id id = ++_last_timer;
    _timers.emplace(id, timer{std::chrono::steady_clock::now() + delay, std::move(fn)});
    return id;
}

void async_core::cancel_timer(timer_id id) {
    assert(on_network_thread() && "cancel_timer() off the network thread");
    _timers.erase(id);
}

void async_core::override_upload_rate(int64_t bytes_per_second) {
    _upload_rate.set_override_rate(bytes_per_second);
    wake();
}

void async_core::configure_upload_rate(int64_t bytes_per_second) {
    _upload_rate.set_configured_rate(bytes_per_second);
    wake();
}

void async_core::pause_for_budget(CURL* handle) {
    assert(on_network_thread() && "pause_for_budget() off the network thread");
    if (std::find(_paused.begin(), _paused.end(), handle) == _paused.end())
        _paused.push_back(handle);
}

void async_core::resume_paused() {
    if (_paused.empty() || _upload_rate.wait(std::chrono::steady_clock::now()).count() > 0)
        return;
    std::vector<CURL*> paused;
    paused.swap(_paused);
    for (CURL* handle : paused) {
        if (_transfers.count(handle))
            curl_easy_pause(handle, CURLPAUSE_CONT);
    }
}

int async_core::wait_ms() {
    int wait = idle_wait_ms;
    const auto now = std::chrono::steady_clock::now();
    if (!_paused.empty())
        wait = static_cast<int>(std::min<int64_t>(_upload_rate.wait(now).count(), wait));
    for (const auto& [id, t] : _timers) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.due - now).count();
        wait = static_cast<int>(std::clamp<int64_t>(left, 0, wait));
    }
    return wait;
}

void async_core::run_due_timers() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::function<void()>> due;
    for (auto it = _timers.begin(); it != _timers.end();) {
        if (it->second.due <= now) {
            due.push_back(std::move(it->second.fn));
            it = _timers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& fn : due)
        run_guarded("a timer", fn);
}

void async_core::run(worker_thread& owner) {
    int running = 0;
    while (!owner.stop_requested()) {
        _passes.fetch_add(1, std::memory_order_relaxed);
        // Returns at once when woken, when a socket is ready or when libcurl's own timer is due.
        if (curl_multi_poll(_multi.get(), nullptr, 0, wait_ms(), nullptr) != CURLM_OK) {
            // A poll that cannot wait would turn the loop into a spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run_jobs();
        run_due_timers();
        resume_paused();
        process_adds();
        process_removals();
        const CURLMcode performed = curl_multi_perform(_multi.get(), &running);
        // Every finished transfer is delivered now, even while others still run: one slow
        // connection must never hold back the completions of the rest.
        collect_finished();
        if (performed != CURLM_OK) {
            // The multi handle cannot drive its transfers any more: end them rather than leave
            // their owners waiting for ever.
            std::vector<CURL*> stuck;
            stuck.reserve(_transfers.size());
            for (const auto& [handle, t] : _transfers)
                stuck.push_back(handle);
            for (CURL* handle : stuck)
                end_transfer(handle, outcome{CURLE_SEND_ERROR, 0});
        }
        run_deferred();
    }
}

void async_core::run_jobs() {
    std::vector<sync_job*> sync_jobs;
    {
        scoped_lock guard(&_lock);
        sync_jobs.swap(_sync_jobs);
    }
    for (sync_job* job : sync_jobs) {
        run_guarded("work handed over", job->fn);
        job->done.post();
    }
    std::vector<std::function<void()>> async_jobs;
    {
        scoped_lock guard(&_lock);
        async_jobs.swap(_async_jobs);
    }
    for (auto& fn : async_jobs)
        run_guarded("posted work", fn);
}

void async_core::process_adds() {
    std::vector<transfer> adds;
    {
        scoped_lock guard(&_lock);
        adds.swap(_pending_adds);
    }
    for (transfer& t : adds) {
        CURL* handle = t.easy.get();
        _transfers.emplace(handle, std::move(t));
        const CURLMcode added = curl_multi_add_handle(_multi.get(), handle);
        if (added != CURLM_OK) {
            // Refused (out of memory, or a handle already in use): it would never complete.
            end_transfer(
                handle,
                outcome{added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT, 0});
        }
    }
}

void async_core::end_transfer(CURL* handle, std::optional<outcome> result) {
    auto node = _transfers.extract(handle);
    if (node.empty())
        return;
    _paused.erase(std::remove(_paused.begin(), _paused.end(), handle), _paused.end());
    // A cancelled transfer's owner may already be gone: nothing may call back into it while
    // libcurl lets the handle go.
    if (!result)
        detach_callbacks(handle);
    curl_multi_remove_handle(_multi.get(), handle);
    if (result && node.mapped().done) {
        const completion& done = node.mapped().done;
        run_guarded("a transfer's completion", [&] { done(result->result, result->http_status); });
    }
    // The completion may have destroyed the handle's owner: the entry goes now, its callbacks
    // pointed away first.
    node = {};
    // A completion may cancel other transfers (a failed block discards its siblings); those
    // must be gone before their own finished messages are read, or a handler would run for
    // an object that no longer exists.
    if (result)
        process_removals();
}

void async_core::process_removals() {
    // A transfer cancelled before it reached the multi handle (a completion started a block and
    // a sibling's failure discarded it in the same pass) is added first, so that it ends by the
    // same path as every other.
    process_adds();
    std::vector<CURL*> removals;
    {
        scoped_lock guard(&_lock);
        removals.swap(_pending_removals);
    }
    for (CURL* handle : removals)
        end_transfer(handle, std::nullopt);
}

void async_core::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(_multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        CURL* handle = msg->easy_handle;
        const CURLcode result = msg->data.result;
        if (!_transfers.contains(handle))
            continue;
        long status = 0;
        if (result == CURLE_OK)
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        end_transfer(handle, outcome{result, static_cast<int>(status)});
    }
}

}  // namespace quilloncloudpublish
