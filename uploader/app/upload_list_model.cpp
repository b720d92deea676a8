#include "upload_list_model.h"

#include "job_format.h"

#include <QDir>

#include <algorithm>
#include <cmath>

UploadListModel::UploadListModel(QObject* parent) : QAbstractTableModel(parent) {
    rows_.resize(kMinimumRows);
}

UploadListModel::~UploadListModel() = default;

int UploadListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int UploadListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant UploadListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Row& row = rows_[size_t(index.row())];
    const UploadJob* job = row.job.get();
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                // Name and size are made from the job when a cell is painted, for the few rows
                // in view, instead of being kept as two more strings per job.
                case kNameColumn:
                    return job ? job->path.mid(job->path.lastIndexOf(u'/') + 1) : QString();
                case kSizeColumn:
                    return job && !job->missing ? FormatSize(job->file_size) : QString();
                case kSpeedColumn:
                    return job ? SpeedText(*job, MonotonicMilliseconds()) : QString();
                case kPathColumn:
                    return job ? QDir::toNativeSeparators(job->path.left(
                                     std::max<qsizetype>(job->path.lastIndexOf(u'/'), 1)))
                               : QString();
                default:
                    return {};
            }
        case Qt::AccessibleTextRole:
            // What a screen reader says of the cell: the painted progress cell has no display
            // text of its own, and a blank cell of a job would be read as nothing at all.
            if (job && index.column() == kProgressColumn) {
                return ProgressText(*job);
            }
            if (job && index.column() == kSizeColumn && job->missing) {
                return tr("大小未知");
            }
            if (job && index.column() == kSpeedColumn) {
                const QString speed = SpeedText(*job, MonotonicMilliseconds());
                return speed.isEmpty() ? tr("未在上传") : speed;
            }
            return data(index, Qt::DisplayRole);
        case Qt::DecorationRole:
            if (job && index.column() == kNameColumn && !job->icon.isNull()) {
                return job->icon;
            }
            return {};
        case Qt::ToolTipRole: {
            const QString tip = ToolTipText(index.row(), index.column());
            return tip.isEmpty() ? QVariant() : QVariant(tip);
        }
        case HasJobRole:
            return job != nullptr;
        case JobStateRole:
            return job ? QVariant(job->state) : QVariant();
        case ProgressRole:
            return job ? QVariant(job->progress) : QVariant();
        case ErrorRole:
            return job ? QVariant(job->error) : QVariant();
        case PathRole:
            return job ? QVariant(job->path) : QVariant();
        case MissingRole:
            return job && job->missing;
        case HeldRole:
            return job && job->held;
        default:
            return {};
    }
}

QVariant UploadListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) {
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        return int(Qt::AlignCenter);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
        case kNameColumn:
            return tr("文件名");
        case kSizeColumn:
            return tr("大小");
        case kProgressColumn:
            return tr("进度");
        case kSpeedColumn:
            return tr("速度(KB/S)");
        case kPathColumn:
            return tr("路径");
        default:
            return QString();
    }
}

Qt::ItemFlags UploadListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void UploadListModel::ResetRows() {
    beginResetModel();
    rows_.clear();
    rows_.resize(kMinimumRows);
    total_ = succeeded_ = failed_ = 0;
    view_counts_ = {};
    endResetModel();
    emit countersChanged();
}

int UploadListModel::FindFreeRow() {
    if (rows_.size() <= size_t(kMinimumRows)) {
        for (size_t i = 0; i < rows_.size(); ++i) {
            if (!rows_[i].job) {
                return int(i);
            }
        }
    }
    const int row = rowCount();
    beginInsertRows({}, row, row);
    rows_.emplace_back();
    endInsertRows();
    return row;
}

UploadListModel::View UploadListModel::ViewOf(const UploadJob& job) {
    if (job.held) {
        return View::kHeld;
    }
    switch (job.state) {
        case JOB_UPLOADING:
            return View::kUploading;
        case JOB_SUCCEEDED:
            return View::kSucceeded;
        case JOB_FAILED:
            return View::kFailed;
        default:
            return View::kWaiting;
    }
}

void UploadListModel::Count(const UploadJob& job, int sign) {
    total_ += sign;
    view_counts_[size_t(View::kAll)] += sign;
    view_counts_[size_t(ViewOf(job))] += sign;
    if (job.state == JOB_SUCCEEDED) {
        succeeded_ += sign;
    } else if (job.state == JOB_FAILED) {
        failed_ += sign;
    }
}

