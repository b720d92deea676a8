// The engine's public facade: the only engine header the front ends include, together with
// status_codes.h (messages of status codes) and upload_token.h (building the upload token).
#pragma once

#include <cstdint>

namespace quilloncloudpublish {

// Called on the network thread each time a block request's counters move. bytes_done never
// exceeds total_bytes. Must return quickly and never wait for another thread.
using progress_callback = void (*)(int32_t task_id, uint64_t bytes_done, uint64_t total_bytes,
                                   void* user_data);

// Called on the network thread at most once per task, when the task ends by itself: status 0 is
// success, anything else a code of status_codes.h. result_text (the file's URL on success) is valid
// only during the call. A stopped, removed or shut-down task never calls it.
using state_callback = void (*)(int32_t task_id, int32_t status_code, const char* result_text,
                                void* user_data);

// Called on the network thread when a task met a transient failure (status_code: the network,
// or a service answering 5xx, 408 or 429) and will try again after wait_ms milliseconds, with
// retry number attempt of at most max_attempts. The state callback still comes once, with the
// final outcome. Must return quickly; may call the facade like the other callbacks.
using retry_callback = void (*)(int32_t task_id, int32_t attempt, int32_t max_attempts,
                                int64_t wait_ms, int32_t status_code, void* user_data);

// Called on the network thread with the engine's or libcurl's explanation of a failure (which
// certificate check failed, which answer came, that the file changed), right before the retry
// callback or the state callback it explains. reason is valid only during the call.
using detail_callback = void (*)(int32_t task_id, int32_t status_code, const char* reason,
                                 void* user_data);

// Starts the network thread. Call once, before anything else; a second call does nothing.
void init_engine();

// Creates an upload task for the file at file_path (native narrow path) with the upload token,
// registers it and starts it; blocks until the start has run on the network thread. Returns the
// task id (never 0). The state callback may run before this returns (e.g. a missing file).
// retry, when given, tells of each wait before an automatic retry (see setting.ini's retry_count);
// detail, when given, explains failures.
int32_t create_upload_task(const char* file_path, const char* token, progress_callback progress,
                           state_callback state, void* user_data, retry_callback retry = nullptr,
                           detail_callback detail = nullptr);

// Start or stop a registered task on the network thread, waiting until it has run.
// Return false when no registered task has that id.
bool start_task(int32_t task_id);
bool stop_task(int32_t task_id);

// Unregisters and destroys the task (on the network thread); no callback is called for it.
// An unknown id does nothing.
void remove_task(int32_t task_id);

// Destroys every task without callbacks, stops and joins the network thread and frees the
// singletons. Any thread but the network thread; call once at shutdown.
void uninit_engine();

}  // namespace quilloncloudpublish
