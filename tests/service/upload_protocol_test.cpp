// vod-service as the engine meets it: a real process on loopback, spoken to with libcurl. Upload
// requests, scene queries and blocks, the limits on them, restarts, the log and /discard.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include "client_socket.h"
#include "upload_steps.h"

namespace {

using namespace service_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Cuts one file in three, uploads the parts at the same time through one session, then checks the
// pieces from outside: how many blocks answered 200, the download itself, and a scene query made
// after the end. The size is 5 MiB plus 12345 bytes, so neither the thirds nor the blocks divide
// it evenly.
TEST(VodServiceUpload, ThreeInterleavedStreamsDeliverTheFileByteForByte) {
    ASSERT_EQ(kCurlReady, 0);
    VodServiceProcess service;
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
    // Integer division drops the remainder: 5255225 / 3 gives 1751741, and three of those leave 2
    // bytes over. The last stream therefore runs to file.size() instead of begin + third, or those
    // bytes would never be sent.
    const std::uint64_t third = file.size() / 3;
    std::atomic<int> completions{0};
    std::vector<std::future<std::string>> streams;
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t begin = i * third;
        const std::uint64_t end = i == 2 ? file.size() : begin + third;
        // begin and end are copied because they end with this loop pass. Everything else is
        // borrowed by reference, which holds because streams is declared after completions: on an
        // early return its futures are destroyed first, and a future from std::async waits there
        // for its thread.
        streams.push_back(std::async(std::launch::async, [&, begin, end] {
            HttpClient client;
            std::string url;
            // A stream of 1751741 bytes sends six full blocks of 262144 and a last one of 178877.
            // std::min keeps that last block from running into the next stream's part.
            for (std::uint64_t first = begin; first < end; first += kBlock) {
                const HttpAnswer answer =
                    send_block(client, upload_url, file, first, std::min(kBlock, end - first));
                // 200 means this block made the file whole and its body carries the download URL;
                // 206 means the block was taken and bytes are still missing. Which stream gets the
                // 200 depends on timing, so each returns its URL or an empty string.
                if (answer.status == 200) {
                    ++completions;
                    url = answer.json_url();
                } else if (answer.status != 206) {
                    // ADD_FAILURE is used because the ASSERT macros need a function returning
                    // void, and this lambda returns a string.
                    ADD_FAILURE() << "block at " << first << " answered " << answer.status;
                    return std::string();
                }
            }
            return url;
        }));
    }
    std::string download_url;
    for (auto& stream : streams) {
        ASSERT_EQ(stream.wait_for(120s), std::future_status::ready);
        if (std::string url = stream.get(); !url.empty())
            download_url = url;
    }
    EXPECT_EQ(completions, 1) << "exactly the block that completes the file answers 200";
    ASSERT_FALSE(download_url.empty());
    // The space in the policy's file name has to come back percent-encoded, otherwise the URL
    // could not be requested as it stands.
    EXPECT_NE(download_url.find("three%20streams.bin"), std::string::npos) << download_url;

    HttpClient client;
    const HttpAnswer download = client.get(download_url);
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == file) << "downloaded " << download.body.size() << " bytes";
    // A scene query on a finished upload answers 200 with the same download URL, so a client that
    // missed the completing answer can still get it.
    const HttpAnswer scene = client.post(upload_url, "", scene_headers(file.size()));
    EXPECT_EQ(scene.status, 200);
    EXPECT_EQ(scene.json_url(), download_url);
}

