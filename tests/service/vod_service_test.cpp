// vod-service as the engine meets it: a real process on loopback, spoken to with libcurl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "service_client.h"
#include "vod_service_process.h"

namespace {

using namespace service_test;
using qcp_test::VodServiceProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Namespace-scope initialisation runs curl_global_init during start-up instead of leaving it to
// whichever std::async worker first makes a client, which matters because global setup is not
// thread-safe in every libcurl build. The value kept is the CURLcode, 0 for CURLE_OK, which the
// first upload test asserts.
const int kCurlReady = [] { return static_cast<int>(curl_global_init(CURL_GLOBAL_DEFAULT)); }();

constexpr const char* kAk = VodServiceProcess::kAccessKey;
constexpr const char* kSk = VodServiceProcess::kSecretKey;

// Returns the answer unjudged, so tests of refused tokens can use it as well as open_upload. The
// client is local, so the request goes out on a connection of its own that ends with the call.
HttpAnswer request_upload(VodServiceProcess& service, const std::string& token_text) {
    HttpClient client;
    return client.post(service.upload_url(), upload_request_body(token_text), json_headers());
}

// The upload URL for `policy`; fails the test when the service refuses it.
std::string open_upload(VodServiceProcess& service, const Policy& policy) {
    const HttpAnswer answer = request_upload(service, token(kAk, kSk, policy));
    // A refused token also comes back as HTTP 200, so this line only shows that the request was
    // answered. The verdict is the status member of the JSON body, checked next.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json_status(), 0) << answer.body;
    // The checks above are EXPECTs because gtest's ASSERT macros need a void function. After a
    // failure this still returns the URL found, possibly "", so callers that depend on it assert
    // that it is not empty.
    return answer.json_url();
}

// The Range header of a scene query ("" when none), or "complete" for a 200.
std::string held_ranges(const std::string& upload_url, std::uint64_t size) {
    HttpClient client;
    // An empty body together with the scene headers makes this POST a query about what is held.
    // The size must be that of the policy: a query with another total is answered 400.
    const HttpAnswer answer = client.post(upload_url, "", scene_headers(size));
    if (answer.status == 200)
        return "complete";
    // 308 means the upload is still incomplete. With another status the failure is recorded and
    // the function goes on, so "" can also follow a failed check.
    EXPECT_EQ(answer.status, 308) << answer.body;
    // Before the first block is held there is no Range header, and headers.at would throw on the
    // missing key, so its presence is tested first.
    return answer.has_header("range") ? answer.headers.at("range") : "";
}

// Sends bytes [first, first + length) of `file` with headers computed from exactly those bytes and
// the whole file's size. The caller passes the client, so successive blocks can share one
// keep-alive connection, and blocks sent from several threads need a client each.
HttpAnswer send_block(HttpClient& client, const std::string& upload_url, const std::string& file,
                      std::uint64_t first, std::uint64_t length) {
    // substr shortens a length that runs past the end and throws std::out_of_range when `first`
    // lies beyond it. The view points into `file`, which therefore has to stay alive and unchanged
    // until the post returns.
    const std::string_view bytes = std::string_view(file).substr(first, length);
    return client.post(upload_url, bytes, block_headers(first, bytes, file.size()));
}

// Every file under `dir`, relative to it.
std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> names;
    // The iterator yields directories as well as files, so a caller matching names must expect an
    // entry such as "sessions" itself. It throws when `dir` does not exist.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(VodServiceUpload, ThreeInterleavedStreamsDeliverTheFileByteForByte) {
    ASSERT_EQ(kCurlReady, 0);
    VodServiceProcess service;
    // 5 MiB + 12345 is 5255225 bytes, divisible neither by three nor by the block size, so the
    // streams are uneven and each ends in a short block.
    const std::string file = random_bytes(5 * 1024 * 1024 + 12345, 1);
    Policy policy;
    policy.filename = "three streams.bin";
    policy.filesize = file.size();
    const std::string upload_url = open_upload(service, policy);
    ASSERT_FALSE(upload_url.empty());
    EXPECT_EQ(held_ranges(upload_url, file.size()), "");

    // Each stream sends its third of the file in order over one keep-alive connection, as the
    // engine's connections do; the three run at the same time.
    constexpr std::uint64_t kBlock = 256 * 1024;
    const std::uint64_t third = file.size() / 3;
    std::atomic<int> completions{0};
    std::vector<std::future<std::string>> streams;
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t begin = i * third;
        // Integer division drops the remainder, so the last stream runs to the end of the file.
        // Here a third is 1751741 bytes: streams 0 and 1 send that many and stream 2 sends
        // 1751743, the two left-over bytes included.
        const std::uint64_t end = i == 2 ? file.size() : begin + third;
        // begin and end are copied because they die with this loop pass; the rest is taken by
        // reference. Those objects are declared before `streams`, so they outlive the futures,
        // whose destructors wait for their std::async tasks even when an ASSERT leaves the test
        // early.
        streams.push_back(std::async(std::launch::async, [&, begin, end] {
            HttpClient client;
            std::string url;
            for (std::uint64_t first = begin; first < end; first += kBlock) {
                const HttpAnswer answer =
                    send_block(client, upload_url, file, first, std::min(kBlock, end - first));
                // Which stream sends the completing block depends on timing. That one gets 200 and
                // keeps the URL; the other two see 206 throughout and return "", which the
                // collecting loop skips.
                if (answer.status == 200) {
                    ++completions;
                    url = answer.json_url();
                } else if (answer.status != 206) {
                    ADD_FAILURE() << "block at " << first << " answered " << answer.status;
                    return std::string();
                }
            }
            return url;
        }));
    }
    std::string download_url;
    for (auto& stream : streams) {
        // The bounded wait comes before get(), which would otherwise block without limit and
        // report nothing about a stalled stream.
        ASSERT_EQ(stream.wait_for(120s), std::future_status::ready);
        if (std::string url = stream.get(); !url.empty())
            download_url = url;
    }
    EXPECT_EQ(completions, 1) << "exactly the block that completes the file answers 200";
    ASSERT_FALSE(download_url.empty());
    // The space in the file name has to be percent-encoded in the URL, or the GET below would
    // carry a malformed request line.
    EXPECT_NE(download_url.find("three%20streams.bin"), std::string::npos) << download_url;

    HttpClient client;
    const HttpAnswer download = client.get(download_url);
    EXPECT_EQ(download.status, 200);
    // Comparing inside EXPECT_TRUE keeps gtest from printing two 5 MiB binary strings on a
    // mismatch, as EXPECT_EQ would; the message gives the downloaded size instead.
    EXPECT_TRUE(download.body == file) << "downloaded " << download.body.size() << " bytes";
    // A scene query on a finished upload answers 200 with the same download URL, so a client that
    // lost the completing answer can still learn it.
    const HttpAnswer scene = client.post(upload_url, "", scene_headers(file.size()));
    EXPECT_EQ(scene.status, 200);
    EXPECT_EQ(scene.json_url(), download_url);
}

TEST(VodServiceUpload, BlocksOnAndOffPageBoundariesAssembleExactly) {
    // Whole pages of a block go to the disk directly and partial pages through the page cache;
    // every mix of the two, sent out of order, must still give back the file byte for byte.
    VodServiceProcess service;
    constexpr std::uint64_t kPage = 4096;
    // 12 pages and 777 bytes, 49929 in total, so the last page of the file is a partial one.
    const std::string file = random_bytes(12 * kPage + 777, 2);
    Policy policy;
    policy.filename = "pages.bin";
    policy.filesize = file.size();
    const std::string upload_url = open_upload(service, policy);
    ASSERT_FALSE(upload_url.empty());
    struct block {
        std::uint64_t first, length;
    };
    // The blocks tile the file without gap or overlap: 0, 100, 1, 4 and 7 pages, 8 pages + 10 and
    // 11 pages + 15 are the starts, and the last block ends at 12 pages + 777. A changed entry
    // needs its neighbours changed too, or the file is never completed.
    const std::vector<block> blocks = {
        {4 * kPage, 3 * kPage},           // whole pages only
        {7 * kPage, kPage + 10},          // whole page and a tail
        {100, kPage - 100},               // the end of a page only
        {8 * kPage + 10, 3 * kPage + 5},  // head, whole pages, tail
        {0, 100},                         // the start of a page only
        {kPage, 3 * kPage},               // whole pages again, between held spans
        {11 * kPage + 15, kPage + 762},   // head and a short last page
    };
    HttpClient client;
    std::string download_url;
    for (const block& b : blocks) {
        const HttpAnswer answer = send_block(client, upload_url, file, b.first, b.length);
        ASSERT_TRUE(answer.status == 206 || answer.status == 200)
            << "block at " << b.first << " answered " << answer.status;
        // As the blocks do not overlap, the file becomes complete with the last one sent, and that
        // answer carries the URL.
        if (answer.status == 200)
            download_url = answer.json_url();
    }
    ASSERT_FALSE(download_url.empty()) << held_ranges(upload_url, file.size());
    const HttpAnswer download = client.get(download_url);
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == file) << "downloaded " << download.body.size() << " bytes";
}

