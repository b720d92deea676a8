// Pure pieces of the upload protocol as the service sees it: token checking, header parsing,
// held-span bookkeeping and the hashing they need. Nothing here touches the network or the disk,
// so every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod_service {

// Service status codes this program answers with.
inline constexpr int kStatusSuccess = 0;
inline constexpr int kStatusSystemError = 99;
inline constexpr int kStatusNotSupported = 131;
inline constexpr int kStatusInvalidUser = 132;
inline constexpr int kStatusInvalidRequest = 134;
inline constexpr int kStatusFileTooLarge = 136;
inline constexpr int kStatusExpired = 137;

// Longest file name, file key or callback URL a policy may carry (bytes of UTF-8).
inline constexpr std::size_t kMaxPolicyText = 4095;

std::string base64_encode(std::string_view bytes);
// Strict standard base64 (padding required, no whitespace); nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);
std::string hex_lower(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// An HMAC key: a type of its own, so that a key and a message passed the wrong way round do not
// compile.
struct HmacKey {
    std::string_view bytes;
};

std::string hmac_sha1(HmacKey key, std::string_view message);    // 20 raw bytes
std::string hmac_sha256(HmacKey key, std::string_view message);  // 32 raw bytes

struct UploadPolicy {
    std::string filename;
    std::string filekey;
    std::uint64_t filesize = 0;
    int filetype = 0;
    std::int64_t deadline = 0;
    std::string callbackurl;
};

struct TokenVerdict {
    int status = kStatusSystemError;  // 0 when the token authorises `policy`
    std::string access_key;
    UploadPolicy policy;
};

// Returns the secret of an Access Key, or nullopt when the key is unknown.
using SecretLookup = std::function<std::optional<std::string>(std::string_view access_key)>;

// Checks an upload token "ACCESS_KEY:SIGNATURE:POLICY". The signature is checked before the policy
// is decoded, so nothing unauthenticated reaches the JSON parser. `now` is seconds since the epoch.
TokenVerdict verify_upload_token(std::string_view token, const SecretLookup& secrets,
                                 std::int64_t now, std::uint64_t max_file_size);

// Reads the body of an upload request ({"token":"..."}) and checks its token.
TokenVerdict verify_upload_request(std::string_view body, const SecretLookup& secrets,
                                   std::int64_t now, std::uint64_t max_file_size);

// "bytes FIRST-LAST/TOTAL" (a block) or "bytes */TOTAL" (a scene query).
struct ContentRange {
    bool query = false;  // the "*/TOTAL" form
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// A block's Content-MD5: 32 hex digits in either case, given back in lower case to compare with
// md5_hex; nullopt for anything else.
std::optional<std::string> parse_content_md5(std::string_view value);

// Inclusive byte spans held by the service, kept sorted, disjoint and non-touching.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const Span&) const = default;
};

class SpanSet {
  public:
    // Union with [first, last]; first <= last is the caller's duty.
    void add(std::uint64_t first, std::uint64_t last);
    // How many spans the set would hold after add(first, last), without changing it.
    std::size_t count_after_add(std::uint64_t first, std::uint64_t last) const;
    bool covers(std::uint64_t first, std::uint64_t last) const;
    // The parts of [first, last] the set does not hold, in order.
    std::vector<Span> gaps(std::uint64_t first, std::uint64_t last) const;
    const std::vector<Span>& spans() const { return spans_; }
    std::size_t size() const { return spans_.size(); }
    bool empty() const { return spans_.empty(); }
    // "0-1048575,2097152-4194303": the value of a 308 answer's Range header.
    std::string to_range_header() const;

  private:
    std::vector<Span> spans_;
};

// Percent-encodes everything but unreserved characters (RFC 3986), for URL path segments.
std::string url_escape(std::string_view text);
// Decodes %XX escapes of a request's path; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vod_service
