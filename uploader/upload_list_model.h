// The job list's model: the single owner of the upload job records, one per row; rows without a
// record are placeholders, so that the alternating row colours fill the view.
#pragma once

#include "upload_job.h"

#include <QAbstractTableModel>
#include <QString>

#include <memory>
#include <vector>

// A file about to be listed, with what AddJobRow learned about it.
struct NewJobRow {
    QString path;
    uint64_t file_size = 0;
    QIcon icon;
    int state = JOB_WAITING;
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

    enum Column { kNameColumn = 0, kSizeColumn, kProgressColumn, kSpeedColumn, kColumnCount };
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

    UploadJob* job(int row) const;

    // Moves the jobs of the rows (placeholders are ignored) by one row or to an end, keeping
    // their order among themselves. Gives the rows they are in now; `moved` receives every job
    // whose position changed.
    std::vector<int> MoveJobs(std::vector<int> rows, Move move, std::vector<MovedJob>* moved);
    // The position the next added job gets.
    int64_t next_position() const { return next_position_; }
    int RowOfTask(int32_t task_id) const;

    void SetState(int row, int state, int error);
    void SetProgress(int row, int progress);
    void SetSpeedText(int row, const QString& text);
    void ClearSpeedText(int row);
    // Tells the view that the row's progress or outcome must be painted anew.
    void RefreshRow(int row);
    // The same for every cell of the row (its file was found again: size and icon).
    void RefreshWholeRow(int row);
    // The same for the speed cell alone.
    void RefreshSpeed(int row);

    // Removes the rows (with or without jobs) and refills placeholders up to kMinimumRows.
    // The rows' jobs are handed back so that the caller can finish with them.
    std::vector<std::unique_ptr<UploadJob>> RemoveRows(std::vector<int> rows);

    int total_jobs() const { return total_; }
    int succeeded_jobs() const { return succeeded_; }
    int failed_jobs() const { return failed_; }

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

  signals:
    void countersChanged();

  private:
    struct Row {
        std::unique_ptr<UploadJob> job;
        QString speed_text;
    };

    void Count(const UploadJob& job, int sign);

    std::vector<Row> rows_;
    int64_t next_position_ = 1;
    int total_ = 0;
    int succeeded_ = 0;
    int failed_ = 0;
};
