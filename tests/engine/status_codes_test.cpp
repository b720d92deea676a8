#include "status_codes.h"

#include <gtest/gtest.h>

namespace qcp = quilloncloudpublish;

namespace {

TEST(StatusCodesTest, Messages) {
    const struct {
        int32_t code;
        const char* message;
    } cases[] = {
        {0, "success"},
        {99, "system error"},
        {101, "file has already been published"},
        {105, "user space not enough"},
        {131, "request not supported"},
        {132, "invalid user"},
        {137, "request timestamp expired"},
        {138, "file not found"},
        {200, "file is publishing"},
        {206, "cdn publish success"},
        {212, "check later"},
        {qcp::status_network_error, "network error"},
        {qcp::status_upload_request_failed, "fail to perform uploading request"},
        {qcp::status_fetch_scene_failed, "fetch upload scene failed"},
        {qcp::status_read_local_file_failed, "can not read local file"},
        {qcp::status_checksum_error, "upload data checksum error"},
        {qcp::status_request_timeout, "request timeout"},
        {qcp::status_server_internal_error, "server internal error"},
        {qcp::status_delete_request_failed, "fail to perform deleting request"},
        {qcp::status_local_file_not_found, "local file not found"},
        // Gaps inside the listed spans and everything outside them.
        {100, "unknown error"},
        {106, "unknown error"},
        {130, "unknown error"},
        {139, "unknown error"},
        {150, "unknown error"},
        {199, "unknown error"},
        {213, "unknown error"},
        {-1000, "unknown error"},
        {-1010, "unknown error"},
        {-1, "unknown error"},
        {1, "unknown error"},
        {2147483647, "unknown error"},
        {-2147483647 - 1, "unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(qcp::status_message(c.code), c.message) << c.code;
    EXPECT_EQ(qcp::status_network_error, -1001);
    EXPECT_EQ(qcp::status_local_file_not_found, -1009);
}

}  // namespace
