// Carries the engine's reports from its network thread to the UI thread. The callbacks only copy
// their arguments and post; they never touch a widget or a job, and never wait for the UI thread
// (which may itself be blocked in create_upload_task or stop_task).
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class JobReportRelay {
  public:
    using ProgressHandler = std::function<void(int32_t task_id, uint64_t done, uint64_t total)>;
    using FinishedHandler =
        std::function<void(int32_t task_id, int32_t status, const std::string& result)>;
    // A task waits wait_ms before retry number `attempt` of at most max_attempts.
    using RetryHandler = std::function<void(int32_t task_id, int32_t attempt, int32_t max_attempts,
                                            int64_t wait_ms, int32_t status)>;
    // Why a task is about to retry or has failed; arrives before that retry or outcome.
    using DetailHandler =
        std::function<void(int32_t task_id, int32_t status, const std::string& reason)>;
    // A task waits for the network (waiting), or goes on after such a wait.
    using NetworkWaitHandler = std::function<void(int32_t task_id, bool waiting)>;
    // The bytes of the task's file the service has confirmed holding.
    using ConfirmedHandler = std::function<void(int32_t task_id, uint64_t confirmed)>;

    // The handlers run on the thread of `receiver`, as queued calls, in the order the engine
    // reported; when the receiver is destroyed, calls still queued are dropped with it. Empty
    // retry, detail and network wait handlers drop those reports.
    JobReportRelay(QObject* receiver, ProgressHandler on_progress, FinishedHandler on_finished,
                   RetryHandler on_retry = {}, DetailHandler on_detail = {},
                   NetworkWaitHandler on_network_wait = {}, ConfirmedHandler on_confirmed = {});

    // Engine callbacks; user_data is the relay. Any thread, never blocking for long.
    static void ProgressCallback(int32_t task_id, uint64_t bytes_done, uint64_t total_bytes,
                                 void* user_data) noexcept;
    static void StateCallback(int32_t task_id, int32_t status_code, const char* result_text,
                              void* user_data) noexcept;
    static void RetryCallback(int32_t task_id, int32_t attempt, int32_t max_attempts,
                              int64_t wait_ms, int32_t status_code, void* user_data) noexcept;
    static void DetailCallback(int32_t task_id, int32_t status_code, const char* reason,
                               void* user_data) noexcept;
    static void NetworkWaitCallback(int32_t task_id, bool waiting, void* user_data) noexcept;
    static void ConfirmedCallback(int32_t task_id, uint64_t bytes_confirmed, uint64_t total_bytes,
                                  void* user_data) noexcept;

    // How many progress reports arrived and how many merged batches reached the UI thread.
    uint64_t progress_reports() const { return reports_.load(); }
    uint64_t progress_batches() const { return batches_.load(); }

  private:
    struct PendingProgress {
        int32_t task_id;
        uint64_t done;
        uint64_t total;
    };

    void QueueProgress(int32_t task_id, uint64_t done, uint64_t total);
    void QueueFinished(int32_t task_id, int32_t status, std::string result);
    void DeliverProgress();

    QObject* receiver_;
    ProgressHandler on_progress_;
    FinishedHandler on_finished_;
    RetryHandler on_retry_;
    DetailHandler on_detail_;
    NetworkWaitHandler on_network_wait_;
    ConfirmedHandler on_confirmed_;

    // Newest counts per task not yet delivered; at most one delivery is queued at a time, so a
    // fast upload costs the UI thread one call per pass of its event loop, not one per report.
    std::mutex mutex_;
    std::vector<PendingProgress> pending_;
    bool delivery_queued_ = false;

    std::atomic<uint64_t> reports_{0};
    std::atomic<uint64_t> batches_{0};
};
