/*
 * Checks signed upload tokens, parses range and digest headers, and keeps the set of byte spans
 * already held. A request body yields a token, which is split, matched against an HMAC made with
 * the looked-up secret, and then has its policy decoded and checked field by field; the first
 * failing check decides the status. The span code relies on a sorted vector whose neighbours have
 * at least one byte between them, so its lookups are binary searches and a merge replaces one
 * contiguous run. Parsers report bad input as nullopt instead of a partial result.
 */
#include "protocol.h"

#include "json_owner.h"

#include <cJSON.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace vod_service {
namespace {

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Stays at the maximum instead of wrapping to 0, which would make a span ending there appear to
// end before the others begin.
std::uint64_t saturating_next(std::uint64_t v) {
    return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// A JSON number that is a whole value doubles can represent exactly.
std::optional<std::int64_t> whole_number(const cJSON* item) {
    if (!cJSON_IsNumber(item))
        return std::nullopt;
    // valuedouble is read because cJSON clamps valueint to the range of int, which would corrupt a
    // large file size. A null item, as for a missing member, has already failed cJSON_IsNumber.
    const double v = item->valuedouble;
    constexpr double kExactLimit = 9007199254740992.0;  // 2^53
    // 3.0 passes as 3 and 3.5 is refused. Infinity equals its own trunc, so it needs the separate
    // finite test, and the limit also keeps the cast to int64 within range.
    if (!std::isfinite(v) || std::trunc(v) != v || v > kExactLimit || v < -kExactLimit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

std::optional<std::string> bounded_string(const cJSON* item) {
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        return std::nullopt;
    std::string value = item->valuestring;
    // The length is counted in bytes, and exactly kMaxPolicyText of them is still accepted. An
    // empty string is a valid value here, so a caller that needs text must test for it.
    if (value.size() > kMaxPolicyText)
        return std::nullopt;
    return value;
}

// cJSON turns "\u0000" into a terminator and silently cuts the string there; a policy that asks
// for a NUL inside a name is refused rather than read as a shorter name.
bool holds_nul_escape(std::string_view json) {
    // Six characters make up the shortest match, so the loop may stop once fewer remain, and the
    // reads at i + 1 and i + 2 stay in bounds.
    for (std::size_t i = 0; i + 6 <= json.size(); ++i) {
        if (json[i] == '\\' && (json[i + 1] == 'u' || json[i + 1] == 'U') &&
            json.substr(i + 2, 4) == "0000") {
            return true;
        }
        if (json[i] == '\\')
            ++i;  // skip the escaped character, so "\\u0000" is plain text
    }
    return false;
}

bool acceptable_file_name(std::string_view name) {
    // Just the whole names "." and ".." are refused; dots inside a longer name, as in "a..b", are
    // fine.
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    // Nineteen digits reach at most 9999999999999999999, which is below the 64-bit maximum of
    // about 1.8e19, so an accepted length can't overflow.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first non-digit, so "12x" would read as 12 without the end
    // test. It takes no sign or leading space for an unsigned value.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The key and policy keep their defaults, so a refusal carries nothing from the token.
TokenVerdict refuse(int status) {
    TokenVerdict verdict;
    verdict.status = status;
    return verdict;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // Each group of up to three bytes becomes four characters, and EVP_EncodeBlock also writes a
    // terminating NUL, hence the extra byte. A 20-byte digest needs 4 * 7 + 1 = 29 bytes and is
    // trimmed to 28 below.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0 ||
        text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (text.back() == '=')
        ++padding;
    if (text[text.size() - 2] == '=')
        ++padding;
    // EVP_DecodeBlock tolerates surrounding whitespace, so strictness has to come from this loop.
    // It also catches '=' anywhere before the counted padding.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!is_base64_char(text[i]))
            return std::nullopt;
    }
    if (padding == 1 && text[text.size() - 2] == '=')
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) < padding)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes. "TQ==" gives n = 3 with two padding
    // characters, so one real byte is kept.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would index before kDigits. Byte 0xAF gives 10
    // and 15, hence "af".
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

namespace {
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(),
             digest, &length) == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}
}  // namespace

std::string hmac_sha1(HmacKey key, std::string_view message) {
    return hmac(EVP_sha1(), key.bytes, message);
}

std::string hmac_sha256(HmacKey key, std::string_view message) {
    return hmac(EVP_sha256(), key.bytes, message);
}

TokenVerdict verify_upload_token(std::string_view token, const SecretLookup& secrets,
                                 std::int64_t now, std::uint64_t max_file_size) {
    // Splitting from the right lets an access key contain colons, while base64 text has none. In
    // "AK:SIG:POL" the colons are at 6 and 2. A colon at 0 is refused first, since last_colon - 1
    // would wrap and restart the search from the end.
    const auto last_colon = token.rfind(':');
    if (last_colon == std::string_view::npos || last_colon == 0)
        return refuse(kStatusInvalidRequest);
    const auto middle_colon = token.rfind(':', last_colon - 1);
    if (middle_colon == std::string_view::npos)
        return refuse(kStatusInvalidRequest);
    const std::string_view access_key = token.substr(0, middle_colon);
    const std::string_view signature =
        token.substr(middle_colon + 1, last_colon - middle_colon - 1);
    const std::string_view policy_text = token.substr(last_colon + 1);
    if (access_key.empty())
        return refuse(kStatusInvalidUser);

    const std::optional<std::string> secret = secrets(access_key);
    if (!secret)
        return refuse(kStatusInvalidUser);
    // The signature covers the policy as sent, still in base64, so it can be checked before any
    // decoding. Re-encoding or trimming policy_text first would break valid tokens.
    const std::string expected = base64_encode(hmac_sha1(HmacKey{*secret}, policy_text));
    // CRYPTO_memcmp takes a single length, so sizes must match first; its running time doesn't
    // depend on where the bytes differ.
    if (expected.size() != signature.size() ||
        CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0) {
        return refuse(kStatusInvalidUser);
    }

    const std::optional<std::string> json_text = base64_decode(policy_text);
    // A raw NUL byte would cut a cJSON string short just as the escaped form does, so both are
    // refused before parsing.
    if (!json_text || json_text->find('\0') != std::string::npos || holds_nul_escape(*json_text)) {
        return refuse(kStatusInvalidRequest);
    }
    JsonPtr policy(cJSON_ParseWithLength(json_text->data(), json_text->size()));
    if (!policy || !cJSON_IsObject(policy.get()))
        return refuse(kStatusInvalidRequest);
    // A missing member comes back as null, which whole_number and bounded_string turn into
    // nullopt, so absent and wrongly typed members are refused alike.
    auto member = [&](const char* name) {
        return cJSON_GetObjectItemCaseSensitive(policy.get(), name);
    };
    const auto uptype = whole_number(member("uptype"));
    const auto servicetype = whole_number(member("servicetype"));
    const auto filename = bounded_string(member("filename"));
    const auto filekey = bounded_string(member("filekey"));
    const auto filesize = whole_number(member("filesize"));
    const auto filetype = whole_number(member("filetype"));
    const auto deadline = whole_number(member("deadline"));
    const auto callbackurl = bounded_string(member("callbackurl"));
    if (!uptype || !servicetype || !filename || !filekey || !filesize || !filetype || !deadline ||
        !callbackurl) {
        return refuse(kStatusInvalidRequest);
    }
    if (!acceptable_file_name(*filename) || *filesize < 1 || (*filetype != 0 && *filetype != 1)) {
        return refuse(kStatusInvalidRequest);
    }
    // Malformed policies have been answered by now, so the order from here settles which status a
    // token with several problems gets: unsupported, then expired, then too large.
    if (*uptype != 1 || *servicetype != 1)
        return refuse(kStatusNotSupported);
    // A deadline equal to now is still accepted.
    if (*deadline < now)
        return refuse(kStatusExpired);
    // The cast can't turn a negative size into a huge one, because sizes below 1 were refused
    // above.
    if (static_cast<std::uint64_t>(*filesize) > max_file_size)
        return refuse(kStatusFileTooLarge);

    TokenVerdict verdict;
    verdict.status = kStatusSuccess;
    verdict.access_key = std::string(access_key);
    verdict.policy.filename = *filename;
    verdict.policy.filekey = *filekey;
    verdict.policy.filesize = static_cast<std::uint64_t>(*filesize);
    verdict.policy.filetype = static_cast<int>(*filetype);
    verdict.policy.deadline = *deadline;
    verdict.policy.callbackurl = *callbackurl;
    return verdict;
}

TokenVerdict verify_upload_request(std::string_view body, const SecretLookup& secrets,
                                   std::int64_t now, std::uint64_t max_file_size) {
    JsonPtr request(cJSON_ParseWithLength(body.data(), body.size()));
    if (!request || !cJSON_IsObject(request.get()))
        return refuse(kStatusInvalidRequest);
    const cJSON* token = cJSON_GetObjectItem(request.get(), "token");
    if (!cJSON_IsString(token) || token->valuestring == nullptr) {
        return refuse(kStatusInvalidRequest);
    }
    // The token text lives inside the cJSON tree, so request must outlive this call. The verdict
    // holds its own strings.
    return verify_upload_token(token->valuestring, secrets, now, max_file_size);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    constexpr std::string_view kUnit = "bytes ";
    if (value.size() <= kUnit.size() || value.substr(0, kUnit.size()) != kUnit)
        return std::nullopt;
    value.remove_prefix(kUnit.size());
    const auto slash = value.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    // The split is at the first slash, so a second one lands in the total and makes parse_decimal
    // refuse it.
    const auto total = parse_decimal(value.substr(slash + 1));
    if (!total)
        return std::nullopt;
    const std::string_view span = value.substr(0, slash);
    ContentRange range;
    range.total = *total;
    // A query leaves first and last at 0, so callers must look at query before using them. A total
    // of 0 is accepted in this form.
    if (span == "*") {
        range.query = true;
        return range;
    }
    const auto dash = span.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto first = parse_decimal(span.substr(0, dash));
    const auto last = parse_decimal(span.substr(dash + 1));
    // For "bytes 0-1023/4096" the checks are 0 <= 1023 and 1023 < 4096. Positions are inclusive,
    // so last equal to total is already one byte too far, and a block can't have a total of 0.
    if (!first || !last || *first > *last || *last >= *total)
        return std::nullopt;
    range.first = *first;
    range.last = *last;
    return range;
}

std::optional<std::string> parse_content_md5(std::string_view value) {
    if (value.size() != 32)
        return std::nullopt;
    std::string digest(value);
    for (char& c : digest) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return digest;
}

namespace {
// The spans that overlap or touch [first, last]: [lo, hi).
template <class Vector>
auto touching(Vector& spans, std::uint64_t first, std::uint64_t last) {
    // Both searches need the spans sorted and disjoint. With 0-9 and 20-29 held, the range 10-19
    // selects both: 9 + 1 is not below 10, and 20 is not above 19 + 1. The template lets add
    // receive mutable iterators and const callers constant ones.
    auto lo = std::partition_point(spans.begin(), spans.end(),
                                   [&](const Span& s) { return saturating_next(s.last) < first; });
    auto hi = std::partition_point(lo, spans.end(),
                                   [&](const Span& s) { return s.first <= saturating_next(last); });
    return std::pair(lo, hi);
}
}  // namespace

void SpanSet::add(std::uint64_t first, std::uint64_t last) {
    auto [lo, hi] = touching(spans_, first, last);
    if (lo == hi) {
        // Nothing overlaps or touches, and lo is the first span beyond the new one, so inserting
        // there keeps the order.
        spans_.insert(lo, Span{first, last});
        return;
    }
    // Sorted order means the run's outer limits are in its first and last spans. They are read
    // before *lo is overwritten, because the run may be a single span. Adding 10-19 to 0-9 and
    // 20-29 leaves 0-29.
    const Span merged{std::min(first, lo->first), std::max(last, std::prev(hi)->last)};
    *lo = merged;
    spans_.erase(std::next(lo), hi);
}

std::size_t SpanSet::count_after_add(std::uint64_t first, std::uint64_t last) const {
    auto [lo, hi] = touching(spans_, first, last);
    // The touched run collapses into one span: two held spans joined by the new one give 2 - 2 + 1
    // = 1. An empty run simply adds one.
    return spans_.size() - static_cast<std::size_t>(hi - lo) + 1;
}

bool SpanSet::covers(std::uint64_t first, std::uint64_t last) const {
    auto it = std::partition_point(spans_.begin(), spans_.end(),
                                   [&](const Span& s) { return s.first <= first; });
    if (it == spans_.begin())
        return false;
    // Touching spans are merged on entry, so a fully held range must lie within one span, and the
    // last one starting at or before first is the sole candidate.
    return std::prev(it)->last >= last;
}

std::vector<Span> SpanSet::gaps(std::uint64_t first, std::uint64_t last) const {
    std::vector<Span> out;
    std::uint64_t next = first;  // the first byte not yet known to be held or listed
    auto it = std::partition_point(spans_.begin(), spans_.end(),
                                   [&](const Span& s) { return s.last < first; });
    for (; it != spans_.end() && it->first <= last; ++it) {
        if (it->first > next)
            out.push_back(Span{next, it->first - 1});
        // Returning here also protects the addition below: past this test it->last is less than
        // last, so adding 1 can't overflow.
        if (it->last >= last)
            return out;
        next = it->last + 1;
    }
    // Reached when no span extends to last, so the tail is missing. With 10-19 held, gaps(0, 29)
    // lists 0-9, moves next to 20 and ends with 20-29.
    out.push_back(Span{next, last});
    return out;
}

std::string SpanSet::to_range_header() const {
    std::string out;
    for (const Span& s : spans_) {
        if (!out.empty())
            out += ',';
        out += std::to_string(s.first);
        out += '-';
        out += std::to_string(s.last);
    }
    return out;
}

std::string url_escape(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, so a multi-byte UTF-8 character yields one escape per byte. '/' becomes
    // %2F, which is why segments must be escaped separately, before they are joined into a path.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            // Output is not scanned again, so "%2541" becomes "%41" and not "A". The result may
            // contain '/' or NUL from escapes, so splitting a path after decoding can give
            // different segments than splitting before.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace vod_service
