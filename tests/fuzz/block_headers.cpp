// A block request's headers as the service reads them. Input: the Content-Range value on the first
// line, the Content-MD5 value on the second, the block's bytes after it.
// Must hold: an accepted range is a real span of the file (or the "*/TOTAL" query) and reads the
// same when written out again; the engine's own Content-Range always reads back as written; a
// digest is accepted exactly when it is 32 hex digits, the engine's digest of the body matches
// the service's in either letter case, and the service's own MD5 agrees with OpenSSL's however the
// body is fed to it.
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "md5_lanes.h"
#include "net/http_file_uploader.h"
#include "protocol.h"
#include "qcp_common/digest.h"

namespace {

bool all_hex(const std::string& text) {
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = fuzz::text_of(data, size);
    std::string_view rest = input;
    const std::string range_value = fuzz::take_line(rest);
    const std::string md5_value = fuzz::take_line(rest);

    if (const auto range = vod_service::parse_content_range(range_value)) {
        const std::string total = std::to_string(range->total);
        if (range->query) {
            FUZZ_CHECK(vod_service::parse_content_range("bytes */" + total)->query);
        } else {
            FUZZ_CHECK(range->first <= range->last && range->last < range->total);
            const auto again =
                vod_service::parse_content_range("bytes " + std::to_string(range->first) + "-" +
                                                 std::to_string(range->last) + "/" + total);
            FUZZ_CHECK(again && !again->query && again->first == range->first &&
                       again->last == range->last && again->total == range->total);
            // The engine writes 63-bit positions: within them it names the same span.
            if (range->total <= static_cast<uint64_t>(INT64_MAX)) {
                const auto engine =
                    vod_service::parse_content_range(quilloncloudpublish::content_range_text(
                        range->first, static_cast<int64_t>(range->last - range->first + 1),
                        static_cast<int64_t>(range->total)));
                FUZZ_CHECK(engine && engine->first == range->first && engine->last == range->last &&
                           engine->total == range->total);
            }
        }
    }

    const auto digest = vod_service::parse_content_md5(md5_value);
    FUZZ_CHECK(digest.has_value() == (md5_value.size() == 32 && all_hex(md5_value)));
    if (digest) {
        for (size_t i = 0; i < 32; ++i) {
            FUZZ_CHECK((*digest)[i] == std::tolower(static_cast<unsigned char>(md5_value[i])));
        }
    }
    const std::string body(rest);
    const std::string sent = quilloncloudpublish::md5_hex(body.data(), body.size());
    const std::string computed = vod_service::md5_hex(body);
    FUZZ_CHECK(vod_service::parse_content_md5(sent) == computed);
    std::string upper = sent;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    FUZZ_CHECK(vod_service::parse_content_md5(upper) == computed);
    // The digest the service answers by: fed in two pieces, as a body arrives, and paired with
    // another body (here the same bytes, and their first half).
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    const std::size_t blocks = body.size() / vod_service::md5::kBlockBytes;
    const std::size_t done = blocks * vod_service::md5::kBlockBytes;
    vod_service::md5::State alone;
    vod_service::md5::absorb(alone, bytes, blocks / 2);
    vod_service::md5::absorb(alone, bytes + blocks / 2 * vod_service::md5::kBlockBytes,
                             blocks - blocks / 2);
    FUZZ_CHECK(vod_service::md5::finish_hex(alone, bytes + done, body.size() - done, body.size()) ==
               computed);
    vod_service::md5::State first, second;
    vod_service::md5::absorb_pair(first, bytes, second, bytes, blocks / 2);
    vod_service::md5::absorb(first, bytes + blocks / 2 * vod_service::md5::kBlockBytes,
                             blocks - blocks / 2);
    FUZZ_CHECK(vod_service::md5::finish_hex(first, bytes + done, body.size() - done, body.size()) ==
               computed);
    const std::size_t half_done = blocks / 2 * vod_service::md5::kBlockBytes;
    FUZZ_CHECK(vod_service::md5::finish_hex(second, bytes + half_done, body.size() / 2 - half_done,
                                            body.size() / 2) ==
               vod_service::md5_hex(std::string_view(body).substr(0, body.size() / 2)));
    return 0;
}
