// Digests and encodings the upload protocol is made of, for the engine and the tools that talk
// to a service as it does (tests, benchmarks). Pure functions, over OpenSSL but for the paired
// MD5: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quilloncloudpublish {

// 32 lower-case hexadecimal digits of the MD5 digest of the bytes; empty when OpenSSL fails.
std::string md5_hex(const void* data, size_t count);
inline std::string md5_hex(std::string_view bytes) {
    return md5_hex(bytes.data(), bytes.size());
}

// The MD5 digests of two byte strings, each as md5_hex gives it, worked out side by side: one
// MD5 leaves most of a core idle waiting on its own previous step, so a pair costs little more
// than either alone. The lengths may differ.
std::pair<std::string, std::string> md5_hex_pair(const void* first, size_t first_count,
                                                 const void* second, size_t second_count);

// Standard base64 with padding and without line breaks.
std::string base64_encode(const void* data, size_t length);
inline std::string base64_encode(std::string_view bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

// An HMAC key: a type of its own, so that a key and a message passed the wrong way round do not
// compile.
struct hmac_key {
    std::string_view bytes;
};

// HMAC-SHA1 of `message` under `key`: 20 raw bytes; empty when OpenSSL fails.
std::string hmac_sha1(hmac_key key, std::string_view message);

}  // namespace quilloncloudpublish
