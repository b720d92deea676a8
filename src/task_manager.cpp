#include "task_manager.h"

#include <atomic>
#include <mutex>

namespace quilloncloudpublish {

namespace {
std::atomic<task_manager*> g_manager{nullptr};
std::mutex g_manager_creation;
}  // namespace

task_manager& task_manager::instance() {
    task_manager* manager = g_manager.load(std::memory_order_acquire);
    if (!manager) {
        std::lock_guard<std::mutex> guard(g_manager_creation);
        manager = g_manager.load(std::memory_order_relaxed);
        if (!manager) {
            manager = new task_manager();
            g_manager.store(manager, std::memory_order_release);
        }
    }
    return *manager;
}

void task_manager::destroy_instance() {
    std::lock_guard<std::mutex> guard(g_manager_creation);
    delete g_manager.exchange(nullptr);
}

task_manager::~task_manager() {
    remove_all_tasks();
}

void task_manager::add_task(task* t) {
    scoped_lock guard(&_lock);
    _tasks.push_back(t);
}

task* task_manager::find_task(int32_t id) {
    scoped_lock guard(&_lock);
    for (task* t : _tasks) {
        if (t->id() == id) return t;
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
    if (!found) return;
    _tasks.remove(found);
    delete found;
}

void task_manager::remove_all_tasks() {
    scoped_lock guard(&_lock);
    std::list<task*> tasks;
    tasks.swap(_tasks);
    for (task* t : tasks) delete t;
}

size_t task_manager::size() {
    scoped_lock guard(&_lock);
    return _tasks.size();
}

}  // namespace quilloncloudpublish
