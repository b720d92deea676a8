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

bool JobFilterModel::filterAcceptsRow(int source_row, const QModelIndex&) const {
    const UploadJob* job = jobs_.job(source_row);
    if (!job) {
        return !filtering();
    }
    if (view_ != UploadListModel::View::kAll && UploadListModel::ViewOf(*job) != view_) {
        return false;
    }
    return text_.isEmpty() || job->path.contains(text_, Qt::CaseInsensitive);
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
