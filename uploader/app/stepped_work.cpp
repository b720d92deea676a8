/*
 * Repeats a step slice by slice, each pass queueing the next with a zero timer so other events run
 * between them, until the step finishes or a stop is seen.
 */
#include "stepped_work.h"

#include <QTimer>

SteppedWork::SteppedWork(QObject* parent, const QString& label, Step step, Watch watch)
    : QObject(parent), label_(label), step_(std::move(step)), watch_(std::move(watch)) {}

SteppedWork::~SteppedWork() = default;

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
    if (watcher_ && watcher_->Stopped()) {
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
    // The flag, not the pointer, records the attempt, so a null watcher is not requested again
    // after every slice.
    if (!watched_) {
        watched_ = true;
        if (watch_) {
            watcher_ = watch_(label_);
        }
    }
    if (watcher_) {
        watcher_->Show(progress);
    }
    QTimer::singleShot(0, this, &SteppedWork::RunSlice);
}

void SteppedWork::Finish() {
    // Set before the signal, so that a Start() from a `finished` handler returns without another
    // slice.
    ended_ = true;
    if (watcher_) {
        watcher_->Hide();
    }
    emit finished(cancelled_);
    deleteLater();
}
