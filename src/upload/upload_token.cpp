#include "quilloncloud/upload_token.h"

#include <chrono>
#include <memory>

#include <cjson/cJSON.h>

#include "base/helpers.h"
#include "qcp_common/c_handles.h"
#include "qcp_common/digest.h"

namespace quilloncloudpublish {

namespace {

// The front end converts each of these values through a 4096-byte buffer; a longer value is
// refused as a whole rather than cut, so a token never names a different file or callback.
constexpr size_t max_value_length = 4095;

constexpr int64_t token_lifetime_seconds = 360000;  // 100 hours

bool acceptable_value(const std::string& value) {
    // cJSON takes C strings: an embedded NUL would silently cut the value.
    return value.size() <= max_value_length && value.find('\0') == std::string::npos;
}

// cJSON stores numbers as double and may print large ones in exponent form or round them, so
// integers go in as their exact decimal text.
bool add_integer(cJSON* object, const char* name, int64_t value) {
    return cJSON_AddRawToObject(object, name, int64_to_text(value).c_str()) != nullptr;
}

bool add_unsigned(cJSON* object, const char* name, uint64_t value) {
    return cJSON_AddRawToObject(
               object, name, format_text("%llu", static_cast<unsigned long long>(value)).c_str()) !=
           nullptr;
}

}  // namespace

std::string build_upload_policy(const std::string& file_name, uint64_t file_size,
                                const std::string& file_key, const std::string& callback_url,
                                bool is_public, int64_t deadline) {
    if (!acceptable_value(file_name) || !acceptable_value(file_key) ||
        !acceptable_value(callback_url))
        return std::string();

    json_ptr policy(cJSON_CreateObject());
    if (!policy)
        return std::string();
    cJSON* object = policy.get();
    // The service expects exactly these members in exactly this order.
    const bool built = add_integer(object, "uptype", 1) && add_integer(object, "servicetype", 1) &&
                       cJSON_AddStringToObject(object, "filename", file_name.c_str()) &&
                       cJSON_AddStringToObject(object, "filekey", file_key.c_str()) &&
                       add_unsigned(object, "filesize", file_size) &&
                       add_integer(object, "filetype", is_public ? 1 : 0) &&
                       add_integer(object, "deadline", deadline) &&
                       cJSON_AddStringToObject(object, "callbackurl", callback_url.c_str());
    if (!built)
        return std::string();

    json_text_ptr text(cJSON_PrintUnformatted(object));
    if (!text)
        return std::string();
    return std::string(text.get());
}

std::string build_upload_token(const std::string& file_path, uint64_t file_size,
                               const std::string& access_key, const std::string& secret_key,
                               const std::string& file_key, const std::string& callback_url,
                               bool is_public, int64_t now_seconds) {
    // The keys obey the same limit as the policy's texts: an over-long key is refused whole.
    if (!acceptable_value(access_key) || !acceptable_value(secret_key))
        return std::string();
    const int slash = last_of(file_path, "/");
    const std::string file_name =
        slash < 0 ? file_path : file_path.substr(static_cast<size_t>(slash) + 1);

    const std::string policy_json =
        build_upload_policy(file_name, file_size, file_key, callback_url, is_public,
                            now_seconds + token_lifetime_seconds);
    if (policy_json.empty())
        return std::string();

    const std::string policy = base64_encode(policy_json.data(), policy_json.size());
    const std::string digest = hmac_sha1(hmac_key{secret_key}, policy);
    if (digest.empty())
        return std::string();
    const std::string signature = base64_encode(digest.data(), digest.size());
    return access_key + ":" + signature + ":" + policy;
}

std::string build_upload_token(const std::string& file_path, uint64_t file_size,
                               const std::string& access_key, const std::string& secret_key,
                               const std::string& file_key, const std::string& callback_url,
                               bool is_public) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return build_upload_token(file_path, file_size, access_key, secret_key, file_key, callback_url,
                              is_public, now);
}

}  // namespace quilloncloudpublish
