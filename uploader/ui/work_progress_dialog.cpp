#include "work_progress_dialog.h"

#include <QCoreApplication>
#include <QWidget>

#include <algorithm>
#include <climits>

WorkProgressDialog::WorkProgressDialog(QWidget* window, const QString& label)
    : dialog_(new QProgressDialog(label, QCoreApplication::translate("SteppedWork", "取消"), 0, 0,
                                  window)) {
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->setMinimumDuration(0);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setAccessibleName(label);
    dialog_->show();
}

WorkProgressDialog::~WorkProgressDialog() {
    delete dialog_.data();
}

void WorkProgressDialog::Show(const SteppedWork::Progress& progress) {
    if (!dialog_) {
        return;
    }
    // The dialog counts in int; a list is far smaller, but a count is never cut to a lie.
    const auto clamp = [](size_t n) { return int(std::min<size_t>(n, INT_MAX)); };
    dialog_->setMaximum(clamp(std::max(progress.total, progress.done)));
    dialog_->setValue(clamp(progress.done));
}

bool WorkProgressDialog::Stopped() const {
    // The button, its cancel() (Escape) and closing the dialog all count.
    return dialog_ && dialog_->wasCanceled();
}

void WorkProgressDialog::Hide() {
    if (dialog_) {
        dialog_->hide();
    }
}
