#pragma once

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>

class QWidget;

// A long operation on the job list (reset, delete, export of many jobs) done a slice at a time
// from the event loop, so that the window goes on painting and answering while it lasts. Work
// that ends within its first slice shows nothing; longer work shows a progress dialog, modal to
// the window so that the list cannot change under it, whose 取消 stops it between two slices
// (what was done stays done).
class SteppedWork : public QObject {
    Q_OBJECT
  public:
    struct Progress {
        size_t done = 0;
        size_t total = 0;
        bool finished = false;
    };
    // Does the next slice, for about `budget`, and says how far the work is.
    using Step = std::function<Progress(std::chrono::milliseconds budget)>;

    // The slice a step gets: long enough to make progress, short enough that input waits
    // less than a frame or two.
    static constexpr std::chrono::milliseconds kSlice{20};

    SteppedWork(QWidget* window, const QString& label, Step step);
    ~SteppedWork() override;
    SteppedWork(const SteppedWork&) = delete;
    SteppedWork& operator=(const SteppedWork&) = delete;

    // Runs the first slice at once; the rest follow from the event loop. The object deletes
    // itself after `finished`.
    void Start();
    // Stops before the next slice.
    void Cancel();
    bool cancelled() const { return cancelled_; }
    // The progress dialog once the work outlasted its first slice; null before.
    QProgressDialog* dialog() const { return dialog_; }

  signals:
    // Once: the work is done, or was cancelled.
    void finished(bool cancelled);

  private:
    void RunSlice();
    void Finish();

    QWidget* window_;
    QString label_;
    Step step_;
    QPointer<QProgressDialog> dialog_;
    bool cancelled_ = false;
    bool ended_ = false;
};
