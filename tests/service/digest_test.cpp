// The service's own MD5, one message or two in lockstep, and the desk that pairs block bodies
// arriving on several threads, each held against OpenSSL's MD5.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "digest_desk.h"
#include "md5_lanes.h"
#include "md5_test_vectors.h"
#include "service_client.h"
#include "service_md5_checks.h"

namespace {

using namespace vod_service;
using namespace std::chrono_literals;

std::string openssl_md5(std::string_view bytes) {
    std::string hex = qcp_test::openssl_md5_hex(bytes);
    EXPECT_FALSE(hex.empty());
    return hex;
}

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// One message alone: whole blocks absorbed in one call, the rest given to finish_hex.
std::string md5_alone(std::string_view message) {
    md5::State state;
    const std::size_t blocks = message.size() / md5::kBlockBytes;
    md5::absorb(state, bytes_of(message), blocks);
    const std::size_t done = blocks * md5::kBlockBytes;
    return md5::finish_hex(state, bytes_of(message) + done, message.size() - done, message.size());
}

// Two messages: the blocks both have stepped in lockstep, the longer one's further blocks alone.
std::pair<std::string, std::string> md5_paired(std::string_view first, std::string_view second) {
    md5::State one, two;
    const std::size_t shared = std::min(first.size(), second.size()) / md5::kBlockBytes;
    md5::absorb_pair(one, bytes_of(first), two, bytes_of(second), shared);
    const auto rest = [shared](md5::State& state, std::string_view message) {
        const std::size_t blocks = message.size() / md5::kBlockBytes;
        md5::absorb(state, bytes_of(message) + shared * md5::kBlockBytes, blocks - shared);
        const std::size_t done = blocks * md5::kBlockBytes;
        return md5::finish_hex(state, bytes_of(message) + done, message.size() - done,
                               message.size());
    };
    return {rest(one, first), rest(two, second)};
}

TEST(ServiceMd5Lanes, MatchesTheRfc1321TestSuite) {
    const auto cases = qcp_test::rfc1321_vectors();
    for (const auto& [message, digest] : cases) {
        EXPECT_EQ(md5_alone(message), digest) << '"' << message << '"';
        // Either lane of a pair, whatever its partner.
        const auto [left, right] = md5_paired(message, std::string(200, 'x'));
        EXPECT_EQ(left, digest) << '"' << message << "\" in the first lane";
        const auto [other, second] = md5_paired(std::string(130, 'y'), message);
        EXPECT_EQ(second, digest) << '"' << message << "\" in the second lane";
        EXPECT_EQ(other, openssl_md5(std::string(130, 'y')));
    }
}

// Lengths around every boundary the padding has: 55 still fits the length in its block, 56 and
// 63 spill it into a second one; 64 and 120 end on a whole block or nearly.
constexpr std::size_t kLengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, (1 << 20) + 7};

TEST(ServiceMd5Lanes, OneMessageMatchesOpenSslAtEveryPaddingBoundary) {
    for (std::size_t length : kLengths) {
        const std::string message =
            service_test::random_bytes(length, static_cast<unsigned>(length));
        EXPECT_EQ(md5_alone(message), openssl_md5(message)) << length << " bytes";
        // finish_hex also takes whole blocks in its tail.
        EXPECT_EQ(md5::finish_hex({}, bytes_of(message), message.size(), message.size()),
                  openssl_md5(message))
            << length << " bytes, all in the tail";
    }
}

TEST(ServiceMd5Lanes, TwoMessagesInLockstepMatchOpenSslEachWhateverTheOtherIs) {
    // Every pair of the lengths above, so lanes of equal and of unequal lengths both come up, in
    // either order; the same bytes in both lanes too.
    for (std::size_t first : kLengths) {
        for (std::size_t second : kLengths) {
            const std::string a = service_test::random_bytes(first, 1000 + first);
            const std::string b = service_test::random_bytes(second, 2000 + second);
            const auto [left, right] = md5_paired(a, b);
            EXPECT_EQ(left, openssl_md5(a)) << first << " beside " << second;
            EXPECT_EQ(right, openssl_md5(b)) << second << " beside " << first;
        }
    }
    const std::string same = service_test::random_bytes(100000, 7);
    const auto [left, right] = md5_paired(same, same);
    EXPECT_EQ(left, openssl_md5(same));
    EXPECT_EQ(right, openssl_md5(same));
}

