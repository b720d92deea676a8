// How an upload task meets a failure: a retry, a wait for the network, or the end.
#include "upload/upload_task.h"

#include <cassert>
#include <random>

#include "net/async_core.h"
#include "quilloncloud/status_codes.h"
#include "upload/task_manager.h"
#include "upload/upload_task_later.h"

namespace quilloncloudpublish {

void upload_task::fail(int32_t status, bool transient, const std::string& reason,
                       std::optional<int64_t> retry_after, bool link_failure) {
    _failure_reason = reason;
    _retry_after_ms = retry_after;
    _retry_for_link = false;
    _network_wait = network_wait::none;
    const int64_t confirmed = confirmed_bytes();
    cancel_transfers();
    if (link_failure && said_network() == network_reachability::unreachable) {
        // Retries are for the service's hiccups; without a network every one would fail alike
        // and the file would end failed by the time the network is back.
        later([status](upload_task& t) { t.wait_for_network(status); });
        return;
    }
    if (transient && _retry_count > 0) {
        // A retry that moved the upload forward earns a fresh count: only failing over and over
        // at the same place ends the task.
        if (confirmed > _confirmed_at_retry)
            _retries_used = 0;
        if (_retries_used < _retry_count) {
            ++_retries_used;
            _confirmed_at_retry = confirmed;
            _retry_for_link = link_failure;
            later([status](upload_task& t) { t.wait_to_retry(status); });
            return;
        }
    }
    later([status](upload_task& t) { t.finish(status); });
}

namespace {
// Spreads clients that failed together.
double retry_jitter() {
    static thread_local std::mt19937_64 random(std::random_device{}());
    return std::uniform_real_distribution<double>(0.8, 1.2)(random);
}
}  // namespace

bool upload_task::still_here(int32_t task_id) const {
    return task_manager::instance().find_task(task_id) == this && started();
}

void upload_task::wait_to_retry(int32_t status) {
    // A service that said how long to wait knows its own load better than any back-off.
    const int64_t wait = _retry_after_ms
                             ? *_retry_after_ms
                             : retry_wait_ms(_retry_delay_ms, _retries_used, retry_jitter());
    _retry_after_ms.reset();
    const int32_t task_id = id();
    _retry_timer = later_after(std::chrono::milliseconds(wait), [](upload_task& t) { t.retry(); });
    // Either callback may stop or remove this task: the retry is told of only while the task
    // still waits for it, and nothing of the task is touched after the last call.
    report_detail(status);
    if (!still_here(task_id))
        return;
    if (_network_wait_told) {
        // The service answered a try made while the network was said to be unreachable: this
        // wait is a retry's, not the network's.
        report_network_back();
        if (!still_here(task_id))
            return;
    }
    if (_callbacks.retry)
        _callbacks.retry(task_id, _retries_used, _retry_count, wait, status, _callbacks.user_data);
}

void upload_task::wait_for_network(int32_t status) {
    // Tries all the same now and then: a report of no network can be wrong (a route the system
    // does not count), and a task must never wait on it for good.
    ++_network_waits;
    const int64_t wait = retry_wait_ms(std::max(_retry_delay_ms, min_network_wait_ms),
                                       _network_waits, retry_jitter());
    _retry_after_ms.reset();
    _network_wait = network_wait::waiting;
    const int32_t task_id = id();
    _retry_timer = later_after(std::chrono::milliseconds(wait), [](upload_task& t) {
        t._network_wait = network_wait::trying;
        t.retry();
    });
    report_detail(status);
    if (!still_here(task_id) || _network_wait_told)
        return;
    _network_wait_told = true;
    if (_callbacks.network_wait)
        _callbacks.network_wait(task_id, true, _callbacks.user_data);
}

void upload_task::network_back() {
    const network_wait was = _network_wait;
    _network_wait = network_wait::none;
    _network_waits = 0;
    if (was == network_wait::waiting) {
        async_core::instance().cancel_timer(_retry_timer);
        retry();
    }
    report_network_back();
}

void upload_task::network_gone() {
    if (_retry_timer == 0 || !_retry_for_link || _network_wait != network_wait::none)
        return;
    // The link failed just before the system noticed the network was gone: that retry would be
    // spent on the same missing network.
    async_core::instance().cancel_timer(_retry_timer);
    _retry_timer = 0;
    _retry_for_link = false;
    --_retries_used;
    wait_for_network(status_network_error);
}

void upload_task::report_network_back() {
    if (!_network_wait_told)
        return;
    _network_wait_told = false;
    if (_callbacks.network_wait)
        _callbacks.network_wait(id(), false, _callbacks.user_data);  // last: may destroy this
}

void upload_task::on_network_said() {
    assert(async_core::in_loop_thread() && "network thread only");
    // Looked up one by one: a report may stop or remove any task, this one or another.
    const bool gone = said_network() == network_reachability::unreachable;
    for (const int32_t task_id : task_manager::instance().task_ids()) {
        auto* t = dynamic_cast<upload_task*>(task_manager::instance().find_task(task_id));
        if (!t || !t->started())
            continue;
        if (gone)
            t->network_gone();
        else
            t->network_back();
    }
}

void upload_task::retry() {
    _retry_timer = 0;
    _failure_reason.clear();
    _checking_whole = false;
    // The service keeps what it confirmed: ask it again, and send only what it lacks.
    if (_upload_url.empty())
        send_upload_request();
    else
        fetch_upload_scene();
}

}  // namespace quilloncloudpublish
