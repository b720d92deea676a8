// The progress dialog of a list command's work that outlasted its first slice.
#pragma once

#include "stepped_work.h"

#include <QPointer>
#include <QProgressDialog>

class QWidget;

// Modal to the window, so that the list cannot change under the work; its 取消 (and Escape, or
// closing it) stops the work between two slices.
class WorkProgressDialog : public SteppedWork::Watcher {
  public:
    WorkProgressDialog(QWidget* window, const QString& label);
    ~WorkProgressDialog() override;

    void Show(const SteppedWork::Progress& progress) override;
    bool Stopped() const override;
    void Hide() override;

    QProgressDialog* dialog() const { return dialog_; }

  private:
    QPointer<QProgressDialog> dialog_;
};
