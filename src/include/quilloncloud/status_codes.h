// Status codes of a finished task and their fixed English messages.
#pragma once

#include <cstdint>

namespace quilloncloudpublish {

enum : int32_t {
    status_success = 0,
    status_system_error = 99,
    status_network_error = -1001,
    status_upload_request_failed = -1002,
    status_fetch_scene_failed = -1003,
    status_read_local_file_failed = -1004,
    status_checksum_error = -1005,
    status_request_timeout = -1006,
    status_server_internal_error = -1007,
    status_delete_request_failed = -1008,
    status_local_file_not_found = -1009,
    // The file is not the one whose upload began under the same file key: resuming would mix two
    // versions (or two files) under one URL.
    status_file_changed = -1010,
};

// The message of a status code, "unknown error" for codes not listed. Static storage; any thread.
const char* status_message(int32_t code);

}  // namespace quilloncloudpublish