TEST(VodServiceUpload, SameFileGetsTheSameUploadUrlAgain) {
    VodServiceProcess service;
    Policy policy;
    policy.filesize = 1000;
    const std::string first = open_upload(service, policy);
    // Asking again with an unchanged policy must find the existing session, which is how an
    // interrupted client gets back to its upload.
    EXPECT_EQ(open_upload(service, policy), first);
    // regex_match has to cover the whole string, so the id is exactly 40 lower-case hex digits
    // with nothing after it.
    EXPECT_TRUE(std::regex_match(first, std::regex(service.base_url() + "/u/[0-9a-f]{40}")))
        << first;

    // File key and size both belong to the identity of an upload: changing either alone, "k2" for
    // the key or 1001 for the size, must lead to another URL.
    Policy other_key = policy;
    other_key.filekey = "k2";
    Policy other_size = policy;
    other_size.filesize = 1001;
    EXPECT_NE(open_upload(service, other_key), first);
    EXPECT_NE(open_upload(service, other_size), first);
}

TEST(VodServiceUpload, PublicUrlIsTheBaseOfHandedOutUrls) {
    // The option ends in a slash while the expected prefix has a single slash before "u", so the
    // service must not double it when joining.
    VodServiceProcess service({"--public-url", "http://videos.example:8080/"});
    Policy policy;
    policy.filesize = 4;
    const std::string url = open_upload(service, policy);
    // rfind with position 0 can match only at the start, which makes it a prefix test that does
    // not search the rest of the string.
    EXPECT_EQ(url.rfind("http://videos.example:8080/u/", 0), 0u) << url;
}

// One token request and its expected verdict. `body` is a function called when the case runs, and
// `status` is the status in the JSON answer, 0 for accepted, not the HTTP status.
struct TokenCase {
    const char* name;
    std::function<std::string()> body;
    int status;
};

// Each case changes one thing about an acceptable request, so the expected status points to one
// check: 132 for key or signature, 137 for a passed deadline, 136 for a file above the limit and
// 134 for a malformed request or policy.
TEST(VodServiceUpload, RefusesBadTokensWithTheirStatus) {
    VodServiceProcess service({"--max-file-size", "1000000"});
    // Signs arbitrary text with the right key, so the signature check passes and the refusal has
    // to come from what the policy says.
    const auto signed_json = [](std::string json) {
        return upload_request_body(token_for_json(kAk, kSk, json));
    };
    // Starts from a policy of 10 bytes, applies the case's change and signs the result. The
    // signature therefore covers the changed policy and cannot be the reason for a refusal.
    const auto with = [](auto change) {
        Policy p;
        p.filesize = 10;
        change(p);
        return upload_request_body(token(kAk, kSk, p));
    };
    const std::string good_policy_text = base64(policy_json(Policy{}));
    const std::vector<TokenCase> cases = {
        {"valid", [&] { return with([](Policy&) {}); }, 0},
        {"wrong signature",
         [&] { return upload_request_body(token(kAk, "another-secret", Policy{})); }, 132},
        {"signature of other text",
         [&] {
             // The signature is genuine for the text "x" but is attached to another policy, so the
             // service has to compute it over the policy text it received.
             return upload_request_body(std::string(kAk) + ":" + sign(kSk, "x") + ":" +
                                        good_policy_text);
         },
         132},
        {"unknown key", [&] { return upload_request_body(token("nobody", kSk, Policy{})); }, 132},
        {"expired deadline", [&] { return with([](Policy& p) { p.deadline = 1000; }); }, 137},
        {"body not JSON", [] { return std::string("{\"token\":"); }, 134},
        {"no token member", [] { return std::string("{\"tokens\":\"a:b:c\"}"); }, 134},
        {"token not a string", [] { return std::string("{\"token\":5}"); }, 134},
        {"token without colons", [] { return upload_request_body("justtext"); }, 134},
        {"policy not base64",
         [&] { return upload_request_body(std::string(kAk) + ":" + sign(kSk, "!!!!") + ":!!!!"); },
         134},
        {"policy not JSON", [&] { return signed_json("{\"uptype\":1,"); }, 134},
        {"policy not an object", [&] { return signed_json("[1,2,3]"); }, 134},
        {"policy without filesize",
         [&] {
             // Written as raw JSON because setting the fields of a Policy cannot leave one out.
             return signed_json(
                 R"({"uptype":1,"servicetype":1,"filename":"a","filekey":"","filetype":1,"deadline":4000000000,"callbackurl":""})");
         },
         134},
        {"filesize a string",
         [&] {
             // The filesize is "5" in quotes; a numeric string is refused rather than converted.
             return signed_json(
                 R"({"uptype":1,"servicetype":1,"filename":"a","filekey":"","filesize":"5","filetype":1,"deadline":4000000000,"callbackurl":""})");
         },
         134},
        {"filesize zero", [&] { return with([](Policy& p) { p.filesize = 0; }); }, 134},
        {"filesize beyond the limit", [&] { return with([](Policy& p) { p.filesize = 1000001; }); },
         136},
        {"name with slash", [&] { return with([](Policy& p) { p.filename = "a/b.mp4"; }); }, 134},
        {"name dot dot", [&] { return with([](Policy& p) { p.filename = ".."; }); }, 134},
        {"absolute name", [&] { return with([](Policy& p) { p.filename = "/etc/passwd"; }); }, 134},
        {"climbing name", [&] { return with([](Policy& p) { p.filename = "../../outside.bin"; }); },
         134},
        {"empty name", [&] { return with([](Policy& p) { p.filename = ""; }); }, 134},
        {"name with NUL",
         [&] {
             return signed_json(
                 R"({"uptype":1,"servicetype":1,"filename":"a\u0000/../../x","filekey":"","filesize":5,"filetype":1,"deadline":4000000000,"callbackurl":""})");
         },
         134},
        {"overlong name",
         [&] { return with([](Policy& p) { p.filename = std::string(4096, 'n'); }); }, 134},
    };
    for (const TokenCase& c : cases) {
        HttpClient client;
        const HttpAnswer answer = client.post(service.upload_url(), c.body(), json_headers());
        EXPECT_EQ(answer.status, 200) << c.name;
        EXPECT_EQ(answer.json_status(), c.status) << c.name << ": " << answer.body;
        // The URL is present exactly when the status is 0, so a client cannot be handed an upload
        // URL along with a refusal.
        EXPECT_EQ(answer.json_url().empty(), c.status != 0) << c.name;
    }
}

TEST(VodServiceScene, ReportsHeldSpansMergedAndInclusive) {
    VodServiceProcess service;
    const std::string file = random_bytes(1000, 2);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    HttpClient client;

    EXPECT_EQ(held_ranges(url, file.size()), "");
    // The later span is sent first, so the list below shows that spans are reported by position
    // and not by arrival. Both ends are inclusive: 100 bytes from 200 read as 200-299.
    EXPECT_EQ(send_block(client, url, file, 200, 100).status, 206);
    EXPECT_EQ(send_block(client, url, file, 0, 100).status, 206);
    EXPECT_EQ(held_ranges(url, file.size()), "0-99,200-299");
    // Bytes 100-199 touch both held spans, so the three become the single span 0-299. The one byte
    // sent after that, at 999, stays apart and is reported as 999-999.
    EXPECT_EQ(send_block(client, url, file, 100, 100).status, 206);
    EXPECT_EQ(held_ranges(url, file.size()), "0-299");
    EXPECT_EQ(send_block(client, url, file, 999, 1).status, 206);
    EXPECT_EQ(held_ranges(url, file.size()), "0-299,999-999");

    // A total of 1001 contradicts the session's 1000 and is refused. So is a query without the
    // scene headers, instead of being taken for an empty block.
    EXPECT_EQ(client.post(url, "", scene_headers(file.size() + 1)).status, 400);
    EXPECT_EQ(client.post(url, "", {"Content-Type: application/octet-stream"}).status, 400);
}

// One hand-written block request. The headers go out exactly as listed, so a case can leave one
// out or make it contradict the body; `status` is the HTTP status expected.
struct BlockCase {
    const char* name;
    std::uint64_t first;
    std::string body;
    std::vector<std::string> headers;
    long status;
};