TEST(ServiceMd5Lanes, AMessageMayChangePartnersBetweenCalls) {
    // What the desk does: one body's blocks paired with one body, then another, then alone.
    const std::string body = service_test::random_bytes(64 * 100 + 17, 3);
    const std::string first = service_test::random_bytes(64 * 30, 4);
    const std::string second = service_test::random_bytes(64 * 50 + 3, 5);
    md5::State mine, theirs_first, theirs_second;
    md5::absorb_pair(mine, bytes_of(body), theirs_first, bytes_of(first), 30);
    md5::absorb_pair(theirs_second, bytes_of(second), mine, bytes_of(body) + 64 * 30, 50);
    md5::absorb(mine, bytes_of(body) + 64 * 80, 20);
    EXPECT_EQ(md5::finish_hex(mine, bytes_of(body) + 64 * 100, 17, body.size()), openssl_md5(body));
    EXPECT_EQ(md5::finish_hex(theirs_first, nullptr, 0, first.size()), openssl_md5(first));
    EXPECT_EQ(md5::finish_hex(theirs_second, bytes_of(second) + 64 * 50, 3, second.size()),
              openssl_md5(second));
}

class ServiceMd5Many : public testing::TestWithParam<md5::Lanes> {
  protected:
    void SetUp() override {
        if (GetParam() == md5::Lanes::kAvx2Eight && md5::best_lanes() != md5::Lanes::kAvx2Eight)
            GTEST_SKIP() << "this processor has no AVX2: the eight-lane MD5 cannot run here";
    }
};

