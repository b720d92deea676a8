#include "engine_reports.h"

#include <QMetaObject>

JobReportRelay::JobReportRelay(QObject* receiver, ProgressHandler on_progress,
                               FinishedHandler on_finished, RetryHandler on_retry,
                               DetailHandler on_detail, NetworkWaitHandler on_network_wait,
                               ConfirmedHandler on_confirmed)
    : receiver_(receiver),
      on_progress_(std::move(on_progress)),
      on_finished_(std::move(on_finished)),
      on_retry_(std::move(on_retry)),
      on_detail_(std::move(on_detail)),
      on_network_wait_(std::move(on_network_wait)),
      on_confirmed_(std::move(on_confirmed)) {}

void JobReportRelay::ProgressCallback(int32_t task_id, uint64_t bytes_done, uint64_t total_bytes,
                                      void* user_data) noexcept {
    try {
        static_cast<JobReportRelay*>(user_data)->QueueProgress(task_id, bytes_done, total_bytes);
    } catch (...) {
        // Out of memory: this report is lost; a later one carries newer counts anyway.
    }
}

void JobReportRelay::StateCallback(int32_t task_id, int32_t status_code, const char* result_text,
                                   void* user_data) noexcept {
    try {
        static_cast<JobReportRelay*>(user_data)->QueueFinished(
            task_id, status_code, result_text ? std::string(result_text) : std::string());
    } catch (...) {
        // Nothing sensible is left to do on the network thread.
    }
}

void JobReportRelay::RetryCallback(int32_t task_id, int32_t attempt, int32_t max_attempts,
                                   int64_t wait_ms, int32_t status_code, void* user_data) noexcept {
    auto* relay = static_cast<JobReportRelay*>(user_data);
    if (!relay->on_retry_) {
        return;
    }
    try {
        // Like a finish, never merged: each wait is shown, and after the progress before it.
        QMetaObject::invokeMethod(
            relay->receiver_,
            [relay, task_id, attempt, max_attempts, wait_ms, status_code] {
                relay->on_retry_(task_id, attempt, max_attempts, wait_ms, status_code);
            },
            Qt::QueuedConnection);
    } catch (...) {
        // Out of memory: the row misses this wait; the outcome still comes.
    }
}

void JobReportRelay::DetailCallback(int32_t task_id, int32_t status_code, const char* reason,
                                    void* user_data) noexcept {
    auto* relay = static_cast<JobReportRelay*>(user_data);
    if (!relay->on_detail_) {
        return;
    }
    try {
        // The text lives only during the call: the queued call carries its own copy.
        QMetaObject::invokeMethod(
            relay->receiver_,
            [relay, task_id, status_code, text = std::string(reason ? reason : "")] {
                relay->on_detail_(task_id, status_code, text);
            },
            Qt::QueuedConnection);
    } catch (...) {
        // Out of memory: the failure shows without its reason.
    }
}

void JobReportRelay::NetworkWaitCallback(int32_t task_id, bool waiting, void* user_data) noexcept {
    auto* relay = static_cast<JobReportRelay*>(user_data);
    if (!relay->on_network_wait_) {
        return;
    }
    try {
        // In order with the progress and the outcome, like a retry.
        QMetaObject::invokeMethod(
            relay->receiver_,
            [relay, task_id, waiting] { relay->on_network_wait_(task_id, waiting); },
            Qt::QueuedConnection);
    } catch (...) {
        // Out of memory: the row misses that it waits; the upload goes on all the same.
    }
}

void JobReportRelay::ConfirmedCallback(int32_t task_id, uint64_t bytes_confirmed,
                                       uint64_t /*total_bytes*/, void* user_data) noexcept {
    auto* relay = static_cast<JobReportRelay*>(user_data);
    if (!relay->on_confirmed_) {
        return;
    }
    try {
        // Once per block the service answers: few enough to be queued one by one.
        QMetaObject::invokeMethod(
            relay->receiver_,
            [relay, task_id, bytes_confirmed] { relay->on_confirmed_(task_id, bytes_confirmed); },
            Qt::QueuedConnection);
    } catch (...) {
        // Out of memory: the run's speed misses these bytes until the next block.
    }
}

void JobReportRelay::QueueProgress(int32_t task_id, uint64_t done, uint64_t total) {
    reports_.fetch_add(1, std::memory_order_relaxed);
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        bool merged = false;
        for (PendingProgress& pending : pending_) {
            if (pending.task_id == task_id) {
                pending.done = done;
                pending.total = total;
                merged = true;
                break;
            }
        }
        if (!merged) {
            pending_.push_back({task_id, done, total});
        }
        if (!delivery_queued_) {
            delivery_queued_ = true;
            post = true;
        }
    }
    if (post) {
        QMetaObject::invokeMethod(
            receiver_, [this] { DeliverProgress(); }, Qt::QueuedConnection);
    }
}

void JobReportRelay::DeliverProgress() {
    std::vector<PendingProgress> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        delivery_queued_ = false;
    }
    batches_.fetch_add(1, std::memory_order_relaxed);
    for (const PendingProgress& pending : batch) {
        on_progress_(pending.task_id, pending.done, pending.total);
    }
}

void JobReportRelay::QueueFinished(int32_t task_id, int32_t status, std::string result) {
    // A finish is never merged or dropped. It is queued after any delivery of the same task's
    // progress, so the row sees its last counts before its outcome.
    QMetaObject::invokeMethod(
        receiver_,
        [this, task_id, status, result = std::move(result)] {
            on_finished_(task_id, status, result);
        },
        Qt::QueuedConnection);
}