// The cases all go to one session, so the single range query after the loop shows that no refused
// request left bytes behind.
TEST(VodServiceBlock, RefusesInconsistentBlocksAndHoldsNothingOfThem) {
    VodServiceProcess service;
    const std::string file = random_bytes(1000, 3);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    const std::string ten = file.substr(0, 10);
    // The correct digest of the ten bytes. Cases about Content-Range use it so that nothing but
    // the range can cause their refusal.
    const std::string md5 = "Content-MD5: " + md5_hex(ten);
    const std::string type = "Content-Type: application/octet-stream";
    // 401 is for a digest that is well formed but does not match, 400 for headers that are
    // missing, malformed or at odds with the body. Upper-case hex counts as well formed and so
    // gets 401, whereas base64 gets 400. Ranges are inclusive: ten bytes at 0 must read 0-9, so
    // 0-10 and 0-8 both fail. The twenty-digit numbers exceed the largest 64-bit value,
    // 18446744073709551615, and must be refused instead of wrapping.
    const std::vector<BlockCase> cases = {
        {"wrong MD5",
         0,
         ten,
         {type, "Content-MD5: " + md5_hex("other"), "Content-Range: bytes 0-9/1000"},
         401},
        {"MD5 of other bytes in upper case",
         0,
         ten,
         {type, "Content-MD5: D41D8CD98F00B204E9800998ECF8427E", "Content-Range: bytes 0-9/1000"},
         401},
        {"MD5 in base64",
         0,
         ten,
         {type, "Content-MD5: 1B2M2Y8AsgTpgAmY7PhCfg==", "Content-Range: bytes 0-9/1000"},
         400},
        {"no MD5", 0, ten, {type, "Content-Range: bytes 0-9/1000"}, 400},
        {"no range", 0, ten, {type, md5}, 400},
        {"range longer than body", 0, ten, {type, md5, "Content-Range: bytes 0-10/1000"}, 400},
        {"range shorter than body", 0, ten, {type, md5, "Content-Range: bytes 0-8/1000"}, 400},
        {"wrong total", 0, ten, {type, md5, "Content-Range: bytes 0-9/999"}, 400},
        {"past the end", 0, ten, {type, md5, "Content-Range: bytes 995-1004/1000"}, 400},
        {"last before first", 0, ten, {type, md5, "Content-Range: bytes 9-0/1000"}, 400},
        {"other unit", 0, ten, {type, md5, "Content-Range: items 0-9/1000"}, 400},
        {"negative", 0, ten, {type, md5, "Content-Range: bytes -1-8/1000"}, 400},
        {"huge numbers",
         0,
         ten,
         {type, md5, "Content-Range: bytes 99999999999999999999-99999999999999999999/1000"},
         400},
        {"empty block", 0, "", {type, "Content-MD5: ", "Content-Range: bytes 0--1/1000"}, 400},
    };
    for (const BlockCase& c : cases) {
        // A new client for each case keeps a connection that was closed after a refusal from
        // affecting the next one.
        HttpClient client;
        EXPECT_EQ(client.post(url, c.body, c.headers).status, c.status) << c.name;
    }
    EXPECT_EQ(held_ranges(url, file.size()), "");

    HttpClient client;
    // An id of the right form that belongs to no session.
    const std::string unknown = service.base_url() + "/u/" + std::string(40, 'a');
    EXPECT_EQ(send_block(client, unknown, file, 0, 10).status, 404);
    // The request has no Content-Range, which would earn 400 on a real session. Expecting 404
    // shows that the path is judged first, and that encoded slashes do not turn into a usable
    // path.
    EXPECT_EQ(client.post(service.base_url() + "/u/..%2F..%2Fetc", ten, {type, md5}).status, 404);
    // The right block is still taken afterwards.
    EXPECT_EQ(send_block(client, url, file, 0, 10).status, 206);
    EXPECT_EQ(held_ranges(url, file.size()), "0-9");
}

// One block of a parallel upload: its file, where it starts, how long it is, and whether its
// Content-MD5 is that of other bytes.
struct ParallelBlock {
    // Index into the test's `files` and `urls`, 0 or 1.
    int file;
    std::uint64_t first;
    std::uint64_t length;
    bool wrong_digest;
};

TEST(VodServiceBlock, BlocksArrivingTogetherAreEachJudgedByTheirOwnDigest) {
    // Two files at once, their blocks dealt out to four connections that all send at the same
    // time, so bodies arrive side by side and their digests are worked off together. Block
    // lengths sit on and around MD5's 64-byte blocks and its padding; one block carries the
    // digest of other bytes and must be refused while everything around it is taken.
    const std::vector<std::vector<std::string>> option_sets = {{}, {"--threads", "2"}};
    for (const auto& options : option_sets) {
        SCOPED_TRACE(options.empty() ? "default threads" : "two threads");
        VodServiceProcess service(options);
        // MD5 pads with at least one byte and an 8-byte length, so 55 bytes is the most that fits
        // one 64-byte block and 56 needs a second. 119 and 120 are the same edge one block later,
        // while 63, 64 and 65 surround the block size itself.
        const std::uint64_t lengths[] = {(1 << 20) + 7, 2 << 20, 65, 119,   (1 << 20) - 1, 55, 64,
                                         120,           56,      63, 300001};
        std::vector<std::string> files;
        std::vector<std::string> urls;
        std::vector<ParallelBlock> blocks;
        for (int f = 0; f < 2; ++f) {
            std::uint64_t size = 0;
            // File 1 starts at the second length, so the two files differ in size: 11 blocks and
            // 4494853 bytes against 10 blocks and 3446270 bytes. `size` doubles as the running
            // offset, which puts the blocks of a file end to end.
            for (std::size_t i = f; i < std::size(lengths); ++i) {
                blocks.push_back({f, size, lengths[i], false});
                size += lengths[i];
            }
            files.push_back(random_bytes(size, 40 + f));
            Policy policy;
            policy.filename = "parallel-" + std::to_string(f) + ".bin";
            policy.filesize = size;
            urls.push_back(open_upload(service, policy));
            ASSERT_FALSE(urls.back().empty());
        }
        blocks[1].wrong_digest = true;  // file 0's 2 MiB block
        const ParallelBlock refused = blocks[1];

        constexpr std::size_t kConnections = 4;
        std::vector<std::future<std::vector<long>>> streams;
        for (std::size_t c = 0; c < kConnections; ++c) {
            streams.push_back(std::async(std::launch::async, [&, c] {
                HttpClient client;
                std::vector<long> statuses;
                // Connection c takes blocks c, c + 4, c + 8 and so on; connection 1, for example,
                // sends 1, 5, 9, 13 and 17. The block with the wrong digest is thus the first on
                // its connection, and valid blocks follow it there.
                for (std::size_t i = c; i < blocks.size(); i += kConnections) {
                    const ParallelBlock& b = blocks[i];
                    const std::string_view bytes =
                        std::string_view(files[b.file]).substr(b.first, b.length);
                    auto headers = block_headers(b.first, bytes, files[b.file].size());
                    if (b.wrong_digest) {
                        std::string other(bytes);
                        // Flipping one bit gives the digest of almost the same bytes: well formed,
                        // but wrong for this body, so the expected answer is 401 and not 400.
                        other[other.size() / 2] ^= 1;
                        // Replaces the second header, which relies on block_headers putting
                        // Content-MD5 at index 1. If that order changes, this must change with it.
                        headers[1] = "Content-MD5: " + md5_hex(other);
                    }
                    statuses.push_back(client.post(urls[b.file], bytes, headers).status);
                }
                return statuses;
            }));
        }
        std::vector<long> answers(blocks.size());
        for (std::size_t c = 0; c < kConnections; ++c) {
            ASSERT_EQ(streams[c].wait_for(120s), std::future_status::ready);
            // Undoes the dealing: the k-th status of connection c belongs to block c + 4k. The
            // third status of connection 2 (k = 2) is that of block 10.
            const std::vector<long> statuses = streams[c].get();
            for (std::size_t k = 0; k < statuses.size(); ++k)
                answers[c + k * kConnections] = statuses[k];
        }
        int completed = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const ParallelBlock& b = blocks[i];
            const std::string where =
                "file " + std::to_string(b.file) + " block at " + std::to_string(b.first);
            // The expected answer depends on the block, not on arrival order: 401 for the forged
            // digest, 200 for whichever block completes file 1, and 206 otherwise. File 0 cannot
            // complete while its refused block is absent.
            if (b.wrong_digest) {
                EXPECT_EQ(answers[i], 401) << where;
            } else if (answers[i] == 200) {
                EXPECT_EQ(b.file, 1) << where << ": file 0 lacks its refused block";
                ++completed;
            } else {
                EXPECT_EQ(answers[i], 206) << where;
            }
        }
        EXPECT_EQ(completed, 1) << "file 1 is completed by exactly one of its blocks";

        // Nothing of the refused block is held; sent again with its own digest it completes
        // its file, and both files come back byte for byte.
        const std::uint64_t size = files[0].size();
        // The refused block begins at 1048583 and is 2097152 long, so with inclusive ends the
        // expected text is "0-1048582,3145735-4494852": one hole of exactly that block.
        EXPECT_EQ(held_ranges(urls[0], size), "0-" + std::to_string(refused.first - 1) + "," +
                                                  std::to_string(refused.first + refused.length) +
                                                  "-" + std::to_string(size - 1));
        HttpClient client;
        const HttpAnswer retry =
            send_block(client, urls[0], files[0], refused.first, refused.length);
        EXPECT_EQ(retry.status, 200);
        for (int f = 0; f < 2; ++f) {
            // File 1 was completed by an answer whose URL was not kept, so the download URL of
            // both files is taken from a scene query.
            const HttpAnswer scene = client.post(urls[f], "", scene_headers(files[f].size()));
            ASSERT_EQ(scene.status, 200) << "file " << f;
            const HttpAnswer download = client.get(scene.json_url());
            EXPECT_TRUE(download.body == files[f])
                << "file " << f << ": downloaded " << download.body.size() << " bytes";
        }
    }
}

