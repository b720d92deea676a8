// What the service's MD5 tests and its fuzz target hold its digests against: OpenSSL's MD5, and a
// driver that takes several messages through absorb_many the way the digest desk can, so that
// lanes run out at different times.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "md5_lanes.h"

namespace qcp_test {

// OpenSSL's MD5 of the bytes in lower-case hex; empty if OpenSSL fails.
inline std::string openssl_md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 15]);
    }
    return hex;
}

// The digests of the messages, their whole blocks through absorb_many: each call takes, for
// every message that still has whole blocks, as many as all of them have left (at most
// `per_call`), so that as the shorter ones run out the rest go on with fewer lanes, down to one.
// Each message's tail goes to finish_hex.
inline std::vector<std::string> service_md5_together(const std::vector<std::string>& messages,
                                                     vod_service::md5::Lanes lanes,
                                                     std::size_t per_call = SIZE_MAX) {
    namespace md5 = vod_service::md5;
    const auto bytes_of = [](const std::string& text) {
        return reinterpret_cast<const unsigned char*>(text.data());
    };
    std::vector<md5::State> states(messages.size());
    std::vector<std::size_t> done(messages.size(), 0);
    for (;;) {
        std::vector<md5::State*> busy;
        std::vector<const unsigned char*> data;
        std::size_t blocks = per_call;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const std::size_t left = messages[i].size() / md5::kBlockBytes - done[i];
            if (left == 0)
                continue;
            busy.push_back(&states[i]);
            data.push_back(bytes_of(messages[i]) + done[i] * md5::kBlockBytes);
            blocks = std::min(blocks, left);
        }
        if (busy.empty())
            break;
        md5::absorb_many(busy.data(), data.data(), busy.size(), blocks, lanes);
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i].size() / md5::kBlockBytes > done[i])
                done[i] += blocks;
    }
    std::vector<std::string> digests;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::size_t at = done[i] * md5::kBlockBytes;
        digests.push_back(md5::finish_hex(states[i], bytes_of(messages[i]) + at,
                                          messages[i].size() - at, messages[i].size()));
    }
    return digests;
}

}  // namespace qcp_test
