// Upload tokens between the engine that builds them and the service that checks them.
// Input, one field per line: file path, file key, callback URL, Access Key, Secret Key, file size,
// "public" or not. The whole input is also offered to the service as a token and as a request body.
// Must hold: a token the engine builds either verifies and gives back exactly what was put in, or
// is refused (by the builder or with a service status); arbitrary text never verifies.
#include <cstdint>
#include <optional>
#include <string>

#include <cJSON.h>

#include "fuzz_support.h"
#include "protocol.h"
#include "qcp_common/c_handles.h"
#include "quilloncloud/upload_token.h"

namespace {

constexpr int64_t now = 1797300000;  // a fixed clock: the seed tokens stay valid
constexpr uint64_t max_file_size = uint64_t{1} << 40;

bool acceptable_name(const std::string& name) {
    return !name.empty() && name != "." && name != "..";
}

// Only one account exists, and its secret is a fixed one: unsigned text must never get through.
vod_service::SecretLookup fixed_account() {
    return [](std::string_view key) -> std::optional<std::string> {
        if (key == "fuzz-access-key")
            return std::string("fuzz-secret-key");
        return std::nullopt;
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = fuzz::text_of(data, size);

    // Arbitrary text as a token and as a request body: refused, or a real signed token.
    const vod_service::TokenVerdict as_token =
        vod_service::verify_upload_token(input, fixed_account(), now, max_file_size);
    if (as_token.status == vod_service::kStatusSuccess) {
        FUZZ_CHECK(as_token.access_key == "fuzz-access-key");
        FUZZ_CHECK(acceptable_name(as_token.policy.filename));
        FUZZ_CHECK(as_token.policy.filesize >= 1 && as_token.policy.filesize <= max_file_size);
        FUZZ_CHECK(as_token.policy.deadline >= now);
    }
    vod_service::verify_upload_request(input, fixed_account(), now, max_file_size);

    std::string_view rest = input;
    const std::string path = fuzz::take_line(rest);
    const std::string file_key = fuzz::take_line(rest);
    const std::string callback_url = fuzz::take_line(rest);
    const std::string access_key = fuzz::take_line(rest);
    const std::string secret_key = fuzz::take_line(rest);
    const uint64_t file_size = fuzz::leading_number(fuzz::take_line(rest));
    const bool is_public = fuzz::take_line(rest) == "public";

    const std::string token = quilloncloudpublish::build_upload_token(
        path, file_size, access_key, secret_key, file_key, callback_url, is_public, now);
    if (token.empty())
        return 0;  // refused by the builder (an over-long or NUL-holding value)

    const vod_service::SecretLookup secrets =
        [&](std::string_view key) -> std::optional<std::string> {
        if (key == access_key)
            return secret_key;
        return std::nullopt;
    };
    const vod_service::TokenVerdict verdict =
        vod_service::verify_upload_token(token, secrets, now, max_file_size);
    const std::string file_name = path.substr(path.rfind('/') + 1);
    const bool expected = !access_key.empty() && acceptable_name(file_name) && file_size >= 1 &&
                          file_size <= max_file_size;
    FUZZ_CHECK((verdict.status == vod_service::kStatusSuccess) == expected);
    if (!expected)
        return 0;
    FUZZ_CHECK(verdict.access_key == access_key);
    FUZZ_CHECK(verdict.policy.filename == file_name);
    FUZZ_CHECK(verdict.policy.filekey == file_key);
    FUZZ_CHECK(verdict.policy.callbackurl == callback_url);
    FUZZ_CHECK(verdict.policy.filesize == file_size);
    FUZZ_CHECK(verdict.policy.filetype == (is_public ? 1 : 0));
    FUZZ_CHECK(verdict.policy.deadline > now);

    // The same token inside a request body written as the engine writes it.
    std::string body;
    {
        quilloncloudpublish::json_ptr object(cJSON_CreateObject());
        FUZZ_CHECK(object && cJSON_AddStringToObject(object.get(), "token", token.c_str()));
        quilloncloudpublish::json_text_ptr printed(cJSON_PrintUnformatted(object.get()));
        FUZZ_CHECK(printed);
        body = printed.get();
    }
    FUZZ_CHECK(vod_service::verify_upload_request(body, secrets, now, max_file_size).status ==
               vod_service::kStatusSuccess);
    // Any change to the signed part is refused.
    std::string tampered = token;
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    FUZZ_CHECK(vod_service::verify_upload_token(tampered, secrets, now, max_file_size).status !=
               vod_service::kStatusSuccess);
    return 0;
}