// Sends seven blocks over one connection in a fixed, shuffled order and compares the download with
// the source.
TEST(VodServiceUpload, BlocksOnAndOffPageBoundariesAssembleExactly) {
    // Whole pages of a block go to the disk directly and partial pages through the page cache;
    // every mix of the two, sent out of order, must still give back the file byte for byte.
    VodServiceProcess service;
    constexpr std::uint64_t kPage = 4096;
    // 12 pages and 777 bytes make 49929, so the file ends inside its thirteenth page.
    const std::string file = random_bytes(12 * kPage + 777, 2);
    Policy policy;
    policy.filename = "pages.bin";
    policy.filesize = file.size();
    const std::string upload_url = open_upload(service, policy);
    ASSERT_FALSE(upload_url.empty());
    struct block {
        std::uint64_t first, length;
    };
    // Together these cover the file once, with no gap or overlap: the lengths add up to 12 pages +
    // 777. Sorted by start, each ends where the next begins, for example {7 * kPage, kPage + 10}
    // stops at 8 * kPage + 10, where the head, pages and tail block starts. Changing one length
    // means changing its neighbour too, or the upload never completes.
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
        // Any block may answer 200 here without failing at once, but a 200 given too early would
        // show up as a download that differs from the file.
        if (answer.status == 200)
            download_url = answer.json_url();
    }
    ASSERT_FALSE(download_url.empty()) << held_ranges(upload_url, file.size());
    const HttpAnswer download = client.get(download_url);
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == file) << "downloaded " << download.body.size() << " bytes";
}

// The upload URL stands for the file's identity: asking twice with an equal policy gives the same
// URL, so an interrupted client finds its session again. Changing just the file key or just the
// size must lead to another one.
TEST(VodServiceUpload, SameFileGetsTheSameUploadUrlAgain) {
    VodServiceProcess service;
    Policy policy;
    policy.filesize = 1000;
    const std::string first = open_upload(service, policy);
    EXPECT_EQ(open_upload(service, policy), first);
    // The last part of the URL is the session id, 40 lowercase hex digits. The data folder test
    // below expects the same form in the names of the session files.
    EXPECT_TRUE(std::regex_match(first, std::regex(service.base_url() + "/u/[0-9a-f]{40}")))
        << first;

    // Each copy differs from the first policy in a single member, so a URL that stays the same
    // points at the member that was ignored.
    Policy other_key = policy;
    other_key.filekey = "k2";
    Policy other_size = policy;
    other_size.filesize = 1001;
    EXPECT_NE(open_upload(service, other_key), first);
    EXPECT_NE(open_upload(service, other_size), first);
}

// The option is given with a trailing slash, and the URL must still have a single slash before
// "u". Only the text of the URL is checked; nothing is sent to that host.
TEST(VodServiceUpload, PublicUrlIsTheBaseOfHandedOutUrls) {
    VodServiceProcess service({"--public-url", "http://videos.example:8080/"});
    Policy policy;
    policy.filesize = 4;
    const std::string url = open_upload(service, policy);
    EXPECT_EQ(url.rfind("http://videos.example:8080/u/", 0), 0u) << url;
}

// One upload request and the status expected inside the JSON answer, which is not the HTTP status.
struct TokenCase {
    const char* name;
    // Called in the test's loop, so a body is built only when its turn comes. The lambdas borrow
    // the test's locals and must not outlive it.
    std::function<std::string()> body;
    int status;
};

// A refusal still travels as HTTP 200; the verdict is the "status" member of the body, where 0
// means accepted. The valid row shows that the helpers build a token the service takes, without
// which the refusals would prove little.
TEST(VodServiceUpload, RefusesBadTokensWithTheirStatus) {
    VodServiceProcess service({"--max-file-size", "1000000"});
    // Signs whatever text it is given with the right key, so the signature holds and the refusal
    // has to come from reading the policy.
    const auto signed_json = [](std::string json) {
        return upload_request_body(token_for_json(kAk, kSk, json));
    };
    // Starts from an acceptable 10-byte policy, applies one change and signs afterwards. The
    // signature thus covers the changed text, and the changed member is the only thing left to
    // object to.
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
             // A token is key, signature and policy text joined by colons. This signature is made
             // with the right secret but over "x", so it is genuine for another text and must not
             // carry this policy.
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
             // Written out by hand because policy_json writes every member and cannot leave
             // filesize out. The deadline lies decades ahead, so it cannot be the cause of the
             // refusal.
             return signed_json(
                 R"({"uptype":1,"servicetype":1,"filename":"a","filekey":"","filetype":1,"deadline":4000000000,"callbackurl":""})");
         },
         134},
        {"filesize a string",
         [&] {
             // The number is there but quoted. Policy keeps filesize as an integer, so this too
             // needs hand-written JSON.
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
        // A URL must come with status 0 and with no other: both sides are false for the valid row
        // and true for the refusals.
        EXPECT_EQ(answer.json_url().empty(), c.status != 0) << c.name;
    }
}

