// The process-wide registry of live tasks. It owns them: removing a task destroys it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "base/thread.h"
#include "upload/task.h"

namespace quilloncloudpublish {

class task_manager {
  public:
    // The singleton, created on first use. Any thread.
    static task_manager& instance();
    // Destroys the singleton and every task still registered.
    static void destroy_instance();

    task_manager() = default;
    task_manager(const task_manager&) = delete;
    task_manager& operator=(const task_manager&) = delete;
    ~task_manager();

    // Appends the task; the manager owns it from now on.
    void add_task(std::unique_ptr<task> t);
    // The first task with that id, or null. The pointer is only safe to use on the network
    // thread, where tasks are destroyed.
    task* find_task(int32_t id);
    // Unlinks and destroys the task with that id; an unknown id does nothing.
    void remove_task(int32_t id);
    // Unlinks the task with that id and hands it over; null for an unknown id.
    std::unique_ptr<task> take_task(int32_t id);
    // Destroys every task in registration order, without reports.
    void remove_all_tasks();
    size_t size();
    // The ids of the registered tasks, in registration order: to visit them one by one while
    // what each visit does may add or remove tasks.
    std::vector<int32_t> task_ids();

  private:
    std::list<std::unique_ptr<task>> _tasks;
    mutex _lock;
};

}  // namespace quilloncloudpublish
