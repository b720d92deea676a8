/*
 * Keeps upload jobs in table rows and gives Qt views their texts, icons, raw values and tool tips,
 * padding a short table with empty rows. AddJobs fills those rows and then appends, MoveJobs
 * reorders rows together with their positions, and RemoveRows hands the job records back to the
 * caller. Three counters follow these changes through Count and must match the rows whenever
 * countersChanged is emitted. Progress and speed setters store silently, so a caller follows them
 * with one of the Refresh methods to get the cell repainted. Jobs occupy the leading rows, which
 * MoveJobs relies on.
 */
#include "upload_list_model.h"

#include "job_format.h"
#include "quilloncloud/engine.h"
#include "quilloncloud/status_codes.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

// A hold outranks the state, so a held job reads as paused whatever its state is. An unreadable
// file is mentioned only when no earlier case matched; a failed job keeps its failure text even if
// its file is missing too.
QString UploadListModel::ProgressText(const UploadJob& job) {
    // The delegate paints these words; a screen reader hears the same. Their translations
    // belong to the delegate, which drew them first.
    if (job.held) {
        return QCoreApplication::translate("UploadCellDelegate", "已暂停");
    }
    switch (job.state) {
        case JOB_UPLOADING:
            return QStringLiteral("%1%").arg(job.progress);
        case JOB_STOPPED:
            return QCoreApplication::translate("UploadCellDelegate", "已停止");
        case JOB_SUCCEEDED:
            return QCoreApplication::translate("UploadCellDelegate", "上传完成");
        case JOB_FAILED:
            return QCoreApplication::translate("UploadCellDelegate", "上传失败: %1").arg(job.error);
        default:
            return job.missing ? QCoreApplication::translate("UploadCellDelegate", "文件不可读")
                               : QCoreApplication::translate("UploadCellDelegate", "等待上传");
    }
}

QString UploadListModel::MissingFileText() {
    return tr("文件不存在、不可读或不是普通文件，可删除此任务");
}

QString UploadListModel::FailureAdvice(int error, const QString& reason) {
    switch (error) {
        case 132:
            return tr(
                "请在“用户信息设置”中检查 Access Key 和 Secret Key 是否正确，"
                "然后重新上传");
        case 137:
            return tr("请求时间已过期：请校准本机的日期、时间和时区，然后重新上传");
        case quilloncloudpublish::status_network_error:
            return tr(
                "请检查网络连接、代理设置和服务器证书（见上方原因），"
                "然后重新上传");
        case quilloncloudpublish::status_read_local_file_failed:
            return tr("文件在上传过程中被修改：请等文件写完后重新上传");
        case quilloncloudpublish::status_file_changed:
            return tr(
                "文件在开始上传后被修改过，或另一个同名同大小的文件已用同一防重名干扰文本上传，"
                "服务器上已有的是那次上传的内容：请在“用户信息设置”中更换防重名干扰文本"
                "（或清空它）后重新上传");
        // One code covers several causes here, so the advice is picked by searching the reason for
        // English words. Rewording the engine's reasons would drop these cases to the general
        // advice after them.
        case quilloncloudpublish::status_local_file_not_found:
            // The engine names the cause in its reason; these are its words.
            if (reason.contains(QLatin1String("empty"))) {
                return tr("文件为空（0 字节），无法上传：可删除此任务");
            }
            if (reason.contains(QLatin1String("not a regular file"))) {
                return tr(
                    "该路径不是普通文件（如目录或设备）：可删除此任务，"
                    "改为添加其中的文件");
            }
            if (reason.contains(QLatin1String("missing"))) {
                return tr(
                    "文件不存在或无法访问：请检查文件是否被移动、删除或改名，"
                    "所在磁盘是否已连接，然后重新上传");
            }
            return tr("文件不存在、不可读、不是普通文件或为空：请检查文件后重新上传");
        default:
            return {};
    }
}

UploadListModel::UploadListModel(QObject* parent) : QAbstractTableModel(parent) {
    // No begin/end signals are needed here, since no view can be attached to a model still under
    // construction.
    rows_.resize(kMinimumRows);
}

