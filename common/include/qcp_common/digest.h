// Digests and encodings the upload protocol is made of, for the engine and the tools that talk
// to a service as it does (tests, benchmarks). Pure functions, over OpenSSL but for the MD5 of
// several strings at once: any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// How many MD5 chains one pass runs side by side: eight in the 32-bit lanes of AVX2 registers,
// or the two scalar chains of md5_hex_pair.
enum class md5_lanes { two_scalar, eight_avx2 };

// eight_avx2 where this processor has AVX2, two_scalar elsewhere.
md5_lanes md5_best_lanes();

// The MD5 digest of each message, as md5_hex gives it, in the same order; up to eight at a time
// share a pass, and a lane a message leaves takes the next one. Any count and any mix of
// lengths; messages of about the same length keep the lanes fullest. `lanes` is at most what
// the processor has: eight_avx2 without AVX2 runs the two scalar chains.
std::vector<std::string> md5_hex_many(std::span<const std::string_view> messages,
                                      md5_lanes lanes = md5_best_lanes());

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