TEST_P(ServiceMd5Many, EveryMessageMatchesOpenSslWhateverItsCompany) {
    // The padding boundaries, whole blocks and the uploader's block sizes: eight at a time,
    // shifted so that every length sits in every lane and lanes run out in every order; fewer
    // than eight, the three that make the vector lanes worth it, and more than eight.
    const std::size_t lengths[] = {
        0,   1,    55,   56,   63,   64,   65,      119,           120,
        128, 4096, 4097, 1000, 2048, 4161, 1 << 20, (1 << 20) + 7, 2 << 20};
    const std::size_t count = std::size(lengths);
    std::vector<std::vector<std::size_t>> cases = {
        {},
        {56},
        {64, 200},
        {4097, 0, 130},
        std::vector<std::size_t>(8, 2 << 20),
        {2 << 20, 2 << 20, 2 << 20, 2 << 20, 2 << 20, 2 << 20, 2 << 20, (1 << 20) + 7}};
    for (std::size_t shift = 0; shift < count; ++shift) {
        std::vector<std::size_t> rotated;
        for (std::size_t lane = 0; lane < 8; ++lane)
            rotated.push_back(lengths[(shift + 5 * lane) % count]);
        cases.push_back(rotated);
    }
    cases.push_back(std::vector<std::size_t>(std::begin(lengths), std::end(lengths)));
    unsigned seed = 100;
    for (const auto& sizes : cases) {
        std::vector<std::string> messages;
        for (const std::size_t size : sizes)
            messages.push_back(service_test::random_bytes(size, seed++));
        const auto digests = qcp_test::service_md5_together(messages, GetParam());
        ASSERT_EQ(digests.size(), messages.size());
        for (std::size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ(digests[i], openssl_md5(messages[i]))
                << "message " << i << " of " << sizes.size() << ", " << sizes[i] << " bytes";
    }
}

TEST_P(ServiceMd5Many, TheTestSuiteInEightLanesAndTheSameBytesInAll) {
    std::vector<std::string> messages, expected;
    for (const auto& [message, digest] : qcp_test::rfc1321_vectors()) {
        messages.push_back(message + std::string(64, 'q'));  // a block of their own to absorb
        expected.push_back(openssl_md5(messages.back()));
    }
    messages.push_back(std::string(1000, 'z'));
    expected.push_back(openssl_md5(messages.back()));
    EXPECT_EQ(qcp_test::service_md5_together(messages, GetParam()), expected);

    const std::string same = service_test::random_bytes(64 * 9 + 5, 9);
    EXPECT_EQ(qcp_test::service_md5_together(std::vector<std::string>(8, same), GetParam()),
              std::vector<std::string>(8, openssl_md5(same)));
}

INSTANTIATE_TEST_SUITE_P(Lanes, ServiceMd5Many,
                         testing::Values(md5::Lanes::kScalarPairs, md5::Lanes::kAvx2Eight),
                         [](const testing::TestParamInfo<md5::Lanes>& info) {
                             return info.param == md5::Lanes::kAvx2Eight ? "Avx2Eight"
                                                                         : "ScalarPairs";
                         });

// One body fed to the desk by its own thread, piece by piece, as a connection does.
struct BodyCase {
    std::size_t size;
    std::size_t piece;  // bytes written between calls to add()
    bool may_wait;      // the first finish() may wait for a partner
    bool given_up;      // closed halfway instead of finished
};

// What a resume call tells the thread that owns the body; shared, since it may come late.
struct Wakeup {
    std::mutex mutex;
    std::condition_variable changed;
    bool called = false;
};

// A lane for a body of `size` bytes, its buffer handed to the desk as a connection does.
std::shared_ptr<DigestDesk::Lane> open_body(DigestDesk& desk, std::size_t size, const void* owner) {
    BlockBuffer buffer;
    buffer.place_at(0);
    buffer.reserve(size);
    return desk.open(std::move(buffer), owner, size);
}

// Writes `bytes` at the end of the body and tells the desk, as a connection does.
void add_bytes(DigestDesk& desk, const std::shared_ptr<DigestDesk::Lane>& lane,
               std::string_view bytes) {
    std::memcpy(desk.body(lane).tail(), bytes.data(), bytes.size());
    desk.add(lane, bytes.size());
}

// Feeds `source` into the desk, then finishes it the way a connection does: a finish that cannot
// give the digest yet is tried again when resumed, or after the partner window at the latest.
// Gives the digest, or "" for a body given up; a finished body must come back whole.
std::string feed(DigestDesk& desk, const std::string& source, const BodyCase& c, int owner) {
    const auto lane = open_body(desk, source.size(), &owner);
    const std::size_t stop = c.given_up ? source.size() / 2 : source.size();
    for (std::size_t at = 0; at < stop; at += c.piece)
        add_bytes(desk, lane, std::string_view(source).substr(at, std::min(c.piece, stop - at)));
    if (c.given_up) {
        // Freed here, or by the desk when a thread still reads it: a use after free otherwise.
        BlockBuffer given_back = desk.close(lane);
        if (given_back.allocated() > 0) {
            EXPECT_TRUE(given_back.view() == std::string_view(source).substr(0, stop));
        }
        return "";
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto wakeup = std::make_shared<Wakeup>();
        const auto finished = desk.finish(lane, c.may_wait && attempt == 0, [wakeup] {
            std::lock_guard lock(wakeup->mutex);
            wakeup->called = true;
            wakeup->changed.notify_all();
        });
        if (finished) {
            EXPECT_TRUE(finished->body.view() == source) << "the body comes back whole";
            return finished->digest;
        }
        std::unique_lock lock(wakeup->mutex);
        wakeup->changed.wait_for(lock, DigestDesk::kPartnerWindow, [&] { return wakeup->called; });
    }
    ADD_FAILURE() << "no digest for a body of " << c.size << " bytes";
    return "";
}

TEST(ServiceDigestDesk, BodiesArrivingOnSeveralThreadsGetTheirOwnDigests) {
    // Bodies of all sizes arriving at once in pieces of all sizes, some waiting for partners at
    // their end and some given up halfway, in rounds so that they meet in different orders.
    const std::vector<BodyCase> cases = {
        {0, 1, true, false},
        {1, 1, true, false},
        {63, 5, false, false},
        {64, 64, true, false},
        {65, 13, true, false},
        {120, 7, false, false},
        {(1 << 20) + 7, 4096, true, false},
        {(2 << 20), 65536, true, false},
        {(1 << 20) + 3, 1000, false, false},
        {300000, 65536, true, true},
        {(2 << 20) + 1, 262144, true, true},
    };
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < cases.size(); ++i)
        sources.push_back(service_test::random_bytes(cases[i].size, 50 + i));
    for (int round = 0; round < 3; ++round) {
        DigestDesk desk;
        std::vector<std::future<std::string>> digests;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            digests.push_back(std::async(std::launch::async, [&, i] {
                return feed(desk, sources[i], cases[i], static_cast<int>(i));
            }));
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            ASSERT_EQ(digests[i].wait_for(60s), std::future_status::ready);
            const std::string expected = cases[i].given_up ? "" : openssl_md5(sources[i]);
            EXPECT_EQ(digests[i].get(), expected)
                << "round " << round << ", body of " << cases[i].size << " bytes";
        }
    }
}

