// The job list's model: the single owner and the single writer of the upload job records, one
// per row; rows without a record are placeholders, so that the alternating row colours fill the
// view. Others read a record through a const view and tell the model what happened to it (a job
// started, progressed, is retrying, ended); the model updates the record and its counters and
// emits one change for the row.
#pragma once

#include "upload_job.h"

#include <QAbstractTableModel>
#include <QString>

#include <array>
#include <memory>
#include <vector>

// A file about to be listed, with what AddJobRow learned about it.
struct NewJobRow {
    QString path;
    uint64_t file_size = 0;
    QIcon icon;
    JobState state = JOB_WAITING;
    int error = 0;
    bool missing = false;  // see UploadJob::missing
    QString url;
    bool held = false;
    std::string identity;  // see UploadJob::identity
    // 0: the model places the job after every other.
    int64_t position = 0;
};

// All calls on the UI thread.
class UploadListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int kMinimumRows = 21;

    // The path column (the file's folder) comes last, so that the four the list always shows keep
    // their numbers whether it shows or not.
    enum Column {
        kNameColumn = 0,
        kSizeColumn,
        kProgressColumn,
        kSpeedColumn,
        kPathColumn,
        kColumnCount
    };
    // Raw values for the delegate, beside the display texts.
    enum Role {
        JobStateRole = Qt::UserRole + 1,
        ProgressRole,
        ErrorRole,
        HasJobRole,
        PathRole,
        MissingRole,
        HeldRole
    };

    // The views of the list by state, each job in one: a held job is held whatever its state,
    // a stopped one waits.
    enum class View { kAll, kWaiting, kUploading, kHeld, kFailed, kSucceeded };
    static constexpr int kViewCount = 6;
    static View ViewOf(const UploadJob& job);

    // Where MoveJobs takes the selected jobs.
    enum class Move { kUp, kDown, kToTop, kToBottom };
    // A job whose position changed, for the store.
    struct MovedJob {
        QString path;
        int64_t position;
    };

    explicit UploadListModel(QObject* parent = nullptr);
    ~UploadListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Back to exactly kMinimumRows placeholders, dropping every job.
    void ResetRows();

    // First placeholder while the list holds kMinimumRows rows or fewer, else a new last row.
    int FindFreeRow();

    // Lists the jobs: placeholders are filled first, the rest is appended in one insertion.
    void AddJobs(std::vector<NewJobRow> jobs);

    // The row's record; null for a placeholder or a row out of range.
    const UploadJob* job(int row) const;

    // Moves the jobs of the rows (placeholders are ignored) by one row or to an end, keeping
    // their order among themselves. Gives the rows they are in now; `moved` receives every job
    // whose position changed.
    std::vector<int> MoveJobs(std::vector<int> rows, Move move, std::vector<MovedJob>* moved);
    // The position the next added job gets.
    int64_t next_position() const { return next_position_; }
    int RowOfTask(int32_t task_id) const;

    // --- what happened to a job; each is one change of the row (none for a placeholder)
    // The state and error as given: a reset, a retry asked for, a stored outcome.
    void SetState(int row, JobState state, int error);
    // An engine task began uploading the job at `now` (monotonic milliseconds).
    void JobStarted(int row, int32_t task_id, int64_t now);
    // The task's newest count at `now`. True when the row changed: at most once per percent,
    // and never twice within one millisecond.
    bool JobProgressed(int row, uint64_t bytes_done, uint64_t total_bytes, int64_t now);
    // Once a second while the job uploads: a stalled upload's rate falls, and the speed cell
    // follows the window between percent changes.
    void JobTicked(int row, int64_t now);
    // The engine waits wait_ms before retry `attempt` of at most `attempts`.
    void JobRetrying(int row, int32_t attempt, int32_t attempts, int64_t wait_ms, int64_t now);
    // The engine waits for the network before it goes on with the upload (waiting), or goes on.
    void JobWaitingForNetwork(int row, bool waiting);
    // The service has confirmed holding `confirmed` bytes of the job's file.
    void JobConfirmed(int row, uint64_t confirmed);
    // Why the upload is about to retry or has failed (the tip of a failed job shows it).
    void JobExplained(int row, const QString& reason);
    // The task has ended by itself: status 0 with the URL the service gave, else the failure.
    void JobFinished(int row, int32_t status, const QString& url);
    // The job failed before it reached the engine, for `reason` (empty when none is known).
    void JobFailed(int row, int32_t status, const QString& reason = {});
    // The upload was stopped (what the service holds stays): the job resumes from it.
    void JobStopped(int row);
    // The job's engine task is gone: no report names the job any more.
    void TaskReleased(int row);
    // The file of a job listed as missing is there again, with this size and icon.
    void FileFound(int row, uint64_t file_size, const QIcon& icon);
    // What the file was when the job's newest upload began.
    void SetIdentity(int row, const std::string& identity);
    // Held by the user (the run passes the job by) or released.
    void SetHeld(int row, bool held);

    // Removes the rows (with or without jobs) and refills placeholders up to kMinimumRows.
    // The rows' jobs are handed back so that the caller can finish with them.
    std::vector<std::unique_ptr<UploadJob>> RemoveRows(std::vector<int> rows);

    // Bytes the service has confirmed taking from the uploads of this model, all jobs together,
    // what it held already when an upload began not counted: the run's speed is a rate of it.
    // Only grows.
    uint64_t bytes_confirmed() const { return bytes_confirmed_; }
    int total_jobs() const { return total_; }
    int succeeded_jobs() const { return succeeded_; }
    int failed_jobs() const { return failed_; }
    // The jobs in the view (kAll: every job).
    int view_jobs(View view) const { return view_counts_[size_t(view)]; }

    // What a missing job's tips say about its file.
    static QString MissingFileText();

    // What the user can do about a failure with this code, chosen by the engine's reason where
    // one code has several causes; empty for codes a user cannot act on.
    static QString FailureAdvice(int error, const QString& reason);

    // The rich tool tip of a cell: the path over the name, code and message over a failure,
    // rate and time left over an upload, and over its speed the rate with the upload limit in
    // force, when there is one.
    QString ToolTipText(int row, int column) const;
    // The progress cell's words: the state, or the percentage of an upload.
    static QString ProgressText(const UploadJob& job);
    // The speed cell's words at `now`: that the job waits for the network, the attempt while a
    // retry is pending, else the rate last taken; empty for a job that does not upload.
    static QString SpeedText(const UploadJob& job, int64_t now);

  signals:
    void countersChanged();

  private:
    struct Row {
        std::unique_ptr<UploadJob> job;
    };

    void Count(const UploadJob& job, int sign);
    UploadJob* writable(int row);
    // One change for the row's cells from `first` to `last`.
    void Changed(int row, int first = 0, int last = kColumnCount - 1);

    std::vector<Row> rows_;
    int64_t next_position_ = 1;
    int total_ = 0;
    int succeeded_ = 0;
    int failed_ = 0;
    uint64_t bytes_confirmed_ = 0;
    std::array<int, kViewCount> view_counts_{};
};
