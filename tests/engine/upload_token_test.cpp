/*
 * Checks the pieces of an upload token from the bottom up: base64 and HMAC-SHA1 against fixed
 * vectors, then the policy JSON byte by byte, then whole tokens. A token is access key, signature
 * and policy joined by colons, so the token tests cut it apart, decode the policy and compare it
 * with the expected JSON. The signature is recomputed from the policy text exactly as it stands in
 * the token. Most tests pass the current time in as the last argument to keep results fixed; the
 * deadline test leaves it out and reads the system clock.
 */
#include "quilloncloud/upload_token.h"
#include "qcp_common/digest.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <string>

namespace qcp = quilloncloudpublish;

namespace {

// Lowercase, high half of each byte first: 0xb6 gives "b6". The loop variable is unsigned because
// a negative char would index before the table.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Decodes with OpenSSL rather than with the engine's own code, so an encoder error cannot cancel
// itself out. Expects whole groups of four characters, padding included.
std::string base64_decode(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // The marker matches no expected text, so bad input shows up as a readable mismatch in the
    // calling test.
    if (n < 0)
        return "<invalid base64>";
    // EVP_DecodeBlock counts padding as decoded zero bytes. "Zg==" yields n = 3, and its two '='
    // are taken off again to leave the single byte "f".
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

struct token_parts {
    std::string access_key, signature, policy;
};

// The token splits at its last two colons (the Access Key itself may hold one).
token_parts split_token(const std::string& token) {
    // Searching from the end works because base64 text holds no colon. In "AK:1:sig:pol" the
    // colons found are at 8 and then 4, which leaves "AK:1", "sig" and "pol".
    const size_t second = token.rfind(':');
    const size_t first = token.rfind(':', second - 1);
    return {token.substr(0, first), token.substr(first + 1, second - first - 1),
            token.substr(second + 1)};
}

// The base64 inputs cover each padding length. The last one has bytes above 0x7f and a NUL, hence
// its explicit length of 3.
TEST(TokenPrimitivesTest, KnownVectors) {
    const struct {
        std::string in, out;
    } base64_cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {std::string("\xff\xfe\0", 3), "//4A"}};
    for (const auto& c : base64_cases)
        EXPECT_EQ(qcp::base64_encode(c.in.data(), c.in.size()), c.out);

    // RFC 2202, test cases 1 and 2.
    EXPECT_EQ(hex(qcp::hmac_sha1(qcp::hmac_key{std::string(20, '\x0b')}, "Hi There")),
              "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hex(qcp::hmac_sha1(qcp::hmac_key{"Jefe"}, "what do ya want for nothing?")),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // An empty key and message still give a full SHA-1 sized digest of 20 raw bytes.
    EXPECT_EQ(qcp::hmac_sha1(qcp::hmac_key{""}, "").size(), 20u);
}

// 1000 bytes make 334 groups of three, the last one padded, so 334 * 4 = 1336 characters. A line
// break anywhere would raise that count.
TEST(TokenPrimitivesTest, LongInputHasNoLineBreaks) {
    const std::string input(1000, 'x');
    const std::string encoded = qcp::base64_encode(input.data(), input.size());
    EXPECT_EQ(encoded.size(), 1336u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(base64_decode(encoded), input);
}

TEST(UploadPolicyTest, CompactEightMembersInOrder) {
    const struct {
        const char* name;
        std::string file_name;
        uint64_t size;
        std::string file_key, callback;
        bool is_public;
        int64_t deadline;
        std::string expected;
    } cases[] = {
        {"plain", "clip.mp4", 12345, "k1", "http://cb.example/x?a=1", true, 1700360000,
         R"({"uptype":1,"servicetype":1,"filename":"clip.mp4","filekey":"k1","filesize":12345,)"
         R"("filetype":1,"deadline":1700360000,"callbackurl":"http://cb.example/x?a=1"})"},
        {"private_and_empty", "a", 1, "", "", false, 5,
         R"({"uptype":1,"servicetype":1,"filename":"a","filekey":"","filesize":1,)"
         R"("filetype":0,"deadline":5,"callbackurl":""})"},
        {"two_gibibytes", "big.mkv", 2147483648ULL, "", "", true, 1,
         R"({"uptype":1,"servicetype":1,"filename":"big.mkv","filekey":"","filesize":2147483648,)"
         R"("filetype":1,"deadline":1,"callbackurl":""})"},
        {"seven_gibibytes", "big.mkv", 7516192768ULL, "", "", true, 1,
         R"({"uptype":1,"servicetype":1,"filename":"big.mkv","filekey":"","filesize":7516192768,)"
         R"("filetype":1,"deadline":1,"callbackurl":""})"},
        {"beyond_double_precision", "x", 18446744073709551615ULL, "", "", true, 1,
         R"({"uptype":1,"servicetype":1,"filename":"x","filekey":"","filesize":18446744073709551615,)"
         R"("filetype":1,"deadline":1,"callbackurl":""})"},
        {"deadline_after_2038", "x", 0, "", "", true, 4102444800,
         R"({"uptype":1,"servicetype":1,"filename":"x","filekey":"","filesize":0,)"
         R"("filetype":1,"deadline":4102444800,"callbackurl":""})"},
        {"utf8_unescaped", "\xe8\xa7\x86\xe9\xa2\x91.mp4", 9, "\xe9\x98\xb2", "", true, 1,
         "{\"uptype\":1,\"servicetype\":1,\"filename\":\"\xe8\xa7\x86\xe9\xa2\x91.mp4\","
         "\"filekey\":\"\xe9\x98\xb2\",\"filesize\":9,\"filetype\":1,\"deadline\":1,"
         "\"callbackurl\":\"\"}"},
        {"escaping", "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 2, "", "http://h/?a=\"1\"", true, 1,
         R"({"uptype":1,"servicetype":1,"filename":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
         "\x7f"
         R"(","filekey":"","filesize":2,"filetype":1,"deadline":1,"callbackurl":"http://h/?a=\"1\""})"},
    };
    // The deadline goes into the policy as given here; adding the validity period is left to
    // build_upload_token.
    for (const auto& c : cases) {
        EXPECT_EQ(qcp::build_upload_policy(c.file_name, c.size, c.file_key, c.callback, c.is_public,
                                           c.deadline),
                  c.expected)
            << c.name;
    }
}

TEST(UploadTokenTest, FieldsSignatureAndPolicy) {
    const std::string secret = "secret-key";
    // The last argument stands for the current time: 1700000000 + 360000 seconds gives the
    // deadline 1700360000 expected below.
    const std::string token = qcp::build_upload_token("/home/user/videos/clip.mp4", 12345, "AK:1",
                                                      secret, "k1", "http://cb", true, 1700000000);
    ASSERT_FALSE(token.empty());
    const token_parts parts = split_token(token);

    EXPECT_EQ(parts.access_key, "AK:1");
    // A 20-byte digest is six groups of three and two bytes over: 7 * 4 = 28 characters with
    // exactly one '=' at the end.
    EXPECT_EQ(parts.signature.size(), 28u);
    EXPECT_EQ(parts.signature.back(), '=');
    EXPECT_NE(parts.signature[26], '=');
    EXPECT_EQ(token.find_first_of("\r\n"), std::string::npos);

    // The signature is the HMAC of the base64 policy text, not of the JSON.
    const std::string digest = qcp::hmac_sha1(qcp::hmac_key{secret}, parts.policy);
    EXPECT_EQ(parts.signature, qcp::base64_encode(digest.data(), digest.size()));
    EXPECT_EQ(
        base64_decode(parts.policy),
        R"({"uptype":1,"servicetype":1,"filename":"clip.mp4","filekey":"k1","filesize":12345,)"
        R"("filetype":1,"deadline":1700360000,"callbackurl":"http://cb"})");
}

// Only '/' separates folders, so a backslash path is kept whole as the name. The expected names
// are in JSON-escaped form, with each backslash doubled.
TEST(UploadTokenTest, FileNameIsAfterLastSlash) {
    const struct {
        std::string path, name;
    } cases[] = {{"/a/b/c.mp4", "c.mp4"},
                 {"c.mp4", "c.mp4"},
                 {"/a/b/", ""},
                 {"C:\\x\\y.mp4", "C:\\\\x\\\\y.mp4"}};
    for (const auto& c : cases) {
        const std::string token = qcp::build_upload_token(c.path, 1, "ak", "sk", "", "", false, 0);
        const std::string policy = base64_decode(split_token(token).policy);
        // The closing quote and comma pin the end of the value, so a longer name cannot pass.
        EXPECT_NE(policy.find("\"filename\":\"" + c.name + "\","), std::string::npos) << policy;
    }
}

TEST(UploadTokenTest, LongPolicyStaysOnOneLine) {
    // Name and both 4095-character values stay within the limit, yet the policy exceeds 11000
    // bytes, far beyond where a line-wrapping encoder would break it.
    const std::string token =
        qcp::build_upload_token("/v/" + std::string(3000, 'n'), 1, "ak", "sk",
                                std::string(4095, 'k'), std::string(4095, 'u'), true, 0);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(split_token(token).signature.size(), 28u);
}

// Each value may hold up to 4095 bytes; one more gives an empty token. Both keys are held to the
// same limit as the policy's values.
TEST(UploadTokenTest, OverLongValueRefusesWholeToken) {
    const std::string limit(4095, 'x');
    const std::string over(4096, 'x');
    EXPECT_FALSE(qcp::build_upload_token("/d/" + limit, 1, "ak", "sk", "", "", true, 0).empty());
    EXPECT_TRUE(qcp::build_upload_token("/d/" + over, 1, "ak", "sk", "", "", true, 0).empty());
    EXPECT_TRUE(qcp::build_upload_token("/d/f", 1, "ak", "sk", over, "", true, 0).empty());
    EXPECT_TRUE(qcp::build_upload_token("/d/f", 1, "ak", "sk", "", over, true, 0).empty());
    EXPECT_TRUE(qcp::build_upload_token("/d/f", 1, over, "sk", "", "", true, 0).empty());
    EXPECT_TRUE(qcp::build_upload_token("/d/f", 1, "ak", over, "", "", true, 0).empty());
    EXPECT_FALSE(qcp::build_upload_token("/d/f", 1, limit, limit, "", "", true, 0).empty());
    // A path may be long as long as its name is not.
    EXPECT_FALSE(
        qcp::build_upload_token("/" + over + "/f", 1, "ak", "sk", "", "", true, 0).empty());
    // An embedded NUL would cut the value: refused rather than shortened.
    EXPECT_TRUE(qcp::build_upload_token("/d/f", 1, "ak", "sk", std::string("a\0b", 3), "", true, 0)
                    .empty());
}

// Clock readings before and after the call bracket the moment it used, so the test holds even if a
// second ticks over. 100 hours are 360000 seconds.
TEST(UploadTokenTest, DeadlineIsHundredHoursFromNow) {
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const std::string token = qcp::build_upload_token("/f", 1, "ak", "sk", "", "", true);
    const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const std::string policy = base64_decode(split_token(token).policy);
    const size_t at = policy.find("\"deadline\":");
    ASSERT_NE(at, std::string::npos);
    // Skips the 11 characters of the quoted member name and its colon; stoll then stops at the
    // comma after the digits.
    const int64_t deadline = std::stoll(policy.substr(at + 11));
    EXPECT_GE(deadline, before + 360000);
    EXPECT_LE(deadline, after + 360000);
}

}  // namespace
