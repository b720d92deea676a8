// The service's pure pieces, table by table: held spans, Content-Range, base64 and the token.
#include <gtest/gtest.h>

#include "protocol.h"
#include "service_client.h"

namespace {

using namespace vod_service;

// Checks the service's parsing, range and digest functions by calling them directly, with no
// service running. The SpanSet tests add inclusive byte ranges and check how they merge, what is
// covered and which gaps a block would fill; the others cover Content-Range text, strict base64,
// MD5, HMAC-SHA1 and upload tokens. Most tests loop over a table and print the row's name or input
// on failure, so a broken row can be found. Tokens to verify are built by the service_test
// helpers, not by the code under test.
struct SpanCase {
    const char* name;
    std::vector<Span> added;
    std::string header;
};

TEST(ServiceSpanSet, MergesOverlappingAndTouchingSpans) {
    // Spans include both ends, so 0-9 and 10-14 touch, while 0-9 and 11-15 leave out byte 10. In
    // "single bytes", 3-3 and 1-1 stay apart until 2-2 joins both into 1-3. The last row reaches
    // UINT64_MAX, where a touching test written as last + 1 would wrap to 0.
    const std::vector<SpanCase> cases = {
        {"nothing", {}, ""},
        {"one", {{5, 9}}, "5-9"},
        {"touching after", {{0, 9}, {10, 14}}, "0-14"},
        {"touching before", {{10, 14}, {0, 9}}, "0-14"},
        {"gap of one byte", {{0, 9}, {11, 15}}, "0-9,11-15"},
        {"inside", {{0, 99}, {10, 20}}, "0-99"},
        {"covering several", {{10, 19}, {30, 39}, {50, 59}, {5, 55}}, "5-59"},
        {"sorted on insert", {{50, 59}, {10, 19}, {30, 39}}, "10-19,30-39,50-59"},
        {"single bytes", {{3, 3}, {1, 1}, {2, 2}}, "1-3"},
        {"at the top",
         {{0, 0}, {UINT64_MAX - 1, UINT64_MAX}},
         "0-0,18446744073709551614-18446744073709551615"},
    };
    for (const SpanCase& c : cases) {
        SpanSet set;
        for (const Span& s : c.added) {
            // Must be asked before add, as it predicts the size: with 1-1 and 3-3 held, adding 2-2
            // brings the count from two down to one.
            const std::size_t expected = set.count_after_add(s.first, s.last);
            set.add(s.first, s.last);
            EXPECT_EQ(set.size(), expected) << c.name;
        }
        EXPECT_EQ(set.to_range_header(), c.header) << c.name;
    }
}

TEST(ServiceSpanSet, CoversOnlyWhatOneSpanHolds) {
    SpanSet set;
    set.add(10, 19);
    set.add(30, 39);
    EXPECT_TRUE(set.covers(10, 19));
    EXPECT_TRUE(set.covers(12, 12));
    EXPECT_FALSE(set.covers(9, 12));
    // Both end bytes are held, but 20-29 between them is not, so checking only the ends would
    // wrongly pass.
    EXPECT_FALSE(set.covers(15, 30)) << "spans a gap";
    EXPECT_FALSE(set.covers(0, 0));
    EXPECT_FALSE(set.covers(40, 40));
}

struct GapCase {
    std::uint64_t first, last;
    std::vector<Span> gaps;
};

TEST(ServiceSpanSet, GapsAreWhatABlockWouldAddAndNothingHeld) {
    SpanSet set;
    set.add(10, 19);
    set.add(30, 39);
    // Held for the last row below, whose gap must stop at UINT64_MAX - 2; a scan that steps to
    // last + 1 after this span would wrap to 0.
    set.add(UINT64_MAX - 1, UINT64_MAX);
    // Gaps are clipped to the range asked for and listed in ascending order: 0-50 against 10-19
    // and 30-39 leaves 0-9, 20-29 and 40-50, while 15-35 leaves only 20-29.
    const std::vector<GapCase> cases = {
        {0, 5, {{0, 5}}},
        {10, 19, {}},
        {12, 15, {}},
        {5, 12, {{5, 9}}},
        {15, 35, {{20, 29}}},
        {0, 50, {{0, 9}, {20, 29}, {40, 50}}},
        {35, 45, {{40, 45}}},
        {20, 29, {{20, 29}}},
        {UINT64_MAX - 5, UINT64_MAX, {{UINT64_MAX - 5, UINT64_MAX - 2}}},
    };
    for (const GapCase& c : cases) {
        EXPECT_EQ(set.gaps(c.first, c.last), c.gaps) << c.first << "-" << c.last;
    }
}

struct RangeCase {
    const char* text;
    std::optional<ContentRange> expected;
};

TEST(ServiceContentRange, ParsesBlocksAndQueriesAndNothingElse) {
    // The last byte must lie below the total, so 0-9/10 parses and 0-10/10 does not. A query,
    // written with *, leaves first and last at 0. The twenty-digit total does not fit in 64 bits
    // and is refused rather than wrapped.
    const std::vector<RangeCase> cases = {
        {"bytes 0-9/10", ContentRange{false, 0, 9, 10}},
        {"bytes 4194304-5242879/5242880", ContentRange{false, 4194304, 5242879, 5242880}},
        {"bytes */3145728", ContentRange{true, 0, 0, 3145728}},
        {"bytes 5-5/6", ContentRange{false, 5, 5, 6}},
        {"bytes 0-10/10", std::nullopt},
        {"bytes 9-0/10", std::nullopt},
        {"bytes 0--1/10", std::nullopt},
        {"bytes -1-5/10", std::nullopt},
        {"bytes 0-9/", std::nullopt},
        {"bytes 0-9", std::nullopt},
        {"bytes */", std::nullopt},
        {"bytes  0-9/10", std::nullopt},
        {"bytes 0-9/10 ", std::nullopt},
        {"Bytes 0-9/10", std::nullopt},
        {"0-9/10", std::nullopt},
        {"bytes 0-9/99999999999999999999", std::nullopt},
        {"bytes 0x0-9/10", std::nullopt},
        {"", std::nullopt},
    };
    for (const RangeCase& c : cases) {
        const auto parsed = parse_content_range(c.text);
        // Stops the test on a mismatch, because the comparisons below dereference both optionals
        // and that is undefined when one is empty.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->query, c.expected->query) << c.text;
        EXPECT_EQ(parsed->first, c.expected->first) << c.text;
        EXPECT_EQ(parsed->last, c.expected->last) << c.text;
        EXPECT_EQ(parsed->total, c.expected->total) << c.text;
    }
}

TEST(ServiceBase64, DecodesOnlyStrictStandardBase64) {
    // Missing padding, padding in the middle, whitespace and the URL-safe characters - and _ are
    // all refused. The zero byte is built with std::string(1, '\0') because a plain literal would
    // end at its terminator and give an empty string.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"aGVsbG8=", "hello"},          {"aGVsbG8h", "hello!"},     {"aGVsbA==", "hell"},
        {"AA==", std::string(1, '\0')}, {"aGVsbG8", std::nullopt},  {"aGVs bG8=", std::nullopt},
        {"aGVsbG8=\n", std::nullopt},   {"aGV=bG8=", std::nullopt}, {"aGVsb=8=", std::nullopt},
        {"a-_sbG8=", std::nullopt},     {"", std::nullopt},         {"====", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(base64_decode(text), expected) << text;
    }
    // 1000 bytes are 333 groups of three and one left over, so the round trip also passes through
    // a padded final group. The fixed seed keeps the bytes the same on each run.
    const std::string all = service_test::random_bytes(1000, 9);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(ServicePrimitives, MatchPublishedTestVectors) {
    // The service's own digests against RFC 1321, RFC 4648 and RFC 2202, so that it never needs
    // the engine's copies to be trusted.
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Lengths 0 to 6 meet each padding case twice: "f" and "foob" end in two signs, "fo" and
    // "fooba" in one, and "foo" and "foobar" in none.
    const std::pair<const char*, const char*> base64_cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : base64_cases)
        EXPECT_EQ(base64_encode(in), out) << in;
    EXPECT_EQ(hex_lower(hmac_sha1(HmacKey{std::string(20, '\x0b')}, "Hi There")),
              "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hex_lower(hmac_sha1(HmacKey{"Jefe"}, "what do ya want for nothing?")),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(ServiceToken, SignatureIsCheckedBeforeThePolicyIsRead) {
    // Knows just the one key, colons included, so a token split at its first colon would look up
    // "ak" and find no secret.
    const SecretLookup secrets = [](std::string_view key) -> std::optional<std::string> {
        if (key == "ak:with:colons")
            return std::string("sk");
        return std::nullopt;
    };
    service_test::Policy policy;
    // Non-ASCII letters and quotes must survive JSON escaping, base64 and parsing unchanged.
    policy.filename = "名字 \"q\".mp4";
    // 2^31, one more than a signed 32-bit integer can hold.
    policy.filesize = 2147483648;
    policy.deadline = 4102444800;  // beyond 2038
    // Signed with the client helpers' own digest code, so a pass shows two implementations
    // agreeing rather than the service agreeing with itself.
    const std::string good = service_test::token("ak:with:colons", "sk", policy);
    const TokenVerdict verdict = verify_upload_token(good, secrets, 1700000000, 1ull << 40);
    ASSERT_EQ(verdict.status, 0);
    EXPECT_EQ(verdict.access_key, "ak:with:colons") << "split at the last two colons";
    EXPECT_EQ(verdict.policy.filename, policy.filename);
    EXPECT_EQ(verdict.policy.filesize, 2147483648u);
    EXPECT_EQ(verdict.policy.deadline, 4102444800);

    // An unsigned policy that is not even base64 is refused as an invalid user, not parsed.
    EXPECT_EQ(verify_upload_token("ak:with:colons:AAAA:%%%", secrets, 0, 1).status, 132);
    // A deadline one second in the past has expired; the very second itself has not.
    EXPECT_EQ(verify_upload_token(good, secrets, 4102444801, 1ull << 40).status, 137);
    EXPECT_EQ(verify_upload_token(good, secrets, 4102444800, 1ull << 40).status, 0);
}

}  // namespace