void UploadListModel::AddJobs(std::vector<NewJobRow> jobs) {
    if (jobs.empty()) {
        return;
    }
    auto make_row = [this](NewJobRow& added) {
        Row row;
        row.job = std::make_unique<UploadJob>();
        row.job->icon = std::move(added.icon);
        row.job->path = std::move(added.path);
        row.job->file_size = added.file_size;
        row.job->state = added.state;
        row.job->error = added.error;
        row.job->missing = added.missing;
        row.job->url = std::move(added.url);
        row.job->held = added.held;
        row.job->identity = std::move(added.identity);
        row.job->position = added.position != 0 ? added.position : next_position_;
        next_position_ = std::max(next_position_, row.job->position + 1);
        Count(*row.job, +1);
        return row;
    };

    size_t next = 0;
    // Placeholders among the first rows take jobs only while the list is not longer than them.
    if (rows_.size() <= size_t(kMinimumRows)) {
        for (size_t i = 0; i < rows_.size() && next < jobs.size(); ++i) {
            if (!rows_[i].job) {
                rows_[i] = make_row(jobs[next++]);
                emit dataChanged(index(int(i), 0), index(int(i), kColumnCount - 1));
            }
        }
    }
    if (next < jobs.size()) {
        const int first = rowCount();
        const int last = first + int(jobs.size() - next) - 1;
        beginInsertRows({}, first, last);
        // Growth by doubling: a list filled in many small additions (a hand-over in steps)
        // must not move every row each time.
        const size_t needed = rows_.size() + (jobs.size() - next);
        if (rows_.capacity() < needed) {
            rows_.reserve(std::max(needed, rows_.capacity() * 2));
        }
        for (; next < jobs.size(); ++next) {
            rows_.push_back(make_row(jobs[next]));
        }
        endInsertRows();
    }
    emit countersChanged();
}

const UploadJob* UploadListModel::job(int row) const {
    if (row < 0 || row >= rowCount()) {
        return nullptr;
    }
    return rows_[size_t(row)].job.get();
}

UploadJob* UploadListModel::writable(int row) {
    if (row < 0 || row >= rowCount()) {
        return nullptr;
    }
    return rows_[size_t(row)].job.get();
}

void UploadListModel::Changed(int row, int first, int last) {
    emit dataChanged(index(row, first), index(row, last));
}

int UploadListModel::RowOfTask(int32_t task_id) const {
    if (task_id == 0) {
        return -1;  // 0 names no task; jobs without a task carry it
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].job && rows_[i].job->task_id == task_id) {
            return int(i);
        }
    }
    return -1;
}

std::vector<int> UploadListModel::MoveJobs(std::vector<int> rows, Move move,
                                           std::vector<MovedJob>* moved) {
    const int jobs = total_;  // job rows come first, placeholders after them
    std::vector<char> selected(size_t(std::max(jobs, 0)), 0);
    for (int row : rows) {
        if (row >= 0 && row < jobs) {
            selected[size_t(row)] = 1;
        }
    }
    auto swap_rows = [this, moved](int a, int b) {
        std::swap(rows_[size_t(a)], rows_[size_t(b)]);
        std::swap(rows_[size_t(a)].job->position, rows_[size_t(b)].job->position);
        moved->push_back({rows_[size_t(a)].job->path, rows_[size_t(a)].job->position});
        moved->push_back({rows_[size_t(b)].job->path, rows_[size_t(b)].job->position});
    };
    int first_changed = jobs;
    int last_changed = -1;
    switch (move) {
        case Move::kUp:
            // A selected row passes the unselected row above it; a block at the top stays.
            for (int r = 1; r < jobs; ++r) {
                if (selected[size_t(r)] && !selected[size_t(r - 1)]) {
                    swap_rows(r - 1, r);
                    std::swap(selected[size_t(r - 1)], selected[size_t(r)]);
                    first_changed = std::min(first_changed, r - 1);
                    last_changed = std::max(last_changed, r);
                }
            }
            break;
        case Move::kDown:
            for (int r = jobs - 2; r >= 0; --r) {
                if (selected[size_t(r)] && !selected[size_t(r + 1)]) {
                    swap_rows(r, r + 1);
                    std::swap(selected[size_t(r)], selected[size_t(r + 1)]);
                    first_changed = std::min(first_changed, r);
                    last_changed = std::max(last_changed, r + 1);
                }
            }
            break;
        case Move::kToTop:
        case Move::kToBottom: {
            const bool to_top = move == Move::kToTop;
            std::vector<Row> chosen;
            std::vector<Row> others;
            int64_t lowest = next_position_;
            for (int r = 0; r < jobs; ++r) {
                lowest = std::min(lowest, rows_[size_t(r)].job->position);
                (selected[size_t(r)] ? chosen : others).push_back(std::move(rows_[size_t(r)]));
            }
            // New positions before the first or after the last keep every other job's own.
            int64_t position = to_top ? lowest - int64_t(chosen.size()) : next_position_;
            for (Row& row : chosen) {
                row.job->position = position++;
                moved->push_back({row.job->path, row.job->position});
            }
            if (!to_top) {
                next_position_ = position;
            }
            std::vector<Row>& front = to_top ? chosen : others;
            std::vector<Row>& back = to_top ? others : chosen;
            const size_t front_size = front.size();
            for (size_t i = 0; i < front.size(); ++i) {
                rows_[i] = std::move(front[i]);
            }
            for (size_t i = 0; i < back.size(); ++i) {
                rows_[front_size + i] = std::move(back[i]);
            }
            for (int r = 0; r < jobs; ++r) {
                selected[size_t(r)] =
                    to_top ? r < int(chosen.size()) : r >= jobs - int(chosen.size());
            }
            if (!chosen.empty()) {
                first_changed = 0;
                last_changed = jobs - 1;
            }
            break;
        }
    }
    if (last_changed >= first_changed) {
        emit dataChanged(index(first_changed, 0), index(last_changed, kColumnCount - 1));
    }
    std::vector<int> now;
    for (int r = 0; r < jobs; ++r) {
        if (selected[size_t(r)]) {
            now.push_back(r);
        }
    }
    return now;
}

