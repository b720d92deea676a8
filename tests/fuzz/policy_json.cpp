// The policy JSON inside a token, as the service reads it once the signature holds. The fuzz
// bytes are the policy text; the target signs it with the account's secret, as only a holder of
// the secret could.
// Must hold: an accepted policy names a usable file within the limits and a deadline not passed,
// and the engine's writer, given what was read, writes a policy the service reads back the same.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "protocol.h"
#include "quilloncloud/upload_token.h"

namespace {

constexpr int64_t now = 1797300000;
constexpr uint64_t max_file_size = uint64_t{1} << 40;

vod_service::TokenVerdict verify_signed(const std::string& policy_json) {
    const std::string policy = vod_service::base64_encode(policy_json);
    const std::string token = "fuzz-access-key:" +
                              vod_service::base64_encode(vod_service::hmac_sha1(
                                  vod_service::HmacKey{"fuzz-secret-key"}, policy)) +
                              ":" + policy;
    return vod_service::verify_upload_token(
        token,
        [](std::string_view key) -> std::optional<std::string> {
            if (key == "fuzz-access-key")
                return std::string("fuzz-secret-key");
            return std::nullopt;
        },
        now, max_file_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;  // a token's policy is never empty
    const vod_service::TokenVerdict verdict = verify_signed(fuzz::text_of(data, size));
    if (verdict.status != vod_service::kStatusSuccess)
        return 0;
    const vod_service::UploadPolicy& policy = verdict.policy;
    FUZZ_CHECK(verdict.access_key == "fuzz-access-key");
    FUZZ_CHECK(!policy.filename.empty() && policy.filename != "." && policy.filename != "..");
    FUZZ_CHECK(policy.filename.find_first_of(std::string("/\0", 2)) == std::string::npos);
    FUZZ_CHECK(policy.filekey.find('\0') == std::string::npos);
    FUZZ_CHECK(policy.callbackurl.find('\0') == std::string::npos);
    FUZZ_CHECK(policy.filename.size() <= vod_service::kMaxPolicyText &&
               policy.filekey.size() <= vod_service::kMaxPolicyText &&
               policy.callbackurl.size() <= vod_service::kMaxPolicyText);
    FUZZ_CHECK(policy.filesize >= 1 && policy.filesize <= max_file_size);
    FUZZ_CHECK(policy.filetype == 0 || policy.filetype == 1);
    FUZZ_CHECK(policy.deadline >= now);

    const std::string again = quilloncloudpublish::build_upload_policy(
        policy.filename, policy.filesize, policy.filekey, policy.callbackurl, policy.filetype == 1,
        policy.deadline);
    FUZZ_CHECK(!again.empty());
    const vod_service::TokenVerdict reread = verify_signed(again);
    FUZZ_CHECK(reread.status == vod_service::kStatusSuccess);
    FUZZ_CHECK(reread.policy.filename == policy.filename);
    FUZZ_CHECK(reread.policy.filekey == policy.filekey);
    FUZZ_CHECK(reread.policy.callbackurl == policy.callbackurl);
    FUZZ_CHECK(reread.policy.filesize == policy.filesize);
    FUZZ_CHECK(reread.policy.filetype == policy.filetype);
    FUZZ_CHECK(reread.policy.deadline == policy.deadline);
    return 0;
}