TEST(ServiceDigestDesk, ABodyAloneIsDigestedAsItArrivesAndNeverWaits) {
    // No other body, and no other owner lately: nothing to wait for, so the first finish gives
    // the digest at once.
    DigestDesk desk;
    const std::string source = service_test::random_bytes(500000, 8);
    const auto lane = open_body(desk, source.size(), &desk);
    for (std::size_t at = 0; at < source.size(); at += 65536)
        add_bytes(desk, lane, std::string_view(source).substr(at, 65536));
    bool resumed = false;
    const auto finished = desk.finish(lane, true, [&] { resumed = true; });
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->digest, openssl_md5(source));
    EXPECT_FALSE(resumed);
}

TEST(ServiceDigestDesk, AnEndedBodyWaitsForTheNextOneAndIsDigestedAlongsideIt) {
    // Another owner's body started lately, so an ended body waits; the next body's bytes are
    // then paired with it, and once all of it is digested its owner is called back.
    DigestDesk desk;
    const int first_owner = 1, second_owner = 2;
    const std::string first = service_test::random_bytes(200000, 9);
    const std::string second = service_test::random_bytes(300000, 10);
    desk.close(open_body(desk, second.size(), &second_owner));  // only its start is remembered

    const auto lane = open_body(desk, first.size(), &first_owner);
    add_bytes(desk, lane, first);
    auto wakeup = std::make_shared<Wakeup>();
    const auto notify = [wakeup] {
        std::lock_guard lock(wakeup->mutex);
        wakeup->called = true;
    };
    EXPECT_FALSE(desk.finish(lane, true, notify).has_value()) << "waits for a partner";

    const auto partner = open_body(desk, second.size(), &second_owner);
    for (std::size_t at = 0; at < second.size(); at += 50000)
        add_bytes(desk, partner, std::string_view(second).substr(at, 50000));
    {
        std::lock_guard lock(wakeup->mutex);
        EXPECT_TRUE(wakeup->called) << "called back once its bytes were all paired";
    }
    const auto finished = desk.finish(lane, false, notify);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->digest, openssl_md5(first));
    const auto partner_finished = desk.finish(partner, false, notify);
    ASSERT_TRUE(partner_finished.has_value());
    EXPECT_EQ(partner_finished->digest, openssl_md5(second));
}

// A resume call noted, for a body its test finishes on its own thread.
struct Noted {
    std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
    std::function<void()> callback() const {
        return [w = wakeup] {
            std::lock_guard lock(w->mutex);
            w->called = true;
        };
    }
    bool called() const {
        std::lock_guard lock(wakeup->mutex);
        return wakeup->called;
    }
};

TEST(ServiceDigestDesk, BodiesStalledHalfwayMakeNoFreshBodyWait) {
    // Many connections sent half a body and then nothing. A fresh body is digested as it
    // arrives, so when it ends just as another connection starts a body (which would make a body
    // with bytes still waiting park for it), its digest is there at once.
    DigestDesk desk;
    constexpr int kStalled = 500;
    constexpr std::size_t kStalledSize = 128 * 1024;
    const std::string stalled_source = service_test::random_bytes(kStalledSize, 11);
    const std::string_view first_half =
        std::string_view(stalled_source).substr(0, kStalledSize / 2);
    std::vector<int> stalled_owners(kStalled);
    std::vector<std::shared_ptr<DigestDesk::Lane>> stalled;
    for (int& owner : stalled_owners)
        stalled.push_back(open_body(desk, kStalledSize, &owner));
    for (const auto& lane : stalled)
        add_bytes(desk, lane, first_half);
    // A wait, not a timed check: once it is over, every one of them has stood still for longer
    // than the partner window, however slowly this runs.
    std::this_thread::sleep_for(DigestDesk::kPartnerWindow + 5ms);

    const int fresh_owner = 0, next_owner = 0;
    const std::string fresh = service_test::random_bytes(2 << 20, 12);
    const auto lane = open_body(desk, fresh.size(), &fresh_owner);
    for (std::size_t at = 0; at < fresh.size(); at += 256 * 1024)
        add_bytes(desk, lane, std::string_view(fresh).substr(at, 256 * 1024));
    const std::string next = service_test::random_bytes(2 << 20, 13);
    const auto next_lane = open_body(desk, next.size(), &next_owner);
    add_bytes(desk, next_lane, std::string_view(next).substr(0, 65536));

    Noted noted;
    const auto finished = desk.finish(lane, true, noted.callback());
    ASSERT_TRUE(finished.has_value()) << "the fresh body waited for a partner";
    EXPECT_EQ(finished->digest, openssl_md5(fresh));
    EXPECT_FALSE(noted.called());

    // The others still get their own digests: the next body, and the stalled ones that go on,
    // whatever was paired with what; the rest are given up.
    add_bytes(desk, next_lane, std::string_view(next).substr(65536));
    const auto next_finished = desk.finish(next_lane, false, noted.callback());
    ASSERT_TRUE(next_finished.has_value());
    EXPECT_EQ(next_finished->digest, openssl_md5(next));
    for (int i = 0; i < kStalled; ++i) {
        if (i % 2 == 0) {
            desk.close(stalled[i]);
            continue;
        }
        add_bytes(desk, stalled[i], std::string_view(stalled_source).substr(kStalledSize / 2));
        const auto done = desk.finish(stalled[i], false, noted.callback());
        ASSERT_TRUE(done.has_value()) << "stalled body " << i;
        EXPECT_EQ(done->digest, openssl_md5(stalled_source)) << "stalled body " << i;
    }
}

