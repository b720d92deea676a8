/*
 * Maps a status code to a fixed English text with a single switch and keeps no state. Some codes
 * are plain numbers and others named constants, and all must differ, since a repeated case value
 * does not compile. Codes without a case share one fallback text, so the result is never null.
 */
#include "quilloncloud/status_codes.h"

namespace quilloncloudpublish {

// The texts are string literals: they live as long as the program, so a caller may keep the
// pointer and must not free it.
const char* status_message(int32_t code) {
    switch (code) {
        case status_success:
            return "success";
        case status_system_error:
            return "system error";
        case 101:
            return "file has already been published";
        case 102:
            return "file is uploading";
        case 103:
            return "file is transcoding";
        case 104:
            return "service not purchased";
        case 105:
            return "user space not enough";
        case 131:
            return "request not supported";
        case 132:
            return "invalid user";
        case 133:
            return "checksum error";
        case 134:
            return "invalid request";
        case 135:
            return "invalid file format";
        case 136:
            return "file is too large";
        case 137:
            return "request timestamp expired";
        case 138:
            return "file not found";
        // These numbers are not HTTP statuses: 200 gives "file is publishing" here, and a
        // successful upload is 201.
        case 200:
            return "file is publishing";
        case 201:
            return "upload success";
        case 202:
            return "transcode success";
        case 203:
            return "vod download success";
        case 204:
            return "waiting check";
        case 205:
            return "check success";
        case 206:
            return "cdn publish success";
        case 207:
            return "upload failed";
        case 208:
            return "transcode failed";
        case 209:
            return "vod download failed";
        case 210:
            return "cdn publish failed";
        case 211:
            return "check failed";
        case 212:
            return "check later";
        case status_network_error:
            return "network error";
        case status_upload_request_failed:
            return "fail to perform uploading request";
        case status_fetch_scene_failed:
            return "fetch upload scene failed";
        case status_read_local_file_failed:
            return "can not read local file";
        // A code of its own beside 133, whose text is only "checksum error".
        case status_checksum_error:
            return "upload data checksum error";
        case status_request_timeout:
            return "request timeout";
        case status_server_internal_error:
            return "server internal error";
        case status_delete_request_failed:
            return "fail to perform deleting request";
        case status_local_file_not_found:
            return "local file not found";
        case status_file_changed:
            return "file changed since its upload began";
        // A new code without a case ends up here too. The text leaves out the number, so a caller
        // that needs it must report it separately.
        default:
            return "unknown error";
    }
}

}  // namespace quilloncloudpublish
