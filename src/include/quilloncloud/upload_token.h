// The upload token: Access Key, HMAC-SHA1 signature and base64 policy joined by ':'.
#pragma once

#include <cstdint>
#include <string>

namespace quilloncloudpublish {

// Inputs are UTF-8 (the Access Key and Secret Key are used as their bytes). file_path is a full
// local path with '/' separators; the policy's "filename" is the part after the last '/'.
// Returns the token, or the empty string when the name, file key, callback URL, Access Key or
// Secret Key is longer than 4095 bytes (an over-long value is refused whole, never cut) or the
// policy could not be built.
// Pure apart from reading the clock: any thread.
std::string build_upload_token(const std::string& file_path, uint64_t file_size,
                               const std::string& access_key, const std::string& secret_key,
                               const std::string& file_key, const std::string& callback_url,
                               bool is_public);

// The same with the current time given in seconds since 1970-01-01 UTC (for tests).
std::string build_upload_token(const std::string& file_path, uint64_t file_size,
                               const std::string& access_key, const std::string& secret_key,
                               const std::string& file_key, const std::string& callback_url,
                               bool is_public, int64_t now_seconds);

// The compact policy JSON text (before base64), exposed for the engine's tests.
std::string build_upload_policy(const std::string& file_name, uint64_t file_size,
                                const std::string& file_key, const std::string& callback_url,
                                bool is_public, int64_t deadline);

}  // namespace quilloncloudpublish
