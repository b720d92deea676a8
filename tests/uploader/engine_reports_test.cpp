// The hand-over of engine reports from a network thread to the UI thread.
#include "engine_reports.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Calls the relay's static callbacks the way an engine would, mostly from a second thread, and
// checks what its handlers receive once the main thread processes events. In the fixture every
// handler appends to one list, so a single comparison covers order, values and text across the
// kinds of report. Where a test starts a thread, it joins it before calling processEvents(), so
// the list needs no lock and all reports are already queued when delivery starts.
struct Delivered {
    char kind;  // 'p' progress, 'f' finished, 'r' retry, 'd' detail
    int32_t task;
    uint64_t a;
    uint64_t b;
    std::string text;
    bool operator==(const Delivered&) const = default;
};

class RelayTest : public ::testing::Test {
  protected:
    // Declaration order matters: the relay takes the receiver's address and its handlers write to
    // delivered_, so it is built last and destroyed first.
    QObject receiver_;
    std::vector<Delivered> delivered_;
    JobReportRelay relay_{
        &receiver_,
        [this](int32_t task, uint64_t done, uint64_t total) {
            delivered_.push_back({'p', task, done, total, {}});
        },
        [this](int32_t task, int32_t status, const std::string& text) {
            // The cast sign-extends a negative status, so -1009 is stored as 2^64 - 1009. Expected
            // rows must go through the same cast to compare equal.
            delivered_.push_back({'f', task, uint64_t(status), 0, text});
        },
        [this](int32_t task, int32_t attempt, int32_t attempts, int64_t wait_ms, int32_t status) {
            // Both number fields are taken by the attempt counts, so the wait and the status
            // travel as text: 400 and -1001 become "400 -1001".
            delivered_.push_back({'r', task, uint64_t(attempt), uint64_t(attempts),
                                  std::to_string(wait_ms) + " " + std::to_string(status)});
        },
        [this](int32_t task, int32_t status, const std::string& reason) {
            delivered_.push_back({'d', task, uint64_t(status), 0, reason});
        }};
};

TEST_F(RelayTest, RetriesAndReasonsArriveInTheEngineOrderWithCopiesOfTheirText) {
    std::thread network([this] {
        char reason[64] = "block answered 503";
        JobReportRelay::ProgressCallback(4, 10, 100, &relay_);
        JobReportRelay::DetailCallback(4, -1001, reason, &relay_);
        std::strcpy(reason, "overwritten");  // the text is only valid during the call
        JobReportRelay::RetryCallback(4, 2, 3, 400, -1001, &relay_);
        // A null reason must reach the handler as an empty string, since the handler takes a
        // std::string reference.
        JobReportRelay::DetailCallback(4, -1001, nullptr, &relay_);
        JobReportRelay::StateCallback(4, -1001, "", &relay_);
    });
    network.join();
    EXPECT_TRUE(delivered_.empty()) << "nothing runs on the network thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered_, (std::vector<Delivered>{
                              {'p', 4, 10, 100, {}},
                              {'d', 4, uint64_t(-1001), 0, "block answered 503"},
                              {'r', 4, 2, 3, "400 -1001"},
                              {'d', 4, uint64_t(-1001), 0, ""},
                              {'f', 4, uint64_t(-1001), 0, ""},
                          }));
}

// With only the progress and finish handlers given, details and retries must vanish without
// disturbing the finish that follows them.
TEST(RelayWithoutRetryHandlers, DropsRetriesAndReasons) {
    QObject receiver;
    int finished = 0;
    JobReportRelay relay(
        &receiver, [](int32_t, uint64_t, uint64_t) {},
        [&](int32_t, int32_t, const std::string&) { ++finished; });
    JobReportRelay::DetailCallback(1, 503, "busy", &relay);
    JobReportRelay::RetryCallback(1, 1, 3, 100, 503, &relay);
    JobReportRelay::StateCallback(1, 503, "", &relay);
    QCoreApplication::processEvents();
    EXPECT_EQ(finished, 1);
}

// Only the newest values per task survive until delivery: 10000 rounds for two tasks end as one
// entry each, 10000 of 10000 and 5000 of 5000.
TEST_F(RelayTest, ProgressIsMergedPerTaskUntilTheUiThreadTakesIt) {
    std::thread network([this] {
        for (uint64_t done = 1; done <= 10000; ++done) {
            JobReportRelay::ProgressCallback(1, done, 10000, &relay_);
            JobReportRelay::ProgressCallback(2, done / 2, 5000, &relay_);
        }
    });
    network.join();
    EXPECT_TRUE(delivered_.empty()) << "nothing runs on the network thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered_,
              (std::vector<Delivered>{{'p', 1, 10000, 10000, {}}, {'p', 2, 5000, 5000, {}}}));
    // Reports count the callback calls, 2 x 10000; batches count the deliveries they were merged
    // into, here one.
    EXPECT_EQ(relay_.progress_reports(), 20000u);
    EXPECT_EQ(relay_.progress_batches(), 1u);

    // The next report after a delivery queues a new one.
    JobReportRelay::ProgressCallback(1, 5, 10, &relay_);
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered_.back(), (Delivered{'p', 1, 5, 10, {}}));
    EXPECT_EQ(relay_.progress_batches(), 2u);
}

TEST_F(RelayTest, FinishArrivesAfterTheLastProgressWithACopyOfItsText) {
    std::thread network([this] {
        JobReportRelay::ProgressCallback(3, 10, 100, &relay_);
        std::string text = "http://127.0.0.1/f/\"x\"";
        JobReportRelay::StateCallback(3, 0, text.c_str(), &relay_);
        // Same length, so the characters change in place: a relay that kept only the pointer would
        // deliver a row of # instead of the address.
        text.assign(text.size(), '#');  // the engine's text is valid only during the call
        JobReportRelay::StateCallback(4, -1009, nullptr, &relay_);
    });
    network.join();
    QCoreApplication::processEvents();
    // The pending progress of task 3 must come out before its finish, or a finished job would be
    // followed by a stale 10 of 100.
    EXPECT_EQ(delivered_, (std::vector<Delivered>{{'p', 3, 10, 100, {}},
                                                  {'f', 3, 0, 0, "http://127.0.0.1/f/\"x\""},
                                                  {'f', 4, uint64_t(int32_t(-1009)), 0, ""}}));
}

// The relay and its receiver both die at the inner brace with reports still queued. The counter
// lives outside that block, so a late delivery would show up in it.
TEST(RelayLifetime, ReportsQueuedForAGoneReceiverAreDropped) {
    int calls = 0;
    {
        QObject receiver;
        JobReportRelay relay(
            &receiver, [&](int32_t, uint64_t, uint64_t) { ++calls; },
            [&](int32_t, int32_t, const std::string&) { ++calls; });
        JobReportRelay::ProgressCallback(1, 1, 2, &relay);
        JobReportRelay::StateCallback(1, 0, "u", &relay);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

}  // namespace
