/*
 * Drives a task through start, stop and a single finish, calling the derived class's hooks on the
 * way, and numbers tasks from 1 under a shared lock.
 */
#include "upload/task.h"

#include <memory>

#include "base/thread.h"
#include "upload/task_manager.h"

namespace quilloncloudpublish {

namespace {
mutex& id_lock() {
    static mutex lock;
    return lock;
}
int32_t next_task_id = 1;
}  // namespace

task::task() {
    scoped_lock guard(&id_lock());
    _id = next_task_id++;
}

void task::start() {
    if (_started || _finished)
        return;
    if (on_start())
        _started = true;
}

void task::stop() {
    if (!_started)
        return;
    on_stop();
    _started = false;
}

void task::finish(int32_t status) {
    if (_finished)
        return;
    // Set before the hooks run, so a finish or start called from on_stop returns at once.
    _finished = true;
    if (_started) {
        on_stop();
        _started = false;
    }
    _result = status;
    // Unregistered before the report, destroyed after it (with this object, when registered).
    std::unique_ptr<task> self = task_manager::instance().take_task(_id);
    on_finish();
}

}  // namespace quilloncloudpublish