TEST(ServiceDigestDesk, AnEndedBodyWaitsForAPartnerStillReceivingBehindBodiesThatStalled) {
    // A 4 MiB body opened first, then bodies that stalled after a few bytes; long after they all
    // started, the first one receives again just as a 2 MiB body ends. The bodies that stood
    // still must not hide the one that moves, however long ago it opened: the ended body waits
    // for it and is paired with its next bytes.
    DigestDesk desk;
    const int owner = 0, partner_owner = 0;
    const std::string body = service_test::random_bytes(2 << 20, 16);
    const std::string partner_source = service_test::random_bytes(4 << 20, 17);
    const std::string stalled_source = service_test::random_bytes(1024, 18);
    const auto partner = open_body(desk, partner_source.size(), &partner_owner);
    add_bytes(desk, partner, std::string_view(partner_source).substr(0, 65536));
    std::vector<int> stalled_owners(3);
    std::vector<std::shared_ptr<DigestDesk::Lane>> stalled;
    for (int& stalled_owner : stalled_owners) {
        stalled.push_back(open_body(desk, stalled_source.size(), &stalled_owner));
        add_bytes(desk, stalled.back(), std::string_view(stalled_source).substr(0, 512));
    }
    // A wait, not a timed check: afterwards no body has moved or started within the window.
    std::this_thread::sleep_for(DigestDesk::kPartnerWindow + 5ms);

    // The body's bytes are in its buffer before the partner moves, so that only the desk's
    // bookkeeping comes between the partner's bytes and the body's end.
    const auto lane = open_body(desk, body.size(), &owner);
    std::memcpy(desk.body(lane).tail(), body.data(), body.size());
    std::size_t added = 2 * 65536;
    add_bytes(desk, partner, std::string_view(partner_source).substr(65536, 65536));
    desk.add(lane, body.size());
    Noted noted;
    auto finished = desk.finish(lane, true, noted.callback());
    ASSERT_FALSE(finished.has_value()) << "did not wait for the body still receiving";
    for (; added < partner_source.size(); added += 65536)
        add_bytes(desk, partner, std::string_view(partner_source).substr(added, 65536));
    EXPECT_TRUE(noted.called()) << "called back once its bytes were all paired";
    finished = desk.finish(lane, false, noted.callback());
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->digest, openssl_md5(body));
    const auto partner_finished = desk.finish(partner, false, noted.callback());
    ASSERT_TRUE(partner_finished.has_value());
    EXPECT_EQ(partner_finished->digest, openssl_md5(partner_source));
    for (const auto& lane_stalled : stalled)
        desk.close(lane_stalled);
}

