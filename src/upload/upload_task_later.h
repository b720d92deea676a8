#pragma once

// The definition of upload_task::later, shared by the files that hold the task's methods.

#include "net/async_core.h"
#include "upload/task_manager.h"
#include "upload/upload_task.h"

namespace quilloncloudpublish {

template <typename Fn>
void upload_task::later(Fn fn) {
    const int32_t task_id = id();
    const uint64_t run = _run;
    async_core::instance().post([task_id, run, fn] {
        auto* t = dynamic_cast<upload_task*>(task_manager::instance().find_task(task_id));
        if (t && t->started() && t->_run == run)
            fn(*t);
    });
}
}  // namespace quilloncloudpublish