// Sends raw bytes and returns what comes back before the service closes (or 10 s pass).
std::string raw_exchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The receive timeout applies to each recv call and not to the whole exchange, so a service
    // that keeps sending can hold this function longer than 10 s.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A failed connect or a short send leaves the answer empty.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        // recv gives 0 when the service closes and -1 on a timeout or error; both end the loop
        // with what has arrived so far.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, n);
    }
    ::close(fd);
    return answer;
}

TEST(VodServiceLimits, OversizedBodiesAreRefusedWithoutBeingRead) {
    VodServiceProcess service;
    const std::string file = random_bytes(16 * 1024 * 1024, 4);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    // The raw requests below need the path alone, so scheme, host and port are cut off the URL.
    const std::string path = url.substr(service.base_url().size());

    HttpClient client;
    // The limit is inclusive: 8 MiB, 8388608 bytes, is accepted and 9 MiB is not. The refused
    // block goes first, so it finds an empty session.
    EXPECT_EQ(send_block(client, url, file, 0, 9 * 1024 * 1024).status, 413);
    EXPECT_EQ(send_block(client, url, file, 0, 8 * 1024 * 1024).status, 206)
        << "a block of exactly 8 MiB is welcome";

    // A terabyte announced and a few bytes sent: refused at once, the connection closed.
    for (const std::string& target : {path, std::string("/upload"), std::string("/elsewhere")}) {
        // The length announced is 2^40 bytes while three are sent. A service that waited for the
        // body would not answer, and raw_exchange would come back with an empty string.
        const std::string answer = raw_exchange(
            service.port(), "POST " + target +
                                " HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Range: bytes 0-9/16777216\r\n"
                                "Content-MD5: 00000000000000000000000000000000\r\n"
                                "Content-Length: 1099511627776\r\n\r\nabc");
        // 404 is accepted too because a path that does not exist may be refused for that reason.
        // The point is that an answer arrives without the body.
        EXPECT_TRUE(answer.rfind("HTTP/1.1 413", 0) == 0 || answer.rfind("HTTP/1.1 404", 0) == 0)
            << target << ": " << answer;
    }
    // A chunked body without a length is cut off at the limit as well.
    const HttpAnswer chunked =
        client.post(url, std::string_view(file).substr(0, 9 * 1024 * 1024),
                    {"Transfer-Encoding: chunked", "Content-Type: application/octet-stream",
                     "Content-MD5: " + md5_hex(file.substr(0, 9 << 20)),
                     "Content-Range: bytes 0-9437183/16777216"});
    // The service may stop reading while libcurl is still sending, so the client sees either the
    // 413 or a transfer error, depending on timing. Both count as refused.
    EXPECT_TRUE(chunked.status == 413 || chunked.code != CURLE_OK) << chunked.status;
    // The only block taken is the one of exactly 8 MiB; the oversized attempts at the same offset
    // added nothing beyond 8388607.
    EXPECT_EQ(held_ranges(url, file.size()), "0-8388607");
}

TEST(VodServiceLimits, ManySeparateSpansAreCappedButNeighboursStillMerge) {
    VodServiceProcess service({"--max-spans", "16"});
    const std::string file = random_bytes(1000, 5);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    HttpClient client;
    for (std::uint64_t i = 0; i < 16; ++i) {
        // Single bytes at 0, 10, ... 150 do not touch each other, so they fill the 16 spans
        // allowed.
        ASSERT_EQ(send_block(client, url, file, i * 10, 1).status, 206) << i;
    }
    // The cap counts spans and not bytes. The next byte extends 0-0 to 0-1 and keeps the count at
    // 16; bytes 2-9 then close the gap to 10, giving 0-10 and 15 spans, so the same byte at 500 is
    // accepted the second time.
    EXPECT_EQ(send_block(client, url, file, 500, 1).status, 400) << "a 17th separate span";
    EXPECT_EQ(send_block(client, url, file, 1, 1).status, 206) << "touches span 0: merges";
    EXPECT_EQ(send_block(client, url, file, 2, 8).status, 206) << "joins spans 0 and 1";
    EXPECT_EQ(send_block(client, url, file, 500, 1).status, 206) << "room again";
    const std::string ranges = held_ranges(url, file.size());
    // Spans are separated by commas, so one more than the number of commas is the number of spans.
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), ',') + 1, 16) << ranges;
    EXPECT_EQ(ranges.rfind("0-10,20-20,", 0), 0u) << ranges;
}

TEST(VodServiceLimits, NothingLandsOutsideTheDataFolder) {
    VodServiceProcess service;
    const fs::path root = service.root_dir();
    const auto before = files_under(root.parent_path() / root.filename());
    for (const char* name : {"../../escape.bin", "/tmp/escape.bin", "sub/dir.bin", "..",
                             "plain.bin", "..\\..\\windows.bin"}) {
        Policy policy;
        policy.filename = name;
        policy.filesize = 4;
        HttpClient client;
        const HttpAnswer answer = request_upload(service, token(kAk, kSk, policy));
        const std::string url = answer.json_url();
        // A refused name yields no URL and needs no more checking here. For an accepted one the
        // four bytes complete the file, so its data really reaches the disk before the folders are
        // inspected.
        if (!url.empty()) {
            EXPECT_EQ(client.post(url, "data", block_headers(0, "data", 4)).status, 200);
        }
    }
    HttpClient client;
    EXPECT_EQ(client.get(service.base_url() + "/files/../../../etc/passwd").status, 404);
    // A well-formed id that no session has, so the lookup itself has to fail.
    EXPECT_EQ(client.get(service.base_url() + "/files/" + std::string(40, 'b') + "/x").status, 404);

    // Only the service's own names appear under the data folder, and nothing new beside it.
    const std::regex own("server\\.key|sessions|sessions/[0-9a-f]{40}\\.(json|data)");
    std::size_t sessions = 0;
    for (const std::string& name : files_under(service.data_dir())) {
        EXPECT_TRUE(std::regex_match(name, own)) << name;
        // The comparison adds 0 or 1 to the count. The length test runs first and keeps size() - 5
        // from wrapping around on a short name.
        sessions += name.size() > 45 && name.substr(name.size() - 5) == ".data";
    }
    EXPECT_EQ(sessions, 2u) << "plain.bin and the backslash name are accepted";
    for (const std::string& name : files_under(root)) {
        EXPECT_TRUE(name == "accounts" || name == "service.log" || name.rfind("data", 0) == 0)
            << name;
    }
    EXPECT_FALSE(fs::exists("/tmp/escape.bin"));
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape.bin"));
}

