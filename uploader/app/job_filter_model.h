// The rows of the job list that are shown: those whose path holds the filter text, in the chosen
// view by state. The list view shows this model; the commands act on the rows of the list model
// behind it (mapToSource). Placeholder rows are never shown: the view paints the stripes of a
// short list itself. UI thread only; no widget.
#pragma once

#include "upload_list_model.h"

#include <QSortFilterProxyModel>
#include <QString>

#include <vector>

class JobFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
  public:
    explicit JobFilterModel(UploadListModel& jobs, QObject* parent = nullptr);

    // Shows the jobs whose path (folder and name) holds `text`, whatever the case; empty shows
    // every job.
    void SetText(const QString& text);
    const QString& text() const { return text_; }
    void SetView(UploadListModel::View view);
    UploadListModel::View view() const { return view_; }
    // The path column is among the shown columns only while it is shown, so that a screen reader
    // never meets a column the eye does not see.
    void SetPathShown(bool shown);
    bool path_shown() const { return path_shown_; }

    // Whether any job is left out.
    bool filtering() const { return !text_.isEmpty() || view_ != UploadListModel::View::kAll; }

    // Orders the shown rows by the column, or (-1) in the queue's order, which the run and the
    // moves always follow. Ties keep the queue's order.
    void SortBy(int column, Qt::SortOrder order);
    // The column the rows are ordered by, -1 for the queue's order.
    int sorted_by() const { return sortColumn(); }

    // Rows of the list model for shown rows, and back (-1 for a row not shown).
    std::vector<int> SourceRows(const std::vector<int>& shown_rows) const;
    int ShownRow(int source_row) const;
    // The list model's rows of every shown job, in the order shown.
    std::vector<int> ShownJobRows() const;

  protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
    bool filterAcceptsColumn(int source_column, const QModelIndex& source_parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

  private:
    void Refilter();

    UploadListModel& jobs_;
    QString text_;
    UploadListModel::View view_ = UploadListModel::View::kAll;
    bool path_shown_ = false;
};
