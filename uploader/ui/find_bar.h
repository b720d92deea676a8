// The bar over the job list that finds jobs: a field whose text the shown jobs' paths hold, and
// the views by state with their counts. Hidden until asked for (Ctrl+F); closing it shows every
// job again, so that a list never stays cut down unseen.
#pragma once

#include "upload_list_model.h"

#include <QWidget>

class JobFilterModel;
class QComboBox;
class QLineEdit;

class FindBar : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 30;

    FindBar(UploadListModel& jobs, JobFilterModel& shown, QWidget* parent);

    // Shows the bar and puts the focus in its field, its text selected.
    void Open();
    // Hides the bar; every job shows again.
    void Close();

    QLineEdit* field() const { return field_; }
    QComboBox* views() const { return views_; }

    // A view's words in the list of views, with its count.
    static QString ViewText(UploadListModel::View view, int jobs);

  signals:
    // The bar was shown or hidden: the window lays itself out anew.
    void visibilityChanged();
    // Escape in the bar: the focus goes back to the list.
    void done();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void ShowCounts();

    UploadListModel& jobs_;
    JobFilterModel& shown_;
    QLineEdit* field_ = nullptr;
    QComboBox* views_ = nullptr;
};