TEST(VodServiceRestart, HeldSpansSurviveARestartOrAKillAndTheUploadResumes) {
    VodServiceProcess service;
    const std::string file = random_bytes(3 * 1024 * 1024, 6);
    Policy policy;
    policy.filesize = file.size();
    std::string url = open_upload(service, policy);
    HttpClient client;
    // Two separated spans, 0-1048575 and 2097152-2621439, leave a hole at the second MiB. The
    // record kept across the restart must therefore hold real spans, not just a count of bytes.
    EXPECT_EQ(send_block(client, url, file, 0, 1024 * 1024).status, 206);
    EXPECT_EQ(send_block(client, url, file, 2 * 1024 * 1024, 512 * 1024).status, 206);

    service.restart();
    url = open_upload(service, policy);  // the port changed; the session did not
    EXPECT_EQ(held_ranges(url, file.size()), "0-1048575,2097152-2621439");
    // The earlier client's connection ended with the old process, so the upload goes on with a new
    // client and the newly fetched URL.
    HttpClient after;
    // Fills the hole, so the spans merge to 0-2621439. The kill follows directly after the 206,
    // leaving the service no orderly shutdown in which to save them.
    EXPECT_EQ(send_block(after, url, file, 1024 * 1024, 1024 * 1024).status, 206);

    // Killed outright, the service still holds every span it answered 206 for.
    ::kill(service.pid(), SIGKILL);
    service.restart();
    url = open_upload(service, policy);
    EXPECT_EQ(held_ranges(url, file.size()), "0-2621439");
    HttpClient after_kill;
    // What remains is 3145728 - 2621440 = 524288 bytes, and sending them completes the file.
    const HttpAnswer last = send_block(after_kill, url, file, 2621440, file.size() - 2621440);
    ASSERT_EQ(last.status, 200);
    EXPECT_TRUE(after_kill.get(last.json_url()).body == file);

    service.restart();
    // Completion has to outlast a restart as well; otherwise a client asking again would be told
    // to resend a finished file.
    EXPECT_EQ(held_ranges(open_upload(service, policy), file.size()), "complete");
}

TEST(VodServiceLog, OneLinePerRequestWithoutTokenOrSecret) {
    VodServiceProcess service;
    Policy policy;
    policy.filesize = 4;
    const std::string token_text = token(kAk, kSk, policy);
    const std::string url = request_upload(service, token_text).json_url();
    HttpClient client;
    EXPECT_EQ(client.post(url, "data", block_headers(0, "data", 4)).status, 200);
    // The log is read after the service has ended, so lines written late are not missed, and the
    // exit code shows an orderly stop.
    ASSERT_EQ(service.stop(), 0);

    const std::string log = service.log();
    // A token is key, signature and policy text joined by colons. The signature is the 28
    // characters after the first colon; the text after the last colon is the policy, which is
    // searched for separately.
    const std::string signature = token_text.substr(token_text.find(':') + 1, 28);
    EXPECT_EQ(log.find(kSk), std::string::npos);
    EXPECT_EQ(log.find(signature), std::string::npos);
    EXPECT_EQ(log.find(token_text.substr(token_text.rfind(':') + 1)), std::string::npos);
    EXPECT_NE(log.find("POST /upload 200"), std::string::npos) << log;
    // A log line holds method, path, status and a byte count, 4 here for the body "data".
    EXPECT_NE(log.find("POST " + url.substr(service.base_url().size()) + " 200 4"),
              std::string::npos)
        << log;
}

TEST(VodServiceDiscard, ReadsAndDropsAnyBody) {
    VodServiceProcess service;
    HttpClient client;
    // 20 MiB is well above the 8 MiB limit on a block, so this also shows that the discard address
    // is not bound by that limit.
    const std::string body = random_bytes(20 * 1024 * 1024, 7);
    EXPECT_EQ(
        client.post(service.discard_url(), body, {"Content-Type: application/octet-stream"}).status,
        200);
    EXPECT_TRUE(files_under(service.data_dir() / "sessions").empty());
}

// ---- fault options ----

struct FaultFixture {
    // Members are initialised in declaration order, so the service is running before the
    // constructor body opens the upload. The 40 random bytes make four blocks of ten. The upload
    // request itself does not count as a block for the fault options.
    explicit FaultFixture(std::vector<std::string> args)
        : service(std::move(args)), file(random_bytes(40, 8)) {
        Policy policy;
        policy.filesize = file.size();
        url = open_upload(service, policy);
    }
    HttpAnswer block(std::uint64_t n) {  // block n (from 1) is bytes [10(n-1), 10n)
        // n must be at least 1, as n - 1 would wrap around for 0. Block 3, for example, is bytes
        // 20-29.
        return send_block(client, url, file, (n - 1) * 10, 10);
    }
    // Declared first so that it is destroyed last, after the client that talks to it.
    VodServiceProcess service;
    std::string file;
    std::string url;
    HttpClient client;
};

TEST(VodServiceFaults, FailBlockAnswersThatBlockWithTheStatusAndDoesNotTakeIt) {
    // The number before the colon counts block requests from 1 in order of arrival and is not a
    // position in the file; the two coincide here because the blocks are sent in order.
    FaultFixture f({"--fail-block", "2:503", "--fail-block", "3:403"});
    EXPECT_EQ(f.block(1).status, 206);
    EXPECT_EQ(f.block(2).status, 503);
    EXPECT_EQ(f.block(3).status, 403);
    EXPECT_EQ(f.block(4).status, 206);
    EXPECT_EQ(held_ranges(f.url, f.file.size()), "0-9,30-39") << "scene queries are not counted";
}

TEST(VodServiceFaults, DropBlockClosesTheConnectionUnanswered) {
    FaultFixture f({"--drop-block", "1"});
    const HttpAnswer dropped = f.block(1);
    // The client reports a transfer error and status 0, meaning that no response line arrived at
    // all, unlike a refusal with an HTTP status.
    EXPECT_NE(dropped.code, CURLE_OK);
    EXPECT_EQ(dropped.status, 0);
    // The same bytes are sent again. They pass because the option names the first block request,
    // not the first block of the file.
    EXPECT_EQ(f.block(1).status, 206) << "the second block request is served";
    EXPECT_EQ(held_ranges(f.url, f.file.size()), "0-9");
}

TEST(VodServiceFaults, StallBlockHoldsTheConnectionUntilTheServiceStops) {
    FaultFixture f({"--stall-block", "1"});
    // The stalled post blocks its thread and occupies its client, so it runs in a task with a
    // client of its own, leaving the fixture's client free for the second block.
    auto stalled = std::async(std::launch::async, [&] {
        HttpClient client;
        return send_block(client, f.url, f.file, 0, 10);
    });
    // The wait also settles the order: the stalled request has reached the service and counts as
    // the first, so the block sent below is the second and is not stalled.
    EXPECT_EQ(stalled.wait_for(1500ms), std::future_status::timeout) << "answered while stalled";
    // Other connections are still served meanwhile.
    EXPECT_EQ(f.block(2).status, 206);

    const auto stopped_at = std::chrono::steady_clock::now();
    // Measures that the stop does not wait for the stalled client: it must exit with 0 within 5 s,
    // even though one request is still unanswered.
    EXPECT_EQ(f.service.stop(5s), 0) << "SIGTERM ends a service with a stalled block";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
    ASSERT_EQ(stalled.wait_for(10s), std::future_status::ready);
    const HttpAnswer answer = stalled.get();
    EXPECT_NE(answer.code, CURLE_OK);
    EXPECT_EQ(answer.status, 0) << "the stalled block never gets an answer";
}

TEST(VodServiceFaults, DelayHoldsBackEveryAnswer) {
    FaultFixture f({"--delay-ms", "300"});
    const auto start = std::chrono::steady_clock::now();
    // The clock starts after the fixture has opened its upload, so exactly two answers are timed,
    // a block and a scene query. At 300 ms each they take at least 600 ms.
    EXPECT_EQ(f.block(1).status, 206);
    EXPECT_EQ(held_ranges(f.url, f.file.size()), "0-9");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST(VodServiceFaults, RateLimitPacesTheBodiesOfAllConnectionsTogether) {
    VodServiceProcess service({"--rate-limit", "1048576"});
    const std::string body = random_bytes(2 * 1024 * 1024, 9);
    const auto headers = std::vector<std::string>{"Content-Type: application/octet-stream"};

    auto start = std::chrono::steady_clock::now();
    HttpClient client;
    EXPECT_EQ(client.post(service.discard_url(), body, headers, 30s).status, 200);
    // 2 MiB at this rate takes about 2 s. Only a lower bound is checked, with half a second of
    // slack for an initial burst, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms) << "2 MiB at 1 MiB/s";

    // Two connections at once share the one rate: 1 MiB each takes as long as 2 MiB alone.
    start = std::chrono::steady_clock::now();
    const std::string_view half = std::string_view(body).substr(0, body.size() / 2);
    std::vector<std::future<long>> posts;
    for (int i = 0; i < 2; ++i) {
        // Each task has its own client and therefore its own connection. If the limit applied per
        // connection, both halves would be through after about a second and the check below would
        // fail.
        posts.push_back(std::async(std::launch::async, [&] {
            HttpClient own;
            return own.post(service.discard_url(), half, headers, 30s).status;
        }));
    }
    for (auto& post : posts) {
        ASSERT_EQ(post.wait_for(40s), std::future_status::ready);
        EXPECT_EQ(post.get(), 200);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms) << "the rate is not per connection";

    // Paced blocks arrive whole and are taken as usual.
    const std::string file = random_bytes(192 * 1024, 10);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    EXPECT_EQ(send_block(client, url, file, 0, 128 * 1024).status, 206);
    EXPECT_EQ(send_block(client, url, file, 128 * 1024, 64 * 1024).status, 200);
    EXPECT_EQ(held_ranges(url, file.size()), "complete");
}

TEST(VodServiceFaults, UploadStatusAnswersEveryUploadRequest) {
    VodServiceProcess service({"--upload-status", "105"});
    Policy policy;
    policy.filesize = 10;
    // A valid token and mere garbage get the same answer, so the configured status replaces the
    // token check instead of following it.
    for (const std::string& t : {token(kAk, kSk, policy), std::string("garbage")}) {
        const HttpAnswer answer = request_upload(service, t);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json_status(), 105);
        EXPECT_EQ(answer.json_url(), "");
    }
}