void UploadListModel::SetState(int row, JobState state, int error) {
    UploadJob* target = writable(row);
    if (!target) {
        return;
    }
    Count(*target, -1);
    target->state = state;
    target->error = error;
    Count(*target, +1);
    Changed(row, kProgressColumn, kSpeedColumn);
    emit countersChanged();
}

void UploadListModel::JobStarted(int row, int32_t task_id, int64_t now) {
    UploadJob* target = writable(row);
    if (!target) {
        return;
    }
    target->task_id = task_id;
    target->last_bytes = 0;
    target->last_tick = now;
    target->bytes_done = 0;
    target->total_bytes = target->file_size;
    target->reported = false;
    target->confirmed_reported = false;
    target->rate.reset();
    target->shown_rate = -1;
    target->retry_at = 0;
    target->network_wait = false;
    target->failure_reason.clear();
    SetState(row, JOB_UPLOADING, target->error);
}

bool UploadListModel::JobProgressed(int row, uint64_t bytes_done, uint64_t total_bytes,
                                    int64_t now) {
    UploadJob* target = writable(row);
    if (!target) {
        return false;
    }
    if (!target->reported) {
        // The first report of a resumed upload counts what the service already held: the rate
        // starts from it, so that only bytes sent in this run count as speed.
        target->reported = true;
        target->rate.reset();
    }
    // Every report feeds the window, also those that change nothing on screen.
    target->rate.add(now, bytes_done);
    target->bytes_done = bytes_done;
    target->total_bytes = total_bytes;
    const int percent = ProgressPercent(bytes_done, total_bytes);
    if (percent == target->progress || now - target->last_tick <= 0) {
        return false;  // the row changes at most once per percent, and by the ticks
    }
    // The rate over the last few seconds: a rate since the last percent swings by an order of
    // magnitude when parallel connections confirm their blocks in bursts.
    target->shown_rate = std::llround(target->rate.bytes_per_second());
    target->progress = percent;
    target->last_bytes = bytes_done;
    target->last_tick = now;
    Changed(row, kProgressColumn, kSpeedColumn);
    return true;
}

void UploadListModel::JobTicked(int row, int64_t now) {
    UploadJob* target = writable(row);
    if (!target) {
        return;
    }
    if (target->reported) {
        // Before the first report the count is not known yet; a 0 here would make the held
        // bytes of a resumed upload look sent in an instant.
        target->rate.add(now, target->bytes_done);
    }
    target->shown_rate = std::llround(target->rate.bytes_per_second());
    Changed(row, kSpeedColumn, kSpeedColumn);
}

