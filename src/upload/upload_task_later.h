/*
 * Queues work for an upload task on the async core by task id and run number instead of by
 * pointer, so a job that outlives its task, or the run that queued it, does nothing when its turn
 * comes.
 */
#pragma once

// The definitions of upload_task::later and later_after, shared by the files that hold the task's
// methods.

#include "net/async_core.h"
#include "upload/task_manager.h"
#include "upload/upload_task.h"

namespace quilloncloudpublish {

inline upload_task* upload_task::same_run(int32_t task_id, uint64_t run) {
    auto* t = dynamic_cast<upload_task*>(task_manager::instance().find_task(task_id));
    return t && t->started() && t->_run == run ? t : nullptr;
}

template <typename Fn>
void upload_task::later(Fn fn) {
    async_core::instance().post([task_id = id(), run = _run, fn] {
        if (upload_task* t = same_run(task_id, run))
            fn(*t);
    });
}

template <typename Fn>
uint64_t upload_task::later_after(std::chrono::milliseconds delay, Fn fn) {
    // The returned value is what cancel_timer takes to call the wait off.
    return async_core::instance().post_after(delay, [task_id = id(), run = _run, fn] {
        if (upload_task* t = same_run(task_id, run))
            fn(*t);
    });
}

}  // namespace quilloncloudpublish
