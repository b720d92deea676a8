/*
 * Forwards each facade call to the singleton that does the work: async_core for the network
 * thread, task_manager for the registered tasks, settings for the values in force. Calls that
 * touch a registered task are run through async_core's invoke, so a task id, not a pointer, is
 * what callers hold. Settings calls act on the settings singleton directly, and only a reload also
 * passes the new rate on to async_core. Teardown runs in a fixed order, tasks first and settings
 * last.
 */
#include "quilloncloud/engine.h"

#include <memory>
#include <string>

#include "quilloncloud/engine_settings.h"
#include "quilloncloud/status_codes.h"

#include "base/ini_file.h"
#include "base/settings.h"
#include "net/async_core.h"
#include "net/http_client.h"
#include "upload/task_manager.h"
#include "upload/upload_task.h"

namespace quilloncloudpublish {

bool init_engine(std::string* failure) {
    const result<void> started = async_core::instance().start();
    // On success failure is left as it was, so a caller must test the returned bool and not the
    // text.
    if (!started && failure)
        *failure = started.reason();
    return started.ok();
}

int32_t create_upload_task(const char* file_path, const char* token,
                           const upload_task_callbacks& callbacks) {
    auto t = std::make_unique<upload_task>(file_path ? file_path : "", token ? token : "");
    const async_core& core = async_core::instance();
    if (!core.is_started()) {
        // Nothing could ever carry the upload: the task ends at once with the reason, so a front
        // end shows why instead of a network error that retries would not cure.
        const std::string reason = core.start_failure().empty()
                                       ? "the engine is not running (init_engine was not called)"
                                       : core.start_failure();
        // The id is copied out before the task is destroyed, because both callbacks and the return
        // value still need it. The task was never registered, so a later start_task or stop_task
        // with this id returns false.
        const int32_t id = t->id();
        t.reset();
        if (callbacks.detail)
            callbacks.detail(id, status_network_error, reason.c_str(), callbacks.user_data);
        if (callbacks.state)
            callbacks.state(id, status_network_error, "", callbacks.user_data);
        return id;
    }
    t->set_callbacks(callbacks);
    // Read before the move below, which leaves t empty. The callbacks are set earlier still, since
    // the start may already report through them.
    const int32_t id = t->id();
    task_manager::instance().add_task(std::move(t));
    // The state callback may run inside this call and even remove the task, so only the local id
    // is used afterwards.
    start_task(id);
    return id;
}

namespace {
// Tasks are looked up, started, stopped and destroyed on the network thread only, so nothing
// ever acts on a task that has just finished there.
template <typename Action>
bool with_task(int32_t task_id, Action action) {
    // Captured by reference and written on the network thread; this holds only because invoke
    // returns after the lambda has run.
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

void set_network_reachability(network_reachability state) {
    // Repeating the current state does nothing, so waiting tasks are woken only by a real change.
    if (said_network() == state)
        return;
    // Stored before the post, so that on_network_said finds the new state when it runs. Without a
    // started core the state is still kept for later tasks.
    set_said_network(state);
    async_core& core = async_core::instance();
    if (core.is_started())
        core.post([] { upload_task::on_network_said(); });
}

void set_request_observer(void (*observer)(const request_record& record, void* user_data),
                          void* user_data) {
    if (!observer) {
        set_request_tracer({});
        return;
    }
    set_request_tracer([observer, user_data](const request_trace& trace) {
        // The record borrows its texts from trace, so they last only as long as this call. A
        // result other than CURLE_OK forces http_status to 0, even if an answer had begun to
        // arrive.
        const request_record record{"POST",
                                    trace.url.c_str(),
                                    trace.result == CURLE_OK ? trace.http_status : 0,
                                    trace.result == CURLE_OK ? "" : trace.error.c_str(),
                                    trace.bytes_sent,
                                    trace.bytes_received,
                                    trace.seconds};
        observer(record, user_data);
    });
}

void set_settings_file(const std::string& path) {
    settings::set_ini_path(path);
}

void set_setting_overrides(const std::map<std::string, std::string>& values) {
    settings::set_overrides(values);
}

std::string settings_file_path() {
    return settings::current()->ini_path();
}

std::map<std::string, std::string> current_settings() {
    return settings::current()->values();
}

std::vector<std::string> settings_problems() {
    return settings::current()->problems();
}

bool save_settings(const std::vector<std::pair<std::string, std::string>>& values,
                   std::string& error) {
    const std::string path = settings_file_path();
    if (path.empty()) {
        error = "no place for setting.ini is known (neither beside the program nor in $HOME)";
        return false;
    }
    // A failed write returns before the reload, so the settings in force stay as they were.
    if (const result<void> written = ini_file(path).set_values(values); !written) {
        error = written.reason();
        return false;
    }
    reload_settings();
    return true;
}

void reload_settings() {
    settings::reload();
    // Must follow the reload, as it hands the freshly read max_upload_rate to the running uploads.
    async_core::instance().configure_upload_rate(settings::current()->max_upload_rate());
}

int64_t upload_rate_limit() {
    const int64_t chosen = async_core::instance().upload_rate().override_rate();
    // Zero is a real choice, no limit, and only a negative value means no override. With a setting
    // of 4194304, an override of 0 gives 0, while -1 gives 4194304.
    return chosen >= 0 ? chosen : settings::current()->max_upload_rate();
}

void set_upload_rate_limit(int64_t bytes_per_second) {
    // Any negative rate becomes -1, so -5 also returns to the setting.
    async_core::instance().override_upload_rate(bytes_per_second < 0 ? -1 : bytes_per_second);
}

void uninit_engine() {
    // Tasks are destroyed on the network thread, so this has to come while that thread still
    // exists, before async_core is destroyed.
    async_core::instance().invoke([] { task_manager::instance().remove_all_tasks(); });
    async_core::destroy_instance();
    task_manager::destroy_instance();
    set_said_network(network_reachability::unknown);
    settings::destroy_instance();
}

}  // namespace quilloncloudpublish