TEST(ServiceDigestDesk, AnEndedBodyWaitsOnlyForAPartnerLargeEnoughToPay) {
    // A 2 MiB body ends beside another connection's body. It waits for that one only when its
    // bytes left could pair a good part of the waiting ones; then it is paired and called back.
    struct NeighbourCase {
        const char* what;
        std::size_t size;   // the neighbour's Content-Length
        std::size_t added;  // of it, arrived before the body ends
        bool answered;      // the neighbour has had its digest: only its start is recent
        bool waits;
    };
    const NeighbourCase cases[] = {
        {"a 1 KiB body arriving", 1024, 512, false, false},
        {"a 1 KiB body just answered", 1024, 1024, true, false},
        {"a 256 KiB body arriving, an eighth of the waiting bytes", 256 * 1024, 65536, false,
         false},
        // More than enough to pair all of it, whether its first bytes were paired or not.
        {"a 4 MiB body arriving", 4 << 20, 65536, false, true},
    };
    const std::string body = service_test::random_bytes(2 << 20, 14);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DigestDesk desk;
        const int owner = 0, neighbour_owner = 0;
        const std::string neighbour_source = service_test::random_bytes(c.size, 15);
        // The body's bytes are in its buffer before the neighbour moves, so that nothing but
        // the desk's bookkeeping comes between the neighbour's bytes and the body's end.
        const auto lane = open_body(desk, body.size(), &owner);
        std::memcpy(desk.body(lane).tail(), body.data(), body.size());
        const auto neighbour = open_body(desk, c.size, &neighbour_owner);
        std::size_t added = c.added;
        add_bytes(desk, neighbour, std::string_view(neighbour_source).substr(0, added));
        Noted noted;
        if (c.answered) {
            const auto done = desk.finish(neighbour, false, noted.callback());
            ASSERT_TRUE(done.has_value());
            EXPECT_EQ(done->digest, openssl_md5(neighbour_source));
        }
        desk.add(lane, body.size());
        auto finished = desk.finish(lane, true, noted.callback());
        if (c.waits) {
            ASSERT_FALSE(finished.has_value()) << "parked for the partner";
            for (; added < c.size; added += 65536)
                add_bytes(desk, neighbour, std::string_view(neighbour_source).substr(added, 65536));
            EXPECT_TRUE(noted.called()) << "called back once its bytes were all paired";
            finished = desk.finish(lane, false, noted.callback());
        } else {
            EXPECT_FALSE(noted.called());
        }
        ASSERT_TRUE(finished.has_value());
        EXPECT_EQ(finished->digest, openssl_md5(body));
        if (!c.answered) {
            add_bytes(desk, neighbour, std::string_view(neighbour_source).substr(added));
            const auto done = desk.finish(neighbour, false, noted.callback());
            ASSERT_TRUE(done.has_value());
            EXPECT_EQ(done->digest, openssl_md5(neighbour_source));
        }
    }
}

TEST(ServiceDigestDesk, BodiesArrivingTogetherFillTheLanesOfOnePassAndThreeStayInPairs) {
    // Bodies of as many connections arriving piece by piece in step, each on its own thread, as
    // the blocks of a file on many connections do. Their bytes wait for one another, so that one
    // pass takes four bodies or more; three bodies are paired as before (a pass of three costs
    // more per block than a pair). Every body gets its own digest either way.
    struct GatherCase {
        std::size_t bodies;
        bool wide;  // some pass takes four bodies or more
    };
    const GatherCase cases[] = {{8, true}, {6, true}, {3, false}, {2, false}};
    constexpr std::size_t kSize = (1 << 20) + 100, kPiece = 65536;
    for (const GatherCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bodies << " bodies");
        DigestDesk desk;
        std::vector<std::string> sources;
        for (std::size_t i = 0; i < c.bodies; ++i)
            sources.push_back(service_test::random_bytes(kSize, 70 + i));
        std::vector<int> owners(c.bodies);
        std::barrier step(static_cast<std::ptrdiff_t>(c.bodies));
        std::vector<std::future<std::string>> digests;
        for (std::size_t i = 0; i < c.bodies; ++i) {
            digests.push_back(std::async(std::launch::async, [&, i] {
                const auto lane = open_body(desk, kSize, &owners[i]);
                for (std::size_t at = 0; at < kSize; at += kPiece) {
                    step.arrive_and_wait();
                    add_bytes(desk, lane, std::string_view(sources[i]).substr(at, kPiece));
                }
                for (int attempt = 0; attempt < 1000; ++attempt) {
                    Noted noted;
                    auto finished = desk.finish(lane, attempt == 0, noted.callback());
                    if (finished)
                        return finished->digest;
                    std::this_thread::sleep_for(1ms);
                }
                return std::string("no digest");
            }));
        }
        for (std::size_t i = 0; i < c.bodies; ++i) {
            ASSERT_EQ(digests[i].wait_for(60s), std::future_status::ready);
            EXPECT_EQ(digests[i].get(), openssl_md5(sources[i])) << "body " << i;
        }
        const auto passes = desk.passes();
        std::uint64_t wide = 0;
        for (std::size_t n = 4; n < passes.size(); ++n)
            wide += passes[n];
        EXPECT_EQ(wide > 0, c.wide) << "passes of four bodies or more: " << wide;
        EXPECT_EQ(passes[3], 0u);
    }
}

}  // namespace
