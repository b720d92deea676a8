#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

// A long operation on the job list (reset, delete, export of many jobs) done a slice at a time
// from the event loop, so that the window goes on painting and answering while it lasts. Work
// that ends within its first slice shows nothing; longer work is shown by a watcher (the window
// makes a progress dialog, modal to it so that the list cannot change under it, whose 取消
// stops the work between two slices; what was done stays done). Needs no widget itself.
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

    // What shows work that outlasted its first slice, from then until it ends.
    class Watcher {
      public:
        virtual ~Watcher() = default;
        // After each slice that left work to do.
        virtual void Show(const Progress& progress) = 0;
        // Whether the user asked to stop; asked before each slice.
        virtual bool Stopped() const = 0;
        // The work has ended, whole or stopped.
        virtual void Hide() = 0;
    };
    // Makes the watcher of work with this label; may give null (nothing shown).
    using Watch = std::function<std::unique_ptr<Watcher>(const QString& label)>;

    // The slice a step gets: long enough to make progress, short enough that input waits
    // less than a frame or two.
    static constexpr std::chrono::milliseconds kSlice{20};

    SteppedWork(QObject* parent, const QString& label, Step step, Watch watch = {});
    ~SteppedWork() override;
    SteppedWork(const SteppedWork&) = delete;
    SteppedWork& operator=(const SteppedWork&) = delete;

    // Runs the first slice at once; the rest follow from the event loop. The object deletes
    // itself after `finished`.
    void Start();
    // Stops before the next slice.
    void Cancel();
    bool cancelled() const { return cancelled_; }
    // The watcher once the work outlasted its first slice; null before, or when none is made.
    Watcher* watcher() const { return watcher_.get(); }

  signals:
    // Once: the work is done, or was cancelled.
    void finished(bool cancelled);

  private:
    void RunSlice();
    void Finish();

    QString label_;
    Step step_;
    Watch watch_;
    std::unique_ptr<Watcher> watcher_;
    bool watched_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
};
