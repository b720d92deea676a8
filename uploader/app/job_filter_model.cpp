#include "job_filter_model.h"

JobFilterModel::JobFilterModel(UploadListModel& jobs, QObject* parent)
    : QSortFilterProxyModel(parent), jobs_(jobs) {
    setSourceModel(&jobs);
    // A job that changes state leaves or joins a view by state as it changes.
    setDynamicSortFilter(true);
}

void JobFilterModel::SetText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    Refilter();
}

void JobFilterModel::SetView(UploadListModel::View view) {
    if (view == view_) {
        return;
    }
    view_ = view;
    Refilter();
}

void JobFilterModel::Refilter() {
    // One change of the whole layout, not a removal per run of rows left out: with 100,000 jobs
    // a letter leaves out tens of thousands of runs, and the view would take each in turn
    // (seconds instead of milliseconds). The selection of rows still shown is kept.
    invalidate();
}

void JobFilterModel::SortBy(int column, Qt::SortOrder order) {
    sort(column, order);
    Refilter();
}

bool JobFilterModel::filterAcceptsRow(int source_row, const QModelIndex&) const {
    const UploadJob* job = jobs_.job(source_row);
    if (!job) {
        // The list paints its empty stripes itself: as rows they would be read out by a
        // screen reader, selected by 全选 and counted, and fall among the jobs when sorted.
        return false;
    }
    if (view_ != UploadListModel::View::kAll && UploadListModel::ViewOf(*job) != view_) {
        return false;
    }
    return text_.isEmpty() || job->path.contains(text_, Qt::CaseInsensitive);
}

void JobFilterModel::SetPathShown(bool shown) {
    if (shown == path_shown_) {
        return;
    }
    path_shown_ = shown;
    invalidateColumnsFilter();
}

bool JobFilterModel::filterAcceptsColumn(int source_column, const QModelIndex&) const {
    return source_column != UploadListModel::kPathColumn || path_shown_;
}

bool JobFilterModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const UploadJob* a = jobs_.job(left.row());
    const UploadJob* b = jobs_.job(right.row());
    if (!a || !b) {
        return b != nullptr;
    }
    const auto name = [](const UploadJob& job) {
        return QStringView(job.path).mid(job.path.lastIndexOf(u'/') + 1);
    };
    switch (left.column()) {
        case UploadListModel::kSizeColumn:
            return a->file_size < b->file_size;
        case UploadListModel::kProgressColumn: {
            // By state, in the views' order, then by how far an upload is.
            const auto view_a = UploadListModel::ViewOf(*a);
            const auto view_b = UploadListModel::ViewOf(*b);
            return view_a != view_b ? view_a < view_b : a->progress < b->progress;
        }
        case UploadListModel::kSpeedColumn: {
            const auto speed = [](const UploadJob& job) {
                return job.state == JOB_UPLOADING ? job.shown_rate : int64_t(-1);
            };
            return speed(*a) < speed(*b);
        }
        case UploadListModel::kPathColumn:
            return a->path.compare(b->path, Qt::CaseInsensitive) < 0;
        default:
            return name(*a).compare(name(*b), Qt::CaseInsensitive) < 0;
    }
}

std::vector<int> JobFilterModel::SourceRows(const std::vector<int>& shown_rows) const {
    std::vector<int> rows;
    rows.reserve(shown_rows.size());
    for (int shown : shown_rows) {
        const QModelIndex source = mapToSource(index(shown, 0));
        if (source.isValid()) {
            rows.push_back(source.row());
        }
    }
    return rows;
}

int JobFilterModel::ShownRow(int source_row) const {
    const QModelIndex shown = mapFromSource(jobs_.index(source_row, 0));
    return shown.isValid() ? shown.row() : -1;
}

std::vector<int> JobFilterModel::ShownJobRows() const {
    std::vector<int> rows;
    for (int shown = 0; shown < rowCount(); ++shown) {
        const int source = mapToSource(index(shown, 0)).row();
        if (jobs_.job(source)) {
            rows.push_back(source);
        }
    }
    return rows;
}