TEST(VodServiceFaults, FailSceneAnswersEverySceneQueryButBlocksAreStillTaken) {
    FaultFixture f({"--fail-scene", "503"});
    HttpClient client;
    EXPECT_EQ(client.post(f.url, "", scene_headers(f.file.size())).status, 503);
    // The total is wrong and would normally earn 400; the configured 503 takes precedence.
    EXPECT_EQ(client.post(f.url, "", scene_headers(f.file.size() + 1)).status, 503)
        << "whatever the query says";
    EXPECT_EQ(f.block(1).status, 206) << "scene queries are not counted as blocks";
    EXPECT_EQ(client.post(f.url, "", scene_headers(f.file.size())).status, 503);
}

TEST(VodServiceCommandLine, HelpListsTheFaultOptionsAndBadOptionsAreRefused) {
    const std::string bin = qcp_test::vod_service_binary();
    // Runs a command through the shell, appends its standard output to `output` and returns its
    // exit code. -1 stands for a command that could not be started or that ended by a signal.
    const auto run = [](const std::string& command, std::string& output) {
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[4096];
        std::size_t n;
        // Output is read to its end before pclose, since a child that fills the pipe would block
        // while pclose waits for it.
        while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, n);
        }
        const int status = pipe != nullptr ? ::pclose(pipe) : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string version;
    EXPECT_EQ(run(bin + " --version", version), 0);
    // Demands at least two numeric parts and one closing newline, with nothing before or after.
    EXPECT_TRUE(std::regex_match(version, std::regex("vod-service [0-9]+(\\.[0-9]+)+\n")))
        << version;
    std::string help;
    EXPECT_EQ(run(bin + " --help", help), 0);
    for (const char* option : {"--listen", "--data", "--accounts", "--public-url", "--fail-block",
                               "--stall-block", "--drop-block", "--delay-ms", "--rate-limit",
                               "--upload-status", "--fail-scene", "--version"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    for (const char* args : {"--data /tmp/x", "--accounts /nonexistent --data /tmp/x --bogus 1",
                             "--data /tmp/x --accounts a --fail-block 3", "--listen nowhere",
                             "--data /tmp/x --accounts a --fail-scene 99",
                             "--data /tmp/x --accounts a --rate-limit 0"}) {
        // Exit code 2 is the answer to a bad command line. Standard error is discarded by the
        // shell because the wording of the complaint is not tested.
        std::string ignored;
        EXPECT_EQ(run(bin + " " + args + " 2>/dev/null", ignored), 2) << args;
    }
}

}  // namespace

// ---- clients that hold on, drip, pipeline or forge ----

namespace {

// A plain loopback TCP connection, closed with the object.
class ClientSocket {
  public:
    // Failures are kept for connected() instead of thrown. The kernel finishes a TCP handshake on
    // behalf of a listening socket, so being connected does not show that the service has accepted
    // the connection yet.
    explicit ClientSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Leaves -1 behind so that the moved-from object's destructor does not close a descriptor now
    // owned here. Copying is deleted, so a vector of sockets depends on this move when it grows.
    ClientSocket(ClientSocket&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;
    // Swapping hands the previous descriptor to `other`, whose destructor closes it later, so
    // nothing leaks and self-assignment does no harm. vector::erase needs this operator.
    ClientSocket& operator=(ClientSocket&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(connected_, other.connected_);
        return *this;
    }
    ~ClientSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool connected() const { return connected_; }
    // True means the kernel has taken all the bytes, not that the service has read them. A
    // connection closed by the service can therefore still accept one more send before an error
    // shows.
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Closes the sending direction only: the service sees the end of input while answers can still
    // be read.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // Waits up to `limit` for the service to close its side (anything it sends first is
    // dropped); false when it is still open then.
    bool closed_within(std::chrono::milliseconds limit) {
        return read_until_closed(limit, nullptr);
    }
    // Everything the service sends until it closes, or until `limit` has passed.
    std::string read_to_end(std::chrono::milliseconds limit) {
        std::string text;
        read_until_closed(limit, &text);
        return text;
    }
    // What the service sends first, waiting up to `limit`; "" when it sends nothing or closes.
    std::string read_some(std::chrono::milliseconds limit) {
        pollfd readable{fd_, POLLIN, 0};
        // One recv may return just part of an answer, so callers should check no more than its
        // beginning, such as the status line.
        char buffer[4096];
        if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0)
            return "";
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

  private:
    bool read_until_closed(std::chrono::milliseconds limit, std::string* text) {
        // The deadline is fixed once and the remaining time is worked out anew on each pass, so a
        // service that sends a little at a time cannot stretch the wait beyond `limit`.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // An orderly close (0) and an error such as a reset (-1) both count as closed.
            if (n <= 0)
                return true;
            if (text != nullptr)
                text->append(buffer, static_cast<std::size_t>(n));
        }
    }

