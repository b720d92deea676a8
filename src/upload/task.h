// A unit of engine work with an id, a start, a stop and an end reported at most once.
// start, stop and finish run on the network thread.
#pragma once

#include <cstdint>

namespace quilloncloudpublish {

class task {
  public:
    task();
    task(const task&) = delete;
    task& operator=(const task&) = delete;
    virtual ~task() = default;

    // If idle and not finished, calls on_start; becomes running when it returns true.
    void start();
    // If running, calls on_stop and becomes idle.
    void stop();
    // Ends the task: stops it, stores the code, takes it out of the task manager, reports
    // through on_finish and destroys it. The report may call the facade for any task, this one
    // included: it is no longer registered then. Nothing may touch the task after this returns.
    // A second call is ignored.
    void finish(int32_t status);

    int32_t id() const { return _id; }
    int32_t result() const { return _result; }
    bool started() const { return _started; }
    bool finished() const { return _finished; }

  protected:
    virtual bool on_start() = 0;
    virtual void on_stop() = 0;
    virtual void on_finish() = 0;

  private:
    int32_t _id;
    int32_t _result = 0;
    bool _started = false;
    bool _finished = false;
};

}  // namespace quilloncloudpublish
