// The hand-over of engine reports from a network thread to the UI thread.
#include "engine_reports.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

namespace {

struct Delivered {
    char kind;  // 'p' progress, 'f' finished
    int32_t task;
    uint64_t a;
    uint64_t b;
    std::string text;
    bool operator==(const Delivered&) const = default;
};

class RelayTest : public ::testing::Test {
  protected:
    QObject receiver_;
    std::vector<Delivered> delivered_;
    JobReportRelay relay_{&receiver_,
                          [this](int32_t task, uint64_t done, uint64_t total) {
                              delivered_.push_back({'p', task, done, total, {}});
                          },
                          [this](int32_t task, int32_t status, const std::string& text) {
                              delivered_.push_back({'f', task, uint64_t(status), 0, text});
                          }};
};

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
        text.assign(text.size(), '#');  // the engine's text is valid only during the call
        JobReportRelay::StateCallback(4, -1009, nullptr, &relay_);
    });
    network.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered_, (std::vector<Delivered>{{'p', 3, 10, 100, {}},
                                                  {'f', 3, 0, 0, "http://127.0.0.1/f/\"x\""},
                                                  {'f', 4, uint64_t(int32_t(-1009)), 0, ""}}));
}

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
