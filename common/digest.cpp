/*
 * Wraps OpenSSL's one-shot calls for MD5, Base64 and HMAC-SHA1 and returns the results as strings.
 * The two digest functions give an empty string when OpenSSL fails.
 */
#include "qcp_common/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quilloncloudpublish {

std::string md5_hex(const void* data, size_t count) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, count, digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    // The high half of each byte comes first: 0x3A becomes "3a".
    for (unsigned int i = 0; i < length; ++i) {
        text[i * 2] = hex[digest[i] >> 4];
        text[i * 2 + 1] = hex[digest[i] & 0x0F];
    }
    return text;
}

std::string base64_encode(const void* data, size_t length) {
    if (length == 0)
        return std::string();
    // EVP_EncodeBlock never inserts line breaks, unlike the streaming encoder.
    std::string result(4 * ((length + 2) / 3), '\0');
    const unsigned char* input = static_cast<const unsigned char*>(data);
    size_t written = 0;
    // EVP_EncodeBlock takes an int length: feed it in chunks that are multiples of 3 bytes.
    constexpr size_t chunk = 3 * (1 << 28);
    while (length > 0) {
        const size_t n = length < chunk ? length : chunk;
        // Full chunks encode without padding, so '=' can only appear at the very end and the
        // pieces join into one encoding. Each call also writes a NUL after its output: the next
        // call overwrites it, and the last one falls on the string's own terminator.
        written += static_cast<size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(result.data()) + written, input, static_cast<int>(n)));
        input += n;
        length -= n;
    }
    result.resize(written);
    return result;
}

std::string hmac_sha1(hmac_key key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (!HMAC(EVP_sha1(), key.bytes.data(), static_cast<int>(key.bytes.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
              &digest_length))
        return std::string();
    // The raw bytes, 20 for SHA-1, may contain a NUL, so the length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(digest), digest_length);
}

}  // namespace quilloncloudpublish
