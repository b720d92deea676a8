// How many connections a task with connections_per_task = auto settles on, over a modelled link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "upload/adaptive_connections.h"

using namespace quilloncloudpublish;

namespace {

// A link as adaptive_connections sees it: each connection has one block answered per round
// trip, and the link carries at most `capacity` bytes a second.
struct model_link {
    double round_trip_s;
    double capacity;
    int64_t block = 2097152;
};

// Feeds `link`'s answers to a fresh count for `seconds` of simulated time: the count it reaches.
int32_t run_count(const model_link& link, double seconds) {
    using clock = adaptive_connections::clock;
    adaptive_connections count;
    const clock::time_point start{};
    count.restart(adaptive_connections::first_count, 0, start);
    double now = 0;
    double confirmed = 0;
    // Answers arrive evenly: connections * block bytes per round trip, within the link's rate.
    for (int turn = 0; turn < 1000000 && now < seconds; ++turn) {
        const double rate = std::min(link.capacity, count.count() * link.block / link.round_trip_s);
        now += static_cast<double>(link.block) / rate;
        confirmed += static_cast<double>(link.block);
        const int32_t before = count.count();
        const int32_t after = count.on_block(static_cast<int64_t>(confirmed),
                                             start + std::chrono::duration_cast<clock::duration>(
                                                         std::chrono::duration<double>(now)));
        EXPECT_GE(after, before);
    }
    return count.count();
}

}  // namespace

TEST(AdaptiveConnections, GrowsWhileTheLinkWaitsAndStopsWhereItIsFull) {
    const struct {
        const char* name;
        model_link link;
        int32_t fewest;
        int32_t most;
    } cases[] = {
        // 2 MiB every 50 ms per connection on 1 Gbit/s: about six connections fill it.
        {"1 Gbit/s, 50 ms", {0.05, 125e6}, 6, 12},
        {"1 Gbit/s, 100 ms", {0.1, 125e6}, 9, adaptive_connections::most},
        // Two connections fill 10 Mbit/s already: never more than the three of the default.
        {"10 Mbit/s, 50 ms", {0.05, 1.25e6}, 3, 3},
        // Round trips so short that one connection fills the link (a busy machine's loopback).
        {"loopback", {0.001, 400e6}, 3, 3},
        // Far from full however many connect: the cap holds.
        {"satellite", {0.6, 10e9}, adaptive_connections::most, adaptive_connections::most},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t reached = run_count(c.link, 60);
        EXPECT_GE(reached, c.fewest);
        EXPECT_LE(reached, c.most);
    }
}

TEST(AdaptiveConnections, AFreshStartMeasuresAgainButASettledCountStays) {
    using clock = adaptive_connections::clock;
    adaptive_connections count;
    const clock::time_point t0{};
    count.restart(2, 0, t0);
    // Not before both a window's time and an answer per connection.
    EXPECT_EQ(count.on_block(1, t0 + std::chrono::seconds(1)), 2);
    EXPECT_EQ(count.on_block(2, t0 + std::chrono::seconds(1)), 3);
    // The next window brings no more bytes a second than the last: the count settles at 3.
    const clock::time_point t1 = t0 + std::chrono::seconds(1);
    for (int answer = 1; answer <= 3; ++answer)
        count.on_block(2 + answer, t1 + std::chrono::milliseconds(1500 * answer));
    EXPECT_TRUE(count.settled());
    EXPECT_EQ(count.on_block(1000000, t1 + std::chrono::seconds(10)), 3);
    // A retry starts the connections again from the count they had.
    count.restart(count.count(), 100, t1 + std::chrono::seconds(11));
    EXPECT_EQ(count.count(), 3);

    // A retry cuts a window short: the rate before the failure is no measure of the count the
    // connections restart with, so a slower first window after it settles nothing.
    adaptive_connections retried;
    retried.restart(2, 0, t0);
    retried.on_block(1000, t0 + std::chrono::seconds(1));
    EXPECT_EQ(retried.on_block(2000, t0 + std::chrono::seconds(1)), 3);  // at 2000 bytes a second
    const clock::time_point t2 = t0 + std::chrono::seconds(2);
    retried.restart(retried.count(), 2000, t2);
    for (int answer = 1; answer <= 3; ++answer)
        retried.on_block(2000 + 500 * answer, t2 + std::chrono::milliseconds(500 * answer));
    EXPECT_FALSE(retried.settled());
    EXPECT_EQ(retried.count(), 4);
}
