// How the engine reports: the callbacks a front end gives the facade, apart from it so that the
// task that calls them needs no facade above it.
//
// Every consumer of the engine's reports hears them through one interface of its own, always on
// the network thread: the front end through upload_task_callbacks below; inside the engine, the
// owner of an HTTP request through http_client::listener, and the upload task through
// connection::listener. For every one of them the same rule holds:
//
//   A handler may destroy the object that reports to it (a front end may stop and remove the
//   task, an owner may delete its request or connection). The reporting object therefore makes
//   each report the last thing it does, and touches nothing of itself after it.
//
// Where a report comes from inside libcurl's own callbacks (the progress of a request or of a
// connection), the handler must not destroy the reporter at all; the interface says so there.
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

// Called on the network thread when a task's transfer failed on the link (no answer came) while
// the network is said to be unreachable (set_network_reachability in engine.h): with waiting
// true, the task waits for the network instead of spending a retry, trying again now and then
// in case the network is there after all; with waiting false, it goes on, because the network
// was said to be back or the service answered one of those tries. A stop, or the state
// callback, ends a wait without this call. Must return quickly; may call the facade.
using network_wait_callback = void (*)(int32_t task_id, bool waiting, void* user_data);

// Called on the network thread, right before a progress report, when the bytes the service has
// confirmed holding changed: first what it held when the task began (a resumed upload), then
// each time it answers a block. bytes_done of the progress report also counts what is on its way,
// much of which may wait in the sockets' buffers; a rate of what the service takes is a rate of
// bytes_confirmed. bytes_confirmed never exceeds that report's bytes_done. Must return quickly; may
// call the facade (a task it stops or removes sends no progress report after it).
using confirmed_callback = void (*)(int32_t task_id, uint64_t bytes_confirmed, uint64_t total_bytes,
                                    void* user_data);

// What a task reports to, given to create_upload_task: each callback gets user_data. Any callback
// may be null (not told). A task's callbacks are called one at a time, never two at once.
struct upload_task_callbacks {
    progress_callback progress = nullptr;
    state_callback state = nullptr;
    retry_callback retry = nullptr;
    detail_callback detail = nullptr;
    network_wait_callback network_wait = nullptr;
    confirmed_callback confirmed = nullptr;
    void* user_data = nullptr;
};

}  // namespace quilloncloudpublish