    // -1 when there is no socket, either because creating it failed or because it was moved away.
    int fd_;
    bool connected_ = false;
};

// Raises this process's soft limit on open descriptors towards `wanted` (never above the hard
// limit); a service started afterwards inherits it. Returns the soft limit now in force.
rlim_t raise_descriptor_limit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        // Only the soft limit changes, and that needs no privilege up to the hard limit. It is
        // read back afterwards, so a refused change shows up in the returned value.
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

std::size_t open_descriptors(pid_t pid) {
    // Each entry in Linux's /proc/<pid>/fd is one open descriptor. The count includes log,
    // listening socket and the like, so it is an upper bound on connections.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

// Uploads `size` random bytes in 64 KiB blocks over one connection and checks the download.
void upload_whole_file(VodServiceProcess& service, std::size_t size, unsigned seed) {
    // The seed goes into the file key as well as the content, so different seeds get separate
    // sessions. The ASSERTs leave only this helper; a calling test carries on after a failure.
    const std::string file = random_bytes(size, seed);
    Policy policy;
    policy.filekey = "whole-" + std::to_string(seed);
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    ASSERT_FALSE(url.empty());
    HttpClient client;
    HttpAnswer last;
    for (std::uint64_t first = 0; first < file.size(); first += 65536) {
        // The explicit type is needed because std::min will not deduce one from an int and a
        // std::size_t. For 256 KiB + 5 there are four full blocks and a last one of five bytes.
        last = send_block(client, url, file, first, std::min<std::uint64_t>(65536, size - first));
        ASSERT_TRUE(last.status == 206 || last.status == 200) << first << ": " << last.status;
    }
    ASSERT_EQ(last.status, 200);
    EXPECT_TRUE(client.get(last.json_url()).body == file);
}

TEST(VodServiceHeldConnections, AnUploadCompletesWhileThousandsOfIdleAndSlowClientsAreHeld) {
    // With 3100 held clients the test needs a limit of 2 * 3100 + 512 = 6712 descriptors and asks
    // for 8192; where the hard limit is lower than needed it is skipped.
    constexpr std::size_t kIdle = 3000;
    constexpr std::size_t kSlow = 100;
    // The service takes as many connections as half its descriptors allow (the other half may be
    // files being downloaded), and it inherits this process's limit.
    if (raise_descriptor_limit(8192) < 2 * (kIdle + kSlow) + 512) {
        GTEST_SKIP() << "the hard limit on open descriptors is below what this test needs";
    }
    VodServiceProcess service;
    std::vector<ClientSocket> held;
    held.reserve(kIdle + kSlow);
    for (std::size_t i = 0; i < kIdle; ++i) {
        held.emplace_back(service.port());
        ASSERT_TRUE(held.back().connected()) << "idle connection " << i;
    }
    for (std::size_t i = 0; i < kSlow; ++i) {
        held.emplace_back(service.port());
        ASSERT_TRUE(held.back().connected()) << "slow connection " << i;
        // The header breaks off in the middle of a name and stays unfinished, so the service has
        // to keep the connection waiting for more.
        ASSERT_TRUE(held.back().send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Le"));
    }

    // The service has taken them all (none waits in the listen queue) ...
    for (int i = 0; i < 50 && open_descriptors(service.pid()) < kIdle + kSlow; ++i) {
        // Waits up to 50 * 100 ms = 5 s, well inside the 10 s after which unfinished headers are
        // closed. A fixed sleep would be either too long or unreliable.
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(open_descriptors(service.pid()), kIdle + kSlow);

    // ... and an upload is served while it still holds them (they would be closed 10 s after
    // they were taken, header unfinished).
    upload_whole_file(service, 256 * 1024 + 5, 20);
    EXPECT_GE(open_descriptors(service.pid()), kIdle + kSlow)
        << "held clients were let go before the upload was served";
}

// The header of a request whose body never comes: a client that has spoken, and is held for the
// 10 s a body may stand still.
constexpr std::string_view kBodyToCome =
    "POST /discard HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";

TEST(VodServiceHeldConnections, BeyondTheConnectionCapClientsWaitUntilOneEnds) {
    VodServiceProcess service({"--max-connections", "20"});
    std::vector<ClientSocket> held;
    for (int i = 0; i < 20; ++i) {
        held.emplace_back(service.port());
        ASSERT_TRUE(held.back().connected());
        // The held clients have to speak: a silent one would be closed to make way at the cap, and
        // the request below would be served at once.
        ASSERT_TRUE(held.back().send(kBodyToCome));
    }
    Policy policy;
    policy.filesize = 10;
    auto waiting = std::async(std::launch::async,
                              [&] { return request_upload(service, token(kAk, kSk, policy)); });
    EXPECT_EQ(waiting.wait_for(1500ms), std::future_status::timeout) << "served beyond the cap";
    // Destroying the sockets closes them. Up to here 1.5 s have passed and at most 5 s more are
    // allowed, less than the 10 s after which the service would drop the held clients itself, so
    // the answer must come from these departures.
    held.erase(held.begin() + 15, held.end());  // five clients leave
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    const HttpAnswer answer = waiting.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json_status(), 0) << answer.body;
}

TEST(VodServiceHeldConnections, AtTheCapTheOldestSilentClientMakesWayForOneThatSpeaks) {
    VodServiceProcess service({"--max-connections", "20"});
    // Taken in this order: half a header is as silent as nothing, a whole header has spoken.
    std::vector<ClientSocket> half_header, spoken, silent;
    // Five half headers, ten complete headers and five silent clients reach the cap of 20 exactly,
    // so the next client already needs a place. The order of connecting decides who counts as
    // oldest.
    for (int i = 0; i < 5; ++i) {
        half_header.emplace_back(service.port());
        ASSERT_TRUE(half_header.back().send("POST /upload HTTP/1.1\r\nHost:"));
    }
    for (int i = 0; i < 10; ++i) {
        spoken.emplace_back(service.port());
        ASSERT_TRUE(spoken.back().send(kBodyToCome));
    }
    for (int i = 0; i < 5; ++i) {
        silent.emplace_back(service.port());
        ASSERT_TRUE(silent.back().connected());
    }
    // Two clients asking one after another (each stays, keep-alive): each closes the oldest
    // silent connection, and only that one.
    std::vector<ClientSocket> asking;
    for (std::size_t i = 0; i < 2; ++i) {
        asking.emplace_back(service.port());
        ASSERT_TRUE(asking.back().send("GET /files/none HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Reading the answer before the next client connects keeps the two evictions apart: client
        // 0 must cost half_header[0] and client 1 half_header[1].
        EXPECT_EQ(asking.back().read_some(3s).rfind("HTTP/1.1 404", 0), 0u) << "client " << i;
        EXPECT_TRUE(half_header[i].closed_within(1s)) << "oldest silent client " << i;
    }
    // Starts at 2 because the first two were closed above. The 18 remaining connections are
    // watched for 20 ms each, about 0.4 s together, so the service's own 10 s timeouts do not
    // interfere.
    for (std::size_t i = 2; i < half_header.size(); ++i)
        EXPECT_FALSE(half_header[i].closed_within(20ms)) << "half-header client " << i;
    for (std::size_t i = 0; i < spoken.size(); ++i)
        EXPECT_FALSE(spoken[i].closed_within(20ms)) << "client that spoke " << i;
    for (std::size_t i = 0; i < silent.size(); ++i)
        EXPECT_FALSE(silent[i].closed_within(20ms)) << "younger silent client " << i;
}

struct DripCase {
    const char* name;
    std::string opening;  // sent at once
    std::size_t drip;     // then this many bytes every 100 ms
    std::size_t total;    // at most this many dripped bytes
    bool closed;          // the service closes the connection (else it answers 200: complete)
};

TEST(VodServiceHeldConnections, SlowHeadersAndBodiesAreClosedOnTimeSteadyOnesAreServed) {
    VodServiceProcess service;
    // At 2000 bytes/s, 24000 bytes take 12 s, longer than the 10 s window, so the steady client
    // shows that pace counts and not total time. At 100 bytes/s only about 1000 bytes arrive in 10
    // s, far below the 10240 that the floor demands.
    const std::string file = random_bytes(24000, 21);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    const std::string path = url.substr(service.base_url().size());
    const auto block_header = [&](std::uint64_t length) {
        const std::string bytes = file.substr(0, length);
        std::string text = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
        for (const std::string& line : block_headers(0, bytes, file.size()))
            text += line + "\r\n";
        // Connection: close makes the service end the connection after its answer, so read_to_end
        // returns then instead of waiting out its limit.
        return text + "Connection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // The floor is 1 KiB/s over 10 s; a header must be whole within 10 s.
    const std::vector<DripCase> cases = {
        {"header, a byte every 100 ms", "POST /upload HTTP/1.1\r\nX-Drip: ", 1, 200, true},
        {"body at 100 bytes/s", block_header(file.size()), 10, file.size(), true},
        {"body at 2000 bytes/s", block_header(file.size()), 200, file.size(), false},
    };
    std::vector<std::future<std::string>> clients;
    for (const DripCase& c : cases) {
        // Each client returns "" on success and otherwise a text saying what went wrong, which the
        // main thread compares and prints with the case name. `c` may be a reference because
        // `cases` outlives the futures.
        clients.push_back(std::async(std::launch::async, [&service, &file, &c]() -> std::string {
            ClientSocket socket(service.port());
            if (!socket.connected() || !socket.send(c.opening))
                return "could not send";
            const auto start = std::chrono::steady_clock::now();
            // An opening without the blank line is an unfinished header, so the drip consists of
            // 'x' characters that never end it. Otherwise the drip is the file's own bytes,
            // matching the digest already sent.
            const bool header = c.opening.find("\r\n\r\n") == std::string::npos;
            for (std::size_t sent = 0;
                 sent < c.total && std::chrono::steady_clock::now() - start < 20s; sent += c.drip) {
                const std::size_t n = std::min(c.drip, c.total - sent);
                // Only the steady client sleeps here. For the others closed_within(100ms) in the
                // condition below provides the same pause while it watches for the close.
                if (!c.closed)
                    std::this_thread::sleep_for(100ms);
                if (!socket.send(header ? std::string(n, 'x') : file.substr(sent, n)) ||
                    (c.closed && socket.closed_within(100ms))) {
                    const auto after = std::chrono::steady_clock::now() - start;
                    if (!c.closed)
                        return "closed after " + std::to_string(after / 1ms) + " ms";
                    // The limit is 10 s. Closing before 9 s would be hasty, and the margin up to
                    // 13 s allows for the service's timer and a busy machine.
                    if (after < 9s || after > 13s) {
                        return "closed after " + std::to_string(after / 1ms) + " ms, not ~10 s";
                    }
                    return "";
                }
            }
            if (c.closed)
                return "still open after the whole drip";
            const std::string answer = socket.read_to_end(5s);
            return answer.rfind("HTTP/1.1 200", 0) == 0 ? "" : "answered " + answer;
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // 30 s covers the longest client: up to 20 s of dripping and 5 s of reading the answer.
        ASSERT_EQ(clients[i].wait_for(30s), std::future_status::ready) << cases[i].name;
        EXPECT_EQ(clients[i].get(), "") << cases[i].name;
    }
}

// The answers in `text`, in order: status, Range header and body of each.
struct ParsedAnswer {
    int status = 0;
    std::string range;
    std::string body;
};
std::vector<ParsedAnswer> parse_answers(std::string_view text) {
    std::vector<ParsedAnswer> answers;
    // Takes one answer off the front on each pass and stops at text that does not begin with a
    // status line or has an incomplete header. A truncated stream thus yields fewer answers, which
    // the caller notices by their number.
    while (text.rfind("HTTP/1.1 ", 0) == 0) {
        const auto end = text.find("\r\n\r\n");
        if (end == std::string_view::npos)
            break;
        ParsedAnswer answer;
        // "HTTP/1.1 " is nine characters long, so the three-digit status is at offset 9.
        answer.status = std::atoi(std::string(text.substr(9, 3)).c_str());
        std::size_t length = 0;
        std::istringstream lines{std::string(text.substr(0, end))};
        for (std::string line; std::getline(lines, line);) {
            // getline splits at '\n' only, so the '\r' of each header line is still there and
            // would end up in the Range value.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("Range: ", 0) == 0)
                answer.range = line.substr(7);
            if (line.rfind("Content-Length: ", 0) == 0)
                length = std::stoul(line.substr(16));
        }
        answer.body = std::string(text.substr(end + 4, length));
        // A body cut short makes the computed end lie beyond the text, and remove_prefix past the
        // end is undefined, hence the min.
        text.remove_prefix(std::min(text.size(), end + 4 + length));
        answers.push_back(answer);
    }
    return answers;
}

TEST(VodServicePipelining, FiftyRequestsInOneWriteAreAnsweredInOrderAfterAHalfClose) {
    VodServiceProcess service;
    constexpr std::uint64_t kBlocks = 25;
    const std::string file = random_bytes(kBlocks * 10, 22);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    const std::string path = url.substr(service.base_url().size());
    const auto request = [&](const std::vector<std::string>& headers, std::string_view body) {
        std::string text = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
        for (const std::string& line : headers)
            text += line + "\r\n";
        return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               std::string(body);
    };
    // Each block, then a scene query that must already see it.
    std::string requests;
    for (std::uint64_t i = 0; i < kBlocks; ++i) {
        const std::string bytes = file.substr(i * 10, 10);
        // A block and a query follow each other in a single stream of bytes. The query's expected
        // range is right only if the service finishes the block before it looks at the next
        // request.
        requests += request(block_headers(i * 10, bytes, file.size()), bytes);
        requests += request(scene_headers(file.size()), "");
    }
    ClientSocket socket(service.port());
    ASSERT_TRUE(socket.connected());
    ASSERT_TRUE(socket.send(requests));
    // The service sees the end of input while requests are still queued. It must answer all 50 and
    // then close, which is also what lets read_to_end return early.
    socket.finish_sending();

    const std::vector<ParsedAnswer> answers = parse_answers(socket.read_to_end(20s));
    ASSERT_EQ(answers.size(), 2 * kBlocks);
    for (std::uint64_t i = 0; i < kBlocks; ++i) {
        // The 25th block completes the 250 bytes, so it and the query after it both answer 200
        // instead of 206 and 308.
        const bool last = i + 1 == kBlocks;
        EXPECT_EQ(answers[2 * i].status, last ? 200 : 206) << "block " << i;
        EXPECT_EQ(answers[2 * i + 1].status, last ? 200 : 308) << "query after block " << i;
        if (!last) {
            // After block i the bytes up to i * 10 + 9 are held: "0-9" after the first and "0-39"
            // after the fourth.
            EXPECT_EQ(answers[2 * i + 1].range, "0-" + std::to_string(i * 10 + 9));
        }
    }
}

TEST(VodServiceLimits, TwoThousandSessionsInARowUnderADescriptorLimitOf256) {
    // The service inherits the lowered limit; this process gets its own back at once.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    // Only the soft limit is lowered. Lowering the hard limit as well could not be undone without
    // privilege, and this process would keep it.
    lowered.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The optional lets the service be constructed inside the try block, so the limit is restored
    // even when starting it throws, and still live to the end of the test.
    std::optional<VodServiceProcess> started;
    try {
        started.emplace();
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    VodServiceProcess& service = *started;

    HttpClient client;
    const std::string file = random_bytes(16, 23);
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
        Policy policy;
        // A different key each time makes each upload a session of its own instead of finding the
        // first one again.
        policy.filekey = "session-" + std::to_string(i);
        policy.filesize = file.size();
        const HttpAnswer opened = client.post(
            service.upload_url(), upload_request_body(token(kAk, kSk, policy)), json_headers());
        ASSERT_EQ(opened.json_status(), 0) << "session " << i << ": " << opened.body;
        const HttpAnswer block = send_block(client, opened.json_url(), file, 0, file.size());
        ASSERT_EQ(block.status, 200) << "session " << i;
    }
    // After up to 2000 sessions a count below 64 shows that finished sessions hold no descriptors;
    // at even one each, the limit of 256 would have been reached long before.
    EXPECT_LT(open_descriptors(service.pid()), 64u) << "sessions keep files open";
    std::size_t records = 0;
    for (const auto& entry : fs::directory_iterator(service.data_dir() / "sessions")) {
        records += entry.path().extension() == ".json";
    }
    // Counts one .json record per session. If the 240 s deadline ended the loop early, this is the
    // check that reports it.
    EXPECT_EQ(records, 2000u) << "ran out of time after " << records << " sessions";
}

TEST(VodServiceBlock, OverlappingBlocksWriteOnlyWhatIsNotHeld) {
    VodServiceProcess service;
    // Two unrelated contents for the same offsets, so the download shows for each byte which block
    // it was taken from.
    const std::string first = random_bytes(300, 24);
    const std::string other = random_bytes(300, 25);
    Policy policy;
    policy.filesize = first.size();
    const std::string url = open_upload(service, policy);
    HttpClient client;
    struct Step {
        const std::string& source;
        std::uint64_t from, length;
        const char* held_after;
    };
    // Bytes 100-199 come from `first`. The later blocks then add only 50-99, 200-259, nothing, and
    // finally 0-49 with 260-299, although each carries a valid digest for its whole length.
    const std::vector<Step> steps = {
        {first, 100, 100, "100-199"},
        {other, 50, 100, "50-199"},  // overlaps the start of what is held
        {other, 180, 80, "50-259"},  // overlaps its end
        {other, 120, 11, "50-259"},  // wholly inside
        {other, 0, 300, "0-299"},    // across everything: completes the file
    };
    HttpAnswer answer;
    for (const Step& s : steps) {
        answer = send_block(client, url, s.source, s.from, s.length);
        ASSERT_TRUE(answer.status == 206 || answer.status == 200)
            << s.from << ": " << answer.status;
        // The last step answers 200 and is left out here, since held_ranges would then return
        // "complete" instead of a span list.
        if (answer.status == 206) {
            EXPECT_EQ(held_ranges(url, first.size()), s.held_after);
        }
    }
    ASSERT_EQ(answer.status, 200);
    std::string expected = other;
    // What was held first wins: the expected file is `other` with bytes 100-199 taken from
    // `first`.
    expected.replace(100, 100, first.substr(100, 100));
    EXPECT_TRUE(client.get(answer.json_url()).body == expected)
        << "bytes once held were written again";
}

TEST(VodServiceLog, ControlCharactersInARequestCannotForgeALogLine) {
    VodServiceProcess service;
    const std::string forged = "POST /upload 200 99";
    ClientSocket socket(service.port());
    ASSERT_TRUE(socket.connected());
    // Decoded, the path is a newline, then text that looks like a log line of its own, then a
    // carriage return and a backslash. Written raw, it would start a second line in the log.
    ASSERT_TRUE(socket.send("GET /files/%0a" + std::string("POST%20/upload%20200%2099%0d%5c") +
                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(socket.read_to_end(10s).rfind("HTTP/1.1 404", 0), 0u);
    // Stopping the service first ensures that the request's line is in the log before it is read.
    ASSERT_EQ(service.stop(), 0);

    std::istringstream log(service.log());
    bool escaped = false;
    for (std::string line; std::getline(log, line);) {
        EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line: " << line;
        // The expected line shows the control characters as the visible text \x0a and \x0d. The
        // backslash is escaped too, as \x5c, so a path that literally contains "\x0a" cannot be
        // mistaken for an escaped newline.
        escaped = escaped || line == "GET /files/\\x0a" + forged + "\\x0d\\x5c 404 0";
    }
    EXPECT_TRUE(escaped) << service.log();
}

}  // namespace