UploadListModel::~UploadListModel() = default;

// A table's cells have no children, so any valid parent must report zero rows; otherwise Qt would
// treat the model as a tree.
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
                    // For "/a/b.txt" the last slash is at 2, so the name starts at 3 and is
                    // "b.txt". Without a slash lastIndexOf gives -1, and the name starts at 0: the
                    // whole path.
                    return job ? job->path.mid(job->path.lastIndexOf(u'/') + 1) : QString();
                case kSizeColumn:
                    return job && !job->missing ? FormatSize(job->file_size) : QString();
                case kSpeedColumn:
                    return row.speed_text;
                // The progress column ends up here on purpose: its cell is painted from the raw
                // roles, and its words are given under the accessible text role.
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
            if (job && index.column() == kSpeedColumn && row.speed_text.isEmpty()) {
                return tr("未在上传");
            }
            // Cells with words of their own are read out as displayed; the cases above only
            // replace texts that would be blank.
            return data(index, Qt::DisplayRole);
        case Qt::DecorationRole:
            if (job && index.column() == kNameColumn && !job->icon.isNull()) {
                return job->icon;
            }
            return {};
        case Qt::ToolTipRole: {
            const QString tip = ToolTipText(index.row(), index.column());
            // An invalid QVariant, unlike an empty string inside one, tells the view that the cell
            // has no tip.
            return tip.isEmpty() ? QVariant() : QVariant(tip);
        }
        case HasJobRole:
            // This role, like the missing and held roles, answers false for a placeholder, while
            // the other job roles give an invalid value there.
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
        default:
            return QString();
    }
}

// Placeholders can be selected like jobs, so a selection passed back to this class may name rows
// without a job; MoveJobs skips them and RemoveRows accepts them.
Qt::ItemFlags UploadListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// Destroys the job records, so pointers obtained from job() are dead afterwards. next_position_ is
// left alone: jobs added later continue above the positions already given out.
void UploadListModel::ResetRows() {
    beginResetModel();
    rows_.clear();
    rows_.resize(kMinimumRows);
    total_ = succeeded_ = failed_ = 0;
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
    // The row count before the insertion is the index of the new row: with 21 occupied rows the
    // new one is row 21. The row is still empty on return.
    const int row = rowCount();
    beginInsertRows({}, row, row);
    rows_.emplace_back();
    endInsertRows();
    return row;
}

// Adds a job to the counters (+1) or takes it out (-1) according to its present state. A state
// change therefore needs -1 before and +1 after it; writing the state through the pointer from
// job() would leave the counters wrong.
void UploadListModel::Count(const UploadJob& job, int sign) {
    total_ += sign;
    if (job.state == JOB_SUCCEEDED) {
        succeeded_ += sign;
    } else if (job.state == JOB_FAILED) {
        failed_ += sign;
    }
}

// Rows follow the order of the vector; a job's position is stored but does not decide where it is
// listed.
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
        // A given position is kept and pushes next_position_ past it. With next_position_ at 1, a
        // job bringing 5 keeps 5 and raises it to 6; a following job with 0 then gets 6.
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
        // With 21 rows and 3 jobs left over, the new rows are 21 to 23. Qt wants this range
        // announced before the vector grows.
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
    // Emitted once for the whole batch, after the rows are in place, so a listener reads final
    // counts.
    emit countersChanged();
}

// Gives null for a placeholder as well as for a row out of range. The record is held by pointer,
// so its address survives reordering and growth of the list; it ends with ResetRows, or passes to
// the caller of RemoveRows.
UploadJob* UploadListModel::job(int row) const {
    if (row < 0 || row >= rowCount()) {
        return nullptr;
    }
    return rows_[size_t(row)].job.get();
}

// Searches row by row. The -1 for an unknown task can go straight into the setters, which ignore a
// row without a job.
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

