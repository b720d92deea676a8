/*
 * Keeps a list of heap-allocated tasks behind one lock, in a lazily created singleton. The manager
 * owns what add_task receives: removal or its own destruction deletes it.
 */
#include "task_manager.h"

#include "lazy_instance.h"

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

void task_manager::add_task(task* t) {
    scoped_lock guard(&_lock);
    _tasks.push_back(t);
}

// The lock ends with the call, so the returned pointer is good only until that task is removed.
task* task_manager::find_task(int32_t id) {
    scoped_lock guard(&_lock);
    for (task* t : _tasks) {
        if (t->id() == id)
            return t;
    }
    return nullptr;
}

void task_manager::remove_task(int32_t id) {
    scoped_lock guard(&_lock);
    task* found = nullptr;
    for (task* t : _tasks) {
        if (t->id() == id) {
            found = t;
            break;
        }
    }
    if (!found)
        return;
    _tasks.remove(found);
    delete found;
}

void task_manager::remove_all_tasks() {
    scoped_lock guard(&_lock);
    std::list<task*> tasks;
    // Empties the member first, so it holds no dangling pointers while the tasks are deleted.
    tasks.swap(_tasks);
    for (task* t : tasks)
        delete t;
}

size_t task_manager::size() {
    scoped_lock guard(&_lock);
    return _tasks.size();
}

}  // namespace quilloncloudpublish
