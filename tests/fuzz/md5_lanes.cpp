// The MD5 of several messages at once, the engine's (md5_hex_many) and the service's
// (absorb_many), on the eight AVX2 lanes and on the scalar chains. Input: a count byte, then two
// bytes (little-endian) of length for each message, one byte for how many blocks the service
// takes per call, and the bytes the messages are cut from (each starts at its own offset in them
// and repeats them as far as its length needs, so short inputs make long messages).
// Must hold: every digest is OpenSSL's, whatever the lengths beside it and however the service
// splits its calls.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "md5_lanes.h"
#include "qcp_common/digest.h"
#include "service_md5_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // Up to twelve: more than eight makes the engine hand a freed lane to the next message.
    const size_t count = 1 + data[0] % 12;
    if (size < 1 + 2 * count + 1)
        return 0;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < count; ++i)
        lengths.push_back(data[1 + 2 * i] | size_t{data[2 + 2 * i]} << 8);
    const size_t per_call = 1 + data[1 + 2 * count];
    const std::string_view source(reinterpret_cast<const char*>(data) + 2 + 2 * count,
                                  size - 2 - 2 * count);
    std::vector<std::string> messages;
    for (size_t i = 0; i < count; ++i) {
        std::string message(lengths[i], '\0');
        for (size_t k = 0; k < message.size() && !source.empty(); ++k)
            message[k] = source[(i + k) % source.size()];
        messages.push_back(std::move(message));
    }
    std::vector<std::string> expected;
    for (const auto& message : messages)
        expected.push_back(qcp_test::openssl_md5_hex(message));

    const std::vector<std::string_view> views(messages.begin(), messages.end());
    for (const auto lanes :
         {quilloncloudpublish::md5_lanes::eight_avx2, quilloncloudpublish::md5_lanes::two_scalar})
        FUZZ_CHECK(quilloncloudpublish::md5_hex_many(views, lanes) == expected);
    for (const auto lanes :
         {vod_service::md5::Lanes::kAvx2Eight, vod_service::md5::Lanes::kScalarPairs})
        FUZZ_CHECK(qcp_test::service_md5_together(messages, lanes, per_call) == expected);
    return 0;
}