// Follows the held spans as blocks come in out of order. Ranges are reported by position, both
// ends included, so 100 bytes from 200 read as 200-299.
TEST(VodServiceScene, ReportsHeldSpansMergedAndInclusive) {
    VodServiceProcess service;
    const std::string file = random_bytes(1000, 2);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    HttpClient client;

    EXPECT_EQ(held_ranges(url, file.size()), "");
    EXPECT_EQ(send_block(client, url, file, 200, 100).status, 206);
    EXPECT_EQ(send_block(client, url, file, 0, 100).status, 206);
    EXPECT_EQ(held_ranges(url, file.size()), "0-99,200-299");
    // Bytes 100 to 199 touch the span before and the span after, so three pieces become the single
    // span 0-299.
    EXPECT_EQ(send_block(client, url, file, 100, 100).status, 206);
    EXPECT_EQ(held_ranges(url, file.size()), "0-299");
    // A block of one byte at the very end gives a range whose first and last are equal, 999-999.
    EXPECT_EQ(send_block(client, url, file, 999, 1).status, 206);
    EXPECT_EQ(held_ranges(url, file.size()), "0-299,999-999");

    // The total in a scene query must be the session's own size: 1001 for a file of 1000 is
    // refused, and so is a query with no Content-Range at all.
    EXPECT_EQ(client.post(url, "", scene_headers(file.size() + 1)).status, 400);
    EXPECT_EQ(client.post(url, "", {"Content-Type: application/octet-stream"}).status, 400);
}

struct BlockCase {
    const char* name;
    std::uint64_t first;
    std::string body;
    std::vector<std::string> headers;
    long status;
};

// Sends blocks whose headers disagree with the body or with the session, then asks what is held.
// The answer must still be nothing, and a correct block must still be accepted afterwards.
TEST(VodServiceBlock, RefusesInconsistentBlocksAndHoldsNothingOfThem) {
    VodServiceProcess service;
    const std::string file = random_bytes(1000, 3);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    const std::string ten = file.substr(0, 10);
    // The true digest of the ten bytes. Rows using it can be refused only for their range.
    const std::string md5 = "Content-MD5: " + md5_hex(ten);
    const std::string type = "Content-Type: application/octet-stream";
    // 401 is for a well-formed digest that does not match the body; 400 is for headers that are
    // missing, malformed or inconsistent. The ranges each break one rule: 0-10 names 11 bytes for
    // a body of 10, while 995-1004 names exactly 10 but runs past 999, the last byte of the file.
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
        HttpClient client;
        EXPECT_EQ(client.post(url, c.body, c.headers).status, c.status) << c.name;
    }
    // Checked once after all the rows: had a single one been stored, a range would show here.
    EXPECT_EQ(held_ranges(url, file.size()), "");

    HttpClient client;
    // An id of the right form that belongs to no session, so the 404 comes from the lookup rather
    // than from the shape of the id.
    const std::string unknown = service.base_url() + "/u/" + std::string(40, 'a');
    EXPECT_EQ(send_block(client, unknown, file, 0, 10).status, 404);
    EXPECT_EQ(client.post(service.base_url() + "/u/..%2F..%2Fetc", ten, {type, md5}).status, 404);
    // The right block is still taken afterwards.
    EXPECT_EQ(send_block(client, url, file, 0, 10).status, 206);
    EXPECT_EQ(held_ranges(url, file.size()), "0-9");
}

