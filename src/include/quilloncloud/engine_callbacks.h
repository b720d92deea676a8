// The callback types of the engine's facade, apart from it so that the task that calls them needs
// no facade above it.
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

}  // namespace quilloncloudpublish
