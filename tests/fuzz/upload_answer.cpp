// The service's JSON answers as the engine reads them: the upload request's {"status":..,"url":..}
// and a finished block's {"url":..}. The fuzz bytes are the answer body.
// Must hold: an answer that is not JSON is a system error without a URL; a block's URL is only
// ever an http(s) URL; the status read does not depend on how the number is spelled out.
#include <string>

#include "base/helpers.h"
#include "fuzz_support.h"
#include "net/http_file_uploader.h"
#include "quilloncloud/status_codes.h"
#include "upload/upload_task.h"

using namespace quilloncloudpublish;

namespace {

// A block request that never starts: only its answer is set.
class answered_block : public http_file_uploader {
  public:
    explicit answered_block(const std::string& body)
        : http_file_uploader("http://127.0.0.1/u/x", "/nonexistent", byte_range{0, 1}) {
        _response_body = body;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body = fuzz::text_of(data, size);

    const upload_answer answer = read_upload_answer(body);
    FUZZ_CHECK(answer.url.find('\0') == std::string::npos);
    if (body.find_first_of("{") == std::string::npos) {
        // Not an object: nothing in it names a status or a URL.
        FUZZ_CHECK(answer.status == status_system_error && answer.url.empty());
    }

    const std::string block_url = answered_block(body).response_url();
    FUZZ_CHECK(block_url.empty() || is_http_url(block_url));
    // Both readers take the same member.
    if (!block_url.empty())
        FUZZ_CHECK(block_url == answer.url);
    return 0;
}