void UploadListModel::JobRetrying(int row, int32_t attempt, int32_t attempts, int64_t wait_ms,
                                  int64_t now) {
    UploadJob* target = writable(row);
    if (!target) {
        return;
    }
    target->retry_attempt = attempt;
    target->retry_attempts = attempts;
    // At least a moment, so that even a retry without a wait shows in the row.
    target->retry_at = now + std::max<int64_t>(wait_ms, 1);
    // The retry resumes from what the service holds: its first report is a new baseline.
    target->reported = false;
    // Nothing moves while it waits: the rate of the bytes before must not stand for it.
    target->rate.reset();
    Changed(row, kSpeedColumn, kSpeedColumn);
}

void UploadListModel::JobWaitingForNetwork(int row, bool waiting) {
    UploadJob* target = writable(row);
    if (!target || target->network_wait == waiting) {
        return;
    }
    target->network_wait = waiting;
    // It goes on from what the service holds: its first report is a new baseline. Nothing
    // moves meanwhile, so the run's speed and time left must not go on from the rate before.
    target->reported = false;
    target->rate.reset();
    Changed(row, kSpeedColumn, kSpeedColumn);
}

void UploadListModel::JobConfirmed(int row, uint64_t confirmed) {
    UploadJob* target = writable(row);
    if (!target || target->state != JOB_UPLOADING) {
        return;
    }
    // A count below the last (the service lost a session) is a new baseline, as the first is.
    if (target->confirmed_reported && confirmed > target->confirmed_bytes) {
        bytes_confirmed_ += confirmed - target->confirmed_bytes;
    }
    target->confirmed_reported = true;
    target->confirmed_bytes = confirmed;
}

void UploadListModel::JobExplained(int row, const QString& reason) {
    if (UploadJob* target = writable(row)) {
        target->failure_reason = reason;
    }
}

void UploadListModel::JobFinished(int row, int32_t status, const QString& url) {
    UploadJob* target = writable(row);
    if (!target) {
        return;
    }
    target->task_id = 0;
    target->retry_at = 0;
    target->network_wait = false;
    if (status == 0) {
        target->failure_reason.clear();  // the reasons of retries that came before the success
        target->url = url;
        SetState(row, JOB_SUCCEEDED, target->error);
    } else {
        SetState(row, JOB_FAILED, status);
    }
}

void UploadListModel::JobFailed(int row, int32_t status, const QString& reason) {
    UploadJob* target = writable(row);
    if (!target) {
        return;
    }
    target->failure_reason = reason;
    SetState(row, JOB_FAILED, status);
}

void UploadListModel::JobStopped(int row) {
    UploadJob* target = writable(row);
    if (!target) {
        return;
    }
    target->progress = 0;
    target->retry_at = 0;
    target->network_wait = false;
    SetState(row, JOB_STOPPED, target->error);
}

void UploadListModel::TaskReleased(int row) {
    if (UploadJob* target = writable(row)) {
        target->task_id = 0;
        target->network_wait = false;
    }
}

void UploadListModel::FileFound(int row, uint64_t file_size, const QIcon& icon) {
    UploadJob* target = writable(row);
    if (!target) {
        return;
    }
    target->missing = false;
    target->file_size = file_size;
    target->icon = icon;
    Changed(row);
}

void UploadListModel::SetIdentity(int row, const std::string& identity) {
    if (UploadJob* target = writable(row)) {
        target->identity = identity;
    }
}

void UploadListModel::SetHeld(int row, bool held) {
    UploadJob* target = writable(row);
    if (!target || target->held == held) {
        return;
    }
    Count(*target, -1);
    target->held = held;
    Count(*target, +1);
    Changed(row);
    emit countersChanged();
}

std::vector<std::unique_ptr<UploadJob>> UploadListModel::RemoveRows(std::vector<int> rows) {
    std::vector<std::unique_ptr<UploadJob>> removed;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [this](int r) { return r < 0 || r >= rowCount(); }),
               rows.end());
    // From the bottom up, one removal per run of neighbouring rows.
    size_t end = rows.size();
    while (end > 0) {
        size_t begin = end - 1;
        while (begin > 0 && rows[begin - 1] == rows[begin] - 1) {
            --begin;
        }
        const int first = rows[begin];
        const int last = rows[end - 1];
        beginRemoveRows({}, first, last);
        for (int r = first; r <= last; ++r) {
            if (rows_[size_t(r)].job) {
                Count(*rows_[size_t(r)].job, -1);
                removed.push_back(std::move(rows_[size_t(r)].job));
            }
        }
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        end = begin;
    }
    if (rows_.size() < size_t(kMinimumRows)) {
        beginInsertRows({}, rowCount(), kMinimumRows - 1);
        rows_.resize(kMinimumRows);
        endInsertRows();
    }
    emit countersChanged();
    return removed;
}
