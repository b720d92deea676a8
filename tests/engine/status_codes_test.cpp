#include "quilloncloud/status_codes.h"

#include <gtest/gtest.h>

namespace qcp = quilloncloudpublish;

namespace {

TEST(StatusCodesTest, Messages) {
    const struct {
        int32_t code;
        const char* message;
    } cases[] = {
        // Every listed code, each against its own text.
        {0, "success"},
        {99, "system error"},
        {101, "file has already been published"},
        {102, "file is uploading"},
        {103, "file is transcoding"},
        {104, "service not purchased"},
        {105, "user space not enough"},
        {131, "request not supported"},
        {132, "invalid user"},
        {133, "checksum error"},
        {134, "invalid request"},
        {135, "invalid file format"},
        {136, "file is too large"},
        {137, "request timestamp expired"},
        {138, "file not found"},
        {200, "file is publishing"},
        {201, "upload success"},
        {202, "transcode success"},
        {203, "vod download success"},
        {204, "waiting check"},
        {205, "check success"},
        {206, "cdn publish success"},
        {207, "upload failed"},
        {208, "transcode failed"},
        {209, "vod download failed"},
        {210, "cdn publish failed"},
        {211, "check failed"},
        {212, "check later"},
        {-1001, "network error"},
        {-1002, "fail to perform uploading request"},
        {-1003, "fetch upload scene failed"},
        {-1004, "can not read local file"},
        {-1005, "upload data checksum error"},
        {-1006, "request timeout"},
        {-1007, "server internal error"},
        {-1008, "fail to perform deleting request"},
        {-1009, "local file not found"},
        {-1010, "file changed since its upload began"},
        // Gaps inside the listed spans and everything outside them.
        {100, "unknown error"},
        {106, "unknown error"},
        {130, "unknown error"},
        {139, "unknown error"},
        {150, "unknown error"},
        {199, "unknown error"},
        {213, "unknown error"},
        {-1000, "unknown error"},
        {-1011, "unknown error"},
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