TEST(VodServiceBlock, ABlockOverHeldBytesIsTakenOnlyWhenItMatchesThem) {
    // Another version of the file, or another file of the same name, size and file key: a
    // client that sends it into the session must never end with a mix of the two.
    VodServiceProcess service;
    const std::string file = random_bytes(1000, 5);
    std::string other = file;
    // XOR with a non-zero value changes a byte whatever it was, so the two files surely differ at
    // these places. Offset 10 falls in the first held span, 260 in the second, and 990 in a part
    // that is sent only at the end.
    for (const std::size_t at : {10, 260, 990})
        other[at] = static_cast<char>(other[at] ^ 0x5a);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    HttpClient client;
    ASSERT_EQ(send_block(client, url, file, 0, 100).status, 206);
    ASSERT_EQ(send_block(client, url, file, 200, 100).status, 206);

    // One block sent again, the answer it must get and the ranges held afterwards.
    struct Resend {
        const char* name;
        const std::string* bytes;
        std::uint64_t first, length;
        long status;
        const char* held_after;
    };
    // The rows build on each other and their order matters. The third sends 250-399: byte 260
    // differs from what is held, so the block is refused as a whole and 300-399 is not kept
    // either. The last sends 50-299, which matches both spans and fills 100-199, leaving 0-299.
    const Resend resends[] = {
        {"the same bytes again", &file, 0, 100, 206, "0-99,200-299"},
        {"other bytes over a held span", &other, 0, 100, 409, "0-99,200-299"},
        {"other bytes inside a held span, the rest new", &other, 250, 150, 409, "0-99,200-299"},
        {"the same bytes over both spans and the gap", &file, 50, 250, 206, "0-299"},
    };
    for (const Resend& r : resends) {
        const HttpAnswer answer = send_block(client, url, *r.bytes, r.first, r.length);
        EXPECT_EQ(answer.status, r.status) << r.name;
        EXPECT_EQ(held_ranges(url, file.size()), r.held_after) << r.name;
    }

    // Bytes 300 to 999 are all that is missing, so this block completes the file.
    ASSERT_EQ(send_block(client, url, file, 300, 700).status, 200);
    // Whole: the same bytes are answered as before, other bytes still refused.
    const HttpAnswer again = send_block(client, url, file, 900, 100);
    EXPECT_EQ(again.status, 200);
    // The range 900-999 contains offset 990, where the two files differ. A finished file must
    // refuse it just as a partial one does, and the download below shows that nothing was
    // replaced.
    EXPECT_EQ(send_block(client, url, other, 900, 100).status, 409);
    EXPECT_EQ(client.get(again.json_url()).body, file);
}

// One block of a parallel upload: its file, where it starts, how long it is, and whether its
// Content-MD5 is that of other bytes.
struct ParallelBlock {
    // Index into both files and urls.
    int file;
    std::uint64_t first;
    std::uint64_t length;
    // The body is sent unchanged either way; only the Content-MD5 header is altered.
    bool wrong_digest;
};