// `moved` must not be null, as each change is appended through it.
std::vector<int> UploadListModel::MoveJobs(std::vector<int> rows, Move move,
                                           std::vector<MovedJob>* moved) {
    const int jobs = total_;  // job rows come first, placeholders after them
    // Marking rows in a mask drops duplicates, placeholders and numbers out of range, and lets the
    // selection travel along with the rows.
    std::vector<char> selected(size_t(std::max(jobs, 0)), 0);
    for (int row : rows) {
        if (row >= 0 && row < jobs) {
            selected[size_t(row)] = 1;
        }
    }
    // Swapping the positions back after the rows keeps them rising down the list: rows with
    // positions 4 and 5 still read 4 and 5 afterwards, with the jobs exchanged. A job passed by
    // two selected rows is recorded twice, so the entries have to be applied in order, the last
    // one being final.
    auto swap_rows = [this, moved](int a, int b) {
        std::swap(rows_[size_t(a)], rows_[size_t(b)]);
        std::swap(rows_[size_t(a)].job->position, rows_[size_t(b)].job->position);
        moved->push_back({rows_[size_t(a)].job->path, rows_[size_t(a)].job->position});
        moved->push_back({rows_[size_t(b)].job->path, rows_[size_t(b)].job->position});
    };
    // These start as an empty range, so a move that changes nothing emits no signal.
    int first_changed = jobs;
    int last_changed = -1;
    switch (move) {
        // Going downwards matters: with rows 1 and 2 selected, row 1 moves to 0, which leaves row
        // 1 unselected for row 2 to enter. Going upwards, one row would be carried all the way to
        // the top.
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
        // The mirror of kUp, scanned from the bottom so that a selected row moves one step instead
        // of being carried to the end.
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
            // Starts at next_position_, which is above every position in use, and must be lowered
            // from each row before that row's record is moved out.
            int64_t lowest = next_position_;
            for (int r = 0; r < jobs; ++r) {
                lowest = std::min(lowest, rows_[size_t(r)].job->position);
                (selected[size_t(r)] ? chosen : others).push_back(std::move(rows_[size_t(r)]));
            }
            // New positions before the first or after the last keep every other job's own.
            int64_t position = to_top ? lowest - int64_t(chosen.size()) : next_position_;
            // Positions 5 to 8 with two rows chosen: to the top they get 3 and 4; to the bottom,
            // with next_position_ at 9, they get 9 and 10, and next_position_ becomes 11.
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
            // Both halves together refill exactly the job rows, so the placeholders behind them
            // are untouched, and with nothing chosen the list is as before.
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

// Takes the job out of the counters under its old state and back in under the new one: from failed
// to waiting, the failed count drops by one and the total ends unchanged.
void UploadListModel::SetState(int row, int state, int error) {
    UploadJob* target = job(row);
    if (!target) {
        return;
    }
    Count(*target, -1);
    target->state = state;
    target->error = error;
    Count(*target, +1);
    RefreshRow(row);
    emit countersChanged();
}

// No signal is sent, so frequent updates cost nothing until the caller refreshes the row. The same
// goes for SetSpeedText.
void UploadListModel::SetProgress(int row, int progress) {
    if (UploadJob* target = job(row)) {
        target->progress = progress;
    }
}

void UploadListModel::SetSpeedText(int row, const QString& text) {
    if (job(row)) {
        rows_[size_t(row)].speed_text = text;
    }
}

void UploadListModel::ClearSpeedText(int row) {
    SetSpeedText(row, QString());
}

// The progress and speed columns are neighbours in Column, so one range covers both; a column put
// between them would be repainted too.
void UploadListModel::RefreshRow(int row) {
    if (row >= 0 && row < rowCount()) {
        emit dataChanged(index(row, kProgressColumn), index(row, kSpeedColumn));
    }
}

void UploadListModel::RefreshWholeRow(int row) {
    if (row >= 0 && row < rowCount()) {
        emit dataChanged(index(row, 0), index(row, kColumnCount - 1));
    }
}

void UploadListModel::RefreshSpeed(int row) {
    if (row >= 0 && row < rowCount()) {
        emit dataChanged(index(row, kSpeedColumn), index(row, kSpeedColumn));
    }
}

std::vector<std::unique_ptr<UploadJob>> UploadListModel::RemoveRows(std::vector<int> rows) {
    std::vector<std::unique_ptr<UploadJob>> removed;
    // Sorting and dropping duplicates prepare the search for runs: {7, 3, 4, 3} becomes {3, 4, 7}.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [this](int r) { return r < 0 || r >= rowCount(); }),
               rows.end());
    // From the bottom up, one removal per run of neighbouring rows.
    size_t end = rows.size();
    // Removing from the bottom leaves the remaining row numbers valid. For {3, 4, 7}, row 7 goes
    // first, then 3 to 4 in one step, and the jobs are returned in the order 7, 3, 4.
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
                // Counted out while the row still owns the record; after the move there is nothing
                // left to read the state from.
                Count(*rows_[size_t(r)].job, -1);
                removed.push_back(std::move(rows_[size_t(r)].job));
            }
        }
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        end = begin;
    }
    // Removing 2 of 21 rows leaves 19, so rows 19 and 20 are inserted empty at the end, behind the
    // remaining jobs.
    if (rows_.size() < size_t(kMinimumRows)) {
        beginInsertRows({}, rowCount(), kMinimumRows - 1);
        rows_.resize(kMinimumRows);
        endInsertRows();
    }
    emit countersChanged();
    return removed;
}

