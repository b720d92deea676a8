/*
 * Keeps the live tasks in a list behind a lock and owns them. Finding, taking and removing belong
 * to the network thread, while adding, counting and listing ids need only the lock. Removal
 * unlinks a task under the lock and destroys it afterwards, so its destructor may call the manager
 * again.
 */
#include "upload/task_manager.h"

#include <cassert>

#include "base/lazy_instance.h"
#include "net/async_core.h"

namespace quilloncloudpublish {

namespace {
lazy_instance<task_manager> g_manager;
}  // namespace

task_manager& task_manager::instance() {
    return g_manager.get();
}

void task_manager::destroy_instance() {
    g_manager.destroy();
}

task_manager::~task_manager() {
    remove_all_tasks();
}

void task_manager::add_task(std::unique_ptr<task> t) {
    scoped_lock guard(&_lock);
    _tasks.push_back(std::move(t));
}

task* task_manager::find_task(int32_t id) {
    // The lock ends with this call; the returned pointer stays valid because tasks are removed on
    // this same thread.
    assert(async_core::in_loop_thread() && "network thread only");
    scoped_lock guard(&_lock);
    for (const auto& t : _tasks) {
        if (t->id() == id)
            return t.get();
    }
    return nullptr;
}

std::unique_ptr<task> task_manager::take_task(int32_t id) {
    assert(async_core::in_loop_thread() && "network thread only");
    scoped_lock guard(&_lock);
    for (auto it = _tasks.begin(); it != _tasks.end(); ++it) {
        if ((*it)->id() == id) {
            // Moved out first, since erasing the node would otherwise destroy the task.
            std::unique_ptr<task> found = std::move(*it);
            _tasks.erase(it);
            return found;
        }
    }
    return nullptr;
}

void task_manager::remove_task(int32_t id) {
    // Destroyed outside the lock: a task's destructor cancels its transfers.
    take_task(id).reset();
}

void task_manager::remove_all_tasks() {
    assert(async_core::in_loop_thread() && "network thread only");
    std::list<std::unique_ptr<task>> tasks;
    {
        scoped_lock guard(&_lock);
        // A task added while these are being destroyed lands in the emptied list and stays
        // registered.
        tasks.swap(_tasks);
    }
    // In registration order, as the list would.
    while (!tasks.empty())
        tasks.pop_front();
}

std::vector<int32_t> task_manager::task_ids() {
    scoped_lock guard(&_lock);
    std::vector<int32_t> ids;
    ids.reserve(_tasks.size());
    for (const auto& t : _tasks)
        ids.push_back(t->id());
    // A snapshot: an id may be gone by the time it is visited, and find_task then returns null.
    return ids;
}

size_t task_manager::size() {
    scoped_lock guard(&_lock);
    return _tasks.size();
}

}  // namespace quilloncloudpublish
