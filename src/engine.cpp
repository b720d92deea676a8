#include "quilloncloud/engine.h"

#include <memory>
#include <string>

#include "quilloncloud/engine_settings.h"
#include "quilloncloud/status_codes.h"

#include "base/settings.h"
#include "net/async_core.h"
#include "upload/task_manager.h"
#include "upload/upload_task.h"

namespace quilloncloudpublish {

bool init_engine(std::string* failure) {
    async_core& core = async_core::instance();
    if (core.start())
        return true;
    if (failure)
        *failure = core.start_failure();
    return false;
}

int32_t create_upload_task(const char* file_path, const char* token, progress_callback progress,
                           state_callback state, void* user_data, retry_callback retry,
                           detail_callback detail) {
    auto t = std::make_unique<upload_task>(file_path ? file_path : "", token ? token : "");
    const async_core& core = async_core::instance();
    if (!core.is_started()) {
        // Nothing could ever carry the upload: the task ends at once with the reason, so a front
        // end shows why instead of a network error that retries would not cure.
        const std::string reason = core.start_failure().empty()
                                       ? "the engine is not running (init_engine was not called)"
                                       : core.start_failure();
        const int32_t id = t->id();
        t.reset();
        if (detail)
            detail(id, status_network_error, reason.c_str(), user_data);
        if (state)
            state(id, status_network_error, "", user_data);
        return id;
    }
    t->set_progress_callback(progress, user_data);
    t->set_state_callback(state, user_data);
    t->set_retry_callback(retry, user_data);
    t->set_detail_callback(detail, user_data);
    const int32_t id = t->id();
    task_manager::instance().add_task(std::move(t));
    start_task(id);
    return id;
}

namespace {
// Tasks are looked up, started, stopped and destroyed on the network thread only, so nothing
// ever acts on a task that has just finished there.
template <typename Action>
bool with_task(int32_t task_id, Action action) {
    bool found = false;
    async_core::instance().invoke([&] {
        if (task* t = task_manager::instance().find_task(task_id)) {
            found = true;
            action(*t);
        }
    });
    return found;
}
}  // namespace

bool start_task(int32_t task_id) {
    return with_task(task_id, [](task& t) { t.start(); });
}

bool stop_task(int32_t task_id) {
    return with_task(task_id, [](task& t) { t.stop(); });
}

void remove_task(int32_t task_id) {
    async_core::instance().invoke([task_id] { task_manager::instance().remove_task(task_id); });
}

void set_settings_file(const std::string& path) {
    settings::set_ini_path(path);
}

void set_setting_overrides(const std::map<std::string, std::string>& values) {
    settings::set_overrides(values);
}

void set_upload_rate_limit(int64_t bytes_per_second) {
    async_core::instance().override_upload_rate(bytes_per_second < 0 ? -1 : bytes_per_second);
}

void uninit_engine() {
    async_core::instance().invoke([] { task_manager::instance().remove_all_tasks(); });
    async_core::destroy_instance();
    task_manager::destroy_instance();
    settings::destroy_instance();
}

}  // namespace quilloncloudpublish