QString UploadListModel::ToolTipText(int row, int column) const {
    const UploadJob* target = job(row);
    if (!target) {
        return {};
    }
    if (column == kNameColumn) {
        // The tip is rich text, so a path containing "<" or "&" has to be escaped to show as it is
        // written.
        QString tip = tr("<b>文件:</b> %1").arg(target->path.toHtmlEscaped());
        if (target->missing) {
            tip += QStringLiteral("<br>%1").arg(MissingFileText());
        }
        return tip;
    }
    // An upload under way or already failed skips this and gets its own tip below, even when the
    // file is missing.
    if (column == kProgressColumn && target->missing &&
        (target->state == JOB_WAITING || target->state == JOB_STOPPED)) {
        return MissingFileText();
    }
    if (column == kProgressColumn && target->state == JOB_UPLOADING) {
        QString tip = UploadingToolTip(target->rate.bytes_per_second(),
                                       target->rate.seconds_left(target->total_bytes));
        // retry_at is a moment on the monotonic clock, with 0 for no retry planned. A moment
        // already past adds no line.
        const int64_t wait_ms = target->retry_at - MonotonicMilliseconds();
        if (target->retry_at != 0 && wait_ms > 0) {
            // The wait is rounded up to whole seconds: 1 ms shows as 1 and 2001 ms as 3, so the
            // tip never says 0 seconds.
            tip += tr("<br>等待重试 %1/%2，%3 秒后")
                       .arg(target->retry_attempt)
                       .arg(target->retry_attempts)
                       .arg((wait_ms + 999) / 1000);
        }
        return tip;
    }
    if (column == kSpeedColumn && target->state == JOB_UPLOADING) {
        QString tip =
            tr("<b>速度:</b> %1/S")
                .arg(FormatSpeed(std::llround(target->rate.bytes_per_second())).trimmed());
        // Asked at every look: a limit changed in the settings shows at once.
        if (const int64_t limit = quilloncloudpublish::upload_rate_limit(); limit > 0) {
            tip += tr("<br><b>上传限速:</b> %1").arg(FormatRateLimit(limit));
        }
        return tip;
    }
    if (column == kProgressColumn && target->state == JOB_FAILED) {
        const QString message =
            QString::fromUtf8(quilloncloudpublish::status_message(target->error)).toHtmlEscaped();
        QString tip = tr("<b>错误码:</b> %1<br><b>错误信息:</b> %2")
                          .arg(QString::number(target->error), message);
        if (!target->failure_reason.isEmpty()) {
            tip += tr("<br><b>原因:</b> %1").arg(target->failure_reason.toHtmlEscaped());
        }
        // The advice is chosen from the reason as the engine gave it; escaping is applied only to
        // what goes into the tip.
        if (const QString advice = FailureAdvice(target->error, target->failure_reason);
            !advice.isEmpty()) {
            tip += tr("<br><b>处理:</b> %1").arg(advice.toHtmlEscaped());
        }
        return tip;
    }
    return {};
}