TEST(VodServiceBlock, BlocksArrivingTogetherAreEachJudgedByTheirOwnDigest) {
    // Two files at once, their blocks dealt out to four connections that all send at the same
    // time, so bodies arrive side by side and their digests are worked off together. Block
    // lengths sit on and around MD5's 64-byte blocks and its padding; one block carries the
    // digest of other bytes and must be refused while everything around it is taken.
    const std::vector<std::vector<std::string>> option_sets = {{}, {"--threads", "2"}};
    // The whole exchange runs once per set of options, each time against a new service, so no
    // session is carried from one round to the next.
    for (const auto& options : option_sets) {
        SCOPED_TRACE(options.empty() ? "default threads" : "two threads");
        VodServiceProcess service(options);
        // MD5 appends one byte and an 8-byte length before the last 64-byte block is closed. So 55
        // bytes still fit in one block (55 + 9 = 64) and 56 need a second; 119 fit in two (119 + 9
        // = 128) and 120 need a third.
        const std::uint64_t lengths[] = {(1 << 20) + 7, 2 << 20, 65, 119,   (1 << 20) - 1, 55, 64,
                                         120,           56,      63, 300001};
        std::vector<std::string> files;
        std::vector<std::string> urls;
        std::vector<ParallelBlock> blocks;
        for (int f = 0; f < 2; ++f) {
            std::uint64_t size = 0;
            // Starting at f gives the files different layouts: file 0 gets all 11 lengths, file 1
            // skips the first and gets 10, which makes 21 blocks. size is the running sum, so
            // every block begins where the one before it ended.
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
        // The table is filled for file 0 first, so index 1 is its second block: 2097152 bytes
        // starting at 1048583. Reordering lengths would move the wrong digest to another block.
        blocks[1].wrong_digest = true;  // file 0's 2 MiB block
        const ParallelBlock refused = blocks[1];

        constexpr std::size_t kConnections = 4;
        std::vector<std::future<std::vector<long>>> streams;
        for (std::size_t c = 0; c < kConnections; ++c) {
            streams.push_back(std::async(std::launch::async, [&, c] {
                HttpClient client;
                std::vector<long> statuses;
                // Blocks are dealt out in turn: connection 1 sends blocks 1, 5, 9, 13 and 17.
                // Neighbouring blocks therefore go out on different connections, close together in
                // time.
                for (std::size_t i = c; i < blocks.size(); i += kConnections) {
                    const ParallelBlock& b = blocks[i];
                    // A view into the shared file, without a copy. The threads only read files,
                    // urls and blocks, which are complete before the first thread starts.
                    const std::string_view bytes =
                        std::string_view(files[b.file]).substr(b.first, b.length);
                    auto headers = block_headers(b.first, bytes, files[b.file].size());
                    if (b.wrong_digest) {
                        // The digest is taken from a copy with one bit flipped in the middle. It
                        // is well formed but wrong, which calls for 401 and not 400.
                        std::string other(bytes);
                        other[other.size() / 2] ^= 1;
                        // Index 1 is where block_headers puts the Content-MD5 line; a new order
                        // there would overwrite another header here.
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
            const std::vector<long> statuses = streams[c].get();
            // Undoes the dealing: answer k of connection c belongs to block c + 4k, so the third
            // answer of connection 1 is for block 9.
            for (std::size_t k = 0; k < statuses.size(); ++k)
                answers[c + k * kConnections] = statuses[k];
        }
        int completed = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const ParallelBlock& b = blocks[i];
            const std::string where =
                "file " + std::to_string(b.file) + " block at " + std::to_string(b.first);
            if (b.wrong_digest) {
                EXPECT_EQ(answers[i], 401) << where;
            } else if (answers[i] == 200) {
                // File 0 misses its refused block throughout this phase, so a 200 for it would
                // mean that the service counted bytes it had turned down.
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
        // One hole is expected, exactly as large as the refused block: 0-1048582, then 3145735 to
        // the last byte.
        EXPECT_EQ(held_ranges(urls[0], size), "0-" + std::to_string(refused.first - 1) + "," +
                                                  std::to_string(refused.first + refused.length) +
                                                  "-" + std::to_string(size - 1));
        HttpClient client;
        const HttpAnswer retry =
            send_block(client, urls[0], files[0], refused.first, refused.length);
        EXPECT_EQ(retry.status, 200);
        for (int f = 0; f < 2; ++f) {
            // The answer that completed file 1 was kept only as a status, so the download URLs are
            // fetched with a scene query.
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
    // The time limit applies to each recv, not to the whole exchange.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Stays empty when the connection or the send fails, so a caller that looks for a status line
    // fails its check.
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        // Ends on 0 when the service has closed and on -1 when the limit runs out; what arrived
        // before is returned in both cases.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, n);
    }
    ::close(fd);
    return answer;
}

// Tries the 8 MiB block limit from both sides, then with a huge announced length and with a
// chunked body that announces none. At the end only the one block within the limit may be held.
TEST(VodServiceLimits, OversizedBodiesAreRefusedWithoutBeingRead) {
    VodServiceProcess service;
    const std::string file = random_bytes(16 * 1024 * 1024, 4);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    // The raw request line needs the path alone, so the base is cut off the front of the URL.
    const std::string path = url.substr(service.base_url().size());

    HttpClient client;
    EXPECT_EQ(send_block(client, url, file, 0, 9 * 1024 * 1024).status, 413);
    EXPECT_EQ(send_block(client, url, file, 0, 8 * 1024 * 1024).status, 206)
        << "a block of exactly 8 MiB is welcome";

    // A terabyte announced and a few bytes sent: refused at once, the connection closed.
    for (const std::string& target : {path, std::string("/upload"), std::string("/elsewhere")}) {
        const std::string answer = raw_exchange(
            service.port(), "POST " + target +
                                " HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Range: bytes 0-9/16777216\r\n"
                                "Content-MD5: 00000000000000000000000000000000\r\n"
                                "Content-Length: 1099511627776\r\n\r\nabc");
        // Both answers are accepted for each target, since an unknown path may be refused for its
        // path before its length is considered. The call returns once the service closes, though
        // the announced body never comes.
        EXPECT_TRUE(answer.rfind("HTTP/1.1 413", 0) == 0 || answer.rfind("HTTP/1.1 404", 0) == 0)
            << target << ": " << answer;
    }
    // A chunked body without a length is cut off at the limit as well.
    const HttpAnswer chunked =
        client.post(url, std::string_view(file).substr(0, 9 * 1024 * 1024),
                    {"Transfer-Encoding: chunked", "Content-Type: application/octet-stream",
                     "Content-MD5: " + md5_hex(file.substr(0, 9 << 20)),
                     "Content-Range: bytes 0-9437183/16777216"});
    // The service may cut the connection while libcurl is still sending. Then the 413 may not get
    // through and a transfer error counts as a refusal too.
    EXPECT_TRUE(chunked.status == 413 || chunked.code != CURLE_OK) << chunked.status;
    // 8 MiB is 8388608 bytes, hence 8388607 as the last one held. Neither 9 MiB body added to it.
    EXPECT_EQ(held_ranges(url, file.size()), "0-8388607");
}

// Puts single bytes at 0, 10, 20 up to 150 to reach the cap of 16 spans. A block is judged by the
// number of spans it would leave: one standing alone is refused at the cap, one that touches a
// held span is not.
TEST(VodServiceLimits, ManySeparateSpansAreCappedButNeighboursStillMerge) {
    VodServiceProcess service({"--max-spans", "16"});
    const std::string file = random_bytes(1000, 5);
    Policy policy;
    policy.filesize = file.size();
    const std::string url = open_upload(service, policy);
    HttpClient client;
    for (std::uint64_t i = 0; i < 16; ++i) {
        ASSERT_EQ(send_block(client, url, file, i * 10, 1).status, 206) << i;
    }
    EXPECT_EQ(send_block(client, url, file, 500, 1).status, 400) << "a 17th separate span";
    EXPECT_EQ(send_block(client, url, file, 1, 1).status, 206) << "touches span 0: merges";
    // Bytes 2 to 9 close the gap between 0-1 and 10-10. The result is the single span 0-10, so the
    // count drops to 15.
    EXPECT_EQ(send_block(client, url, file, 2, 8).status, 206) << "joins spans 0 and 1";
    EXPECT_EQ(send_block(client, url, file, 500, 1).status, 206) << "room again";
    const std::string ranges = held_ranges(url, file.size());
    // Ranges are separated by commas, so their number is the commas plus one.
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), ',') + 1, 16) << ranges;
    EXPECT_EQ(ranges.rfind("0-10,20-20,", 0), 0u) << ranges;
}

// Offers file names that point elsewhere and finishes every upload the service agrees to, then
// lists what is on the disk. Accepted names must not turn up there, because session files are
// named after their id.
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
        // A refused name has no URL and is skipped. An accepted one gets its four bytes in a
        // single block, which must complete the file at once.
        if (!url.empty()) {
            EXPECT_EQ(client.post(url, "data", block_headers(0, "data", 4)).status, 200);
        }
    }
    HttpClient client;
    EXPECT_EQ(client.get(service.base_url() + "/files/../../../etc/passwd").status, 404);
    EXPECT_EQ(client.get(service.base_url() + "/files/" + std::string(40, 'b') + "/x").status, 404);

    // Only the service's own names appear under the data folder, and nothing new beside it.
    const std::regex own("server\\.key|sessions|sessions/[0-9a-f]{40}\\.(json|data)");
    std::size_t sessions = 0;
    for (const std::string& name : files_under(service.data_dir())) {
        EXPECT_TRUE(std::regex_match(name, own)) << name;
        // The comparison adds 0 or 1 to the count. The length test comes first because size() - 5
        // would wrap around for a name shorter than five characters.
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

TEST(VodServiceLimits, ASessionIdThatClimbsOutOfTheDataFolderReachesNothing) {
    // Records beside the data folder, as a session's would be if "../../" + 34 characters were
    // taken for its 40-character id: one finished, one waiting for its bytes.
    VodServiceProcess service;
    // Must stay 34 characters long: with the 6 of "../../" that makes 40, the length of a real id,
    // so a check of the length alone would let it through.
    const std::string finished = "planted-finished-record-0123456789";
    const std::string unfinished = "planted-unfinished-record-01234567";
    ASSERT_EQ(finished.size(), 34u);
    ASSERT_EQ(unfinished.size(), 34u);
    const std::string secret = "bytes that are not the service's to hand out";
    // Writes the record and data file of a session into the folder that "../../" leads to from the
    // sessions folder. A service that followed the path would find a record it could read, so a
    // 404 cannot be put down to a missing file.
    const auto plant = [&](const std::string& name, const std::string& spans,
                           const std::string& data) {
        std::ofstream(service.root_dir() / (name + ".json"))
            << R"({"access_key":")" << kAk << R"(","filename":"x","filekey":"x","size":)"
            << secret.size() << R"(,"spans":)" << spans << "}";
        std::ofstream(service.root_dir() / (name + ".data")) << data;
    };
    // Spans are inclusive, so the last byte is the size minus one. The other record has no spans
    // and an empty data file, ready to take a block.
    plant(finished, "[[0," + std::to_string(secret.size() - 1) + "]]", secret);
    plant(unfinished, "[]", "");
    const auto planted = files_under(service.root_dir());

    // Builds the request as plain text so that the dots and escapes in the target reach the
    // service unchanged. Connection: close lets read_to_end finish without waiting for its limit.
    const auto post = [&](const std::string& target, const std::vector<std::string>& headers,
                          const std::string& body) {
        std::string text = "POST " + target + " HTTP/1.1\r\nHost: x\r\n";
        for (const std::string& line : headers)
            text += line + "\r\n";
        return text + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const auto get = [](const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string request;  // sent as it is, never normalised as a client library would
    };
    // The same climb is written plainly, fully escaped with hex digits in both cases, and with
    // only the slashes escaped, so a check made before decoding is not enough. The block and the
    // scene query try the route that writes as well as reads.
    const std::vector<Case> cases = {
        {"a download", get("/files/../../" + finished + "/x")},
        {"a download, percent-encoded", get("/files/%2e%2e%2f%2E%2E%2F" + finished + "/x")},
        {"a download, half encoded", get("/files/..%2f..%2f" + finished + "/x")},
        {"a block",
         post("/u/../../" + unfinished, block_headers(0, secret, secret.size()), secret)},
        {"a scene query", post("/u/../../" + unfinished, scene_headers(secret.size()), "")},
    };
    for (const Case& c : cases) {
        ClientSocket socket(service.port());
        ASSERT_TRUE(socket.connected()) << c.what;
        ASSERT_TRUE(socket.send(c.request)) << c.what;
        const std::string answer = socket.read_to_end(10s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << c.what << ": " << answer;
        EXPECT_EQ(answer.find(secret), std::string::npos) << c.what << ": served";
    }
    // Nothing written there, and nothing made beside them.
    EXPECT_EQ(files_under(service.root_dir()), planted);
    // The listing above compares names only, so the planted data file is opened to see that it is
    // still empty.
    std::ifstream data(service.root_dir() / (unfinished + ".data"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(data), {}), "") << "a block was written";
}

// Interrupts one upload twice, first by an orderly restart and then by SIGKILL, and finishes it
// afterwards. No block is sent a second time, so the final download proves that the bytes survived
// along with the list of spans.
TEST(VodServiceRestart, HeldSpansSurviveARestartOrAKillAndTheUploadResumes) {
    VodServiceProcess service;
    const std::string file = random_bytes(3 * 1024 * 1024, 6);
    Policy policy;
    policy.filesize = file.size();
    std::string url = open_upload(service, policy);
    HttpClient client;
    EXPECT_EQ(send_block(client, url, file, 0, 1024 * 1024).status, 206);
    // Half a MiB starting at 2 MiB, bytes 2097152 to 2621439. This leaves a hole in the second
    // MiB, so two separate spans have to survive the first restart.
    EXPECT_EQ(send_block(client, url, file, 2 * 1024 * 1024, 512 * 1024).status, 206);

    service.restart();
    url = open_upload(service, policy);  // the port changed; the session did not
    EXPECT_EQ(held_ranges(url, file.size()), "0-1048575,2097152-2621439");
    HttpClient after;
    // Fills the hole, so a single span 0-2621439 is expected after the kill.
    EXPECT_EQ(send_block(after, url, file, 1024 * 1024, 1024 * 1024).status, 206);

    // Killed outright, the service still holds every span it answered 206 for.
    ::kill(service.pid(), SIGKILL);
    service.restart();
    url = open_upload(service, policy);
    EXPECT_EQ(held_ranges(url, file.size()), "0-2621439");
    HttpClient after_kill;
    // The remaining 524288 bytes, from the first one not yet held to the end of the file.
    const HttpAnswer last = send_block(after_kill, url, file, 2621440, file.size() - 2621440);
    ASSERT_EQ(last.status, 200);
    EXPECT_TRUE(after_kill.get(last.json_url()).body == file);

    service.restart();
    // A finished session stays finished after another restart; held_ranges then gives "complete"
    // in place of ranges.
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
    // The service is stopped before its log is read, so that the log is no longer growing while it
    // is searched. The exit status must be 0.
    ASSERT_EQ(service.stop(), 0);

    const std::string log = service.log();
    // The signature follows the first colon of the token. HMAC-SHA1 gives 20 bytes, which are
    // always 28 characters in base64.
    const std::string signature = token_text.substr(token_text.find(':') + 1, 28);
    EXPECT_EQ(log.find(kSk), std::string::npos);
    EXPECT_EQ(log.find(signature), std::string::npos);
    // Base64 contains no colon, so the last one in the token marks the start of the policy text.
    EXPECT_EQ(log.find(token_text.substr(token_text.rfind(':') + 1)), std::string::npos);
    EXPECT_NE(log.find("POST /upload 200"), std::string::npos) << log;
    // A line holds the method, the path, the status and the number of body bytes, here the 4 of
    // "data".
    EXPECT_NE(log.find("POST " + url.substr(service.base_url().size()) + " 200 4"),
              std::string::npos)
        << log;
}

TEST(VodServiceDiscard, ReadsAndDropsAnyBody) {
    VodServiceProcess service;
    HttpClient client;
    // 20 MiB is well over the 8 MiB allowed for a block, so this also shows that the block limit
    // does not apply to this path.
    const std::string body = random_bytes(20 * 1024 * 1024, 7);
    EXPECT_EQ(
        client.post(service.discard_url(), body, {"Content-Type: application/octet-stream"}).status,
        200);
    // Nothing may be left in the sessions folder: the body was read to its end but no session was
    // made for it.
    EXPECT_TRUE(files_under(service.data_dir() / "sessions").empty());
}

}  // namespace
