// The engine's public facade. Front ends include only headers of this folder: this one, the
// callback types it takes (engine_callbacks.h), status_codes.h (messages of status codes),
// upload_token.h (building the upload token), engine_settings.h (where the settings come from),
// transfer_rate.h and progress_text.h (what a progress display computes), value_text.h (how
// values written as text are read), error_log.h (the programs' one error log) and
// network_reachability.h (what a front end says of the network).
#pragma once

#include <cstdint>
#include <string>

#include "quilloncloud/engine_callbacks.h"
#include "quilloncloud/network_reachability.h"

namespace quilloncloudpublish {

// Starts the network thread. Call once, before anything else; a second call does nothing.
// Returns false when libcurl could not be initialised; failure, when given, then gets why
// ("libcurl could not be initialised: ..."), and every task created reports it as its failure.
bool init_engine(std::string* failure = nullptr);

// Creates an upload task for the file at file_path (native narrow path) with the upload token,
// registers it and starts it; blocks until the start has run on the network thread. Returns the
// task id (never 0). The state callback may run before this returns (e.g. a missing file, or
// an engine that is not running: status_network_error, with the reason through detail).
// callbacks.retry tells of each wait before an automatic retry (see setting.ini's retry_count);
// callbacks.detail explains failures; callbacks.confirmed tells what the service holds.
int32_t create_upload_task(const char* file_path, const char* token,
                           const upload_task_callbacks& callbacks);

// Start or stop a registered task on the network thread, waiting until it has run.
// Return false when no registered task has that id.
bool start_task(int32_t task_id);
bool stop_task(int32_t task_id);

// Unregisters and destroys the task (on the network thread); no callback is called for it.
// An unknown id does nothing.
void remove_task(int32_t task_id);

// Limits what all uploads together send to bytes_per_second (0: no limit), over the
// max_upload_rate of setting.ini, for the uploads running now and later; -1 goes back to the
// setting. Any thread; running uploads follow within a second.
void set_upload_rate_limit(int64_t bytes_per_second);

// What all uploads together may send now, bytes a second (0: no limit): set_upload_rate_limit's
// rate, else the settings' max_upload_rate (see reload_settings in engine_settings.h). Any thread.
int64_t upload_rate_limit();

// What the front end knows of the network; unknown until it says. While it is unreachable, a
// task whose transfer fails on the link (no answer came, as when the Wi-Fi is gone) spends no
// retry: it waits (callbacks.network_wait), trying again after the doubling wait of retry_delay
// (at least a second, at most a minute) in case the network is there after all. Reachable or
// unknown again ends every such wait at once: each task asks the service what it holds and
// sends the rest. A failure the service answered (a 5xx, a refusal) counts as ever, and so does
// one met while the network is not said to be unreachable; said unreachable while a task waits
// to retry a failure of the link, the task gets that retry back and waits for the network
// instead. Any thread, before or after init_engine; uninit_engine forgets it.
void set_network_reachability(network_reachability state);

// One request of the engine as it ended, for a trace of the traffic (uploader-cli --verbose).
// Never a header or a body, where the token and the digests travel; the URL is as requested, so a
// front end that shows it hides its query and credentials. The texts last for the call only.
struct request_record {
    const char* method;       // "POST"
    const char* url;          // as requested
    int32_t http_status;      // 0 when the request failed below HTTP
    const char* error;        // why it failed below HTTP; "" otherwise
    uint64_t bytes_sent;      // of the body
    uint64_t bytes_received;  // of the answer's body
    double seconds;           // from its start to its end
};

// Hears of every request that ends, on the network thread (the rule of engine_callbacks.h
// holds: keep it short); nullptr: nobody. Call before init_engine.
void set_request_observer(void (*observer)(const request_record& record, void* user_data),
                          void* user_data);

// Destroys every task without callbacks, stops and joins the network thread and frees the
// singletons. Any thread but the network thread; call once at shutdown.
void uninit_engine();

}  // namespace quilloncloudpublish
