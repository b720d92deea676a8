#include "stepped_work.h"

#include <QProgressDialog>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <climits>

SteppedWork::SteppedWork(QWidget* window, const QString& label, Step step)
    : QObject(window), window_(window), label_(label), step_(std::move(step)) {}

SteppedWork::~SteppedWork() {
    delete dialog_.data();
}

void SteppedWork::Start() {
    RunSlice();
}

void SteppedWork::Cancel() {
    cancelled_ = true;
}

void SteppedWork::RunSlice() {
    if (ended_) {
        return;
    }
    // The dialog's button and its cancel() (Escape, closing it) both count.
    if (dialog_ && dialog_->wasCanceled()) {
        cancelled_ = true;
    }
    if (cancelled_) {
        Finish();
        return;
    }
    const Progress progress = step_(kSlice);
    if (progress.finished) {
        Finish();
        return;
    }
    if (!dialog_) {
        dialog_ = new QProgressDialog(label_, tr("取消"), 0, 0, window_);
        dialog_->setWindowModality(Qt::WindowModal);
        dialog_->setMinimumDuration(0);
        dialog_->setAutoClose(false);
        dialog_->setAutoReset(false);
        dialog_->setAccessibleName(label_);
        connect(dialog_, &QProgressDialog::canceled, this, &SteppedWork::Cancel);
        dialog_->show();
    }
    // The dialog counts in int; a list is far smaller, but a count is never cut to a lie.
    const auto clamp = [](size_t n) { return int(std::min<size_t>(n, INT_MAX)); };
    dialog_->setMaximum(clamp(std::max(progress.total, progress.done)));
    dialog_->setValue(clamp(progress.done));
    QTimer::singleShot(0, this, &SteppedWork::RunSlice);
}

void SteppedWork::Finish() {
    ended_ = true;
    if (dialog_) {
        dialog_->hide();
    }
    emit finished(cancelled_);
    deleteLater();
}
