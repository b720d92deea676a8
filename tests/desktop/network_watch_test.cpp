// The network as the desktop hears of it: while it is said to be gone, a job whose upload fails
// on the link says 等待网络 instead of spending its retries, and the run goes on by itself when
// the network is back; on a metered connection the run pauses, if the user chose so, and goes
// on when the connection no longer is. The service is really stopped and started again on its
// port; the news of the network comes from a source of the test's own, as NetworkManager's
// would.
#include "network_watch.h"
#include "../uploader/uploader_test_support.h"
#include "desktop_preferences.h"
#include "desktop_presence.h"
#include "run_notifier.h"

#include <QLabel>

namespace {

using namespace uploader_test;

constexpr auto kLimit = std::chrono::seconds(60);

// What the test says of the network, as the system would.
class SaidNetwork : public NetworkSource {
  public:
    Reach reach() const override { return reach_; }
    bool metered() const override { return metered_; }
    void Say(Reach reach, bool metered = false) {
        reach_ = reach;
        metered_ = metered;
        emit changed();
    }

  private:
    Reach reach_ = Reach::kThere;
    bool metered_ = false;
};

class NetworkWatchTest : public ServiceWindowFixture {
  protected:
    // A window whose uploads take a few seconds: the service reads 1 MiB a second. One retry
    // only, quickly spent: a wait that spent retries would end the job failed.
    std::unique_ptr<CUploaderDialog> SlowWindow(SaidNetwork*& said) {
        auto window =
            WindowOnService({"--rate-limit", "1048576"}, "retry_count = 1\nretry_delay = 0.05\n");
        auto source = std::make_unique<SaidNetwork>();
        said = source.get();
        window->presence()->WatchNetwork(std::move(source));
        return window;
    }
    static QString SpeedCell(CUploaderDialog& window, int row) {
        return window.model()->index(row, UploadListModel::kSpeedColumn).data().toString();
    }
    static bool AllSucceeded(CUploaderDialog& window) {
        const UploadListModel& model = *window.model();
        return model.succeeded_jobs() == model.total_jobs();
    }
    // The row of the job of that file; -1 when none.
    static int RowOf(CUploaderDialog& window, const QString& path) {
        for (int row = 0; row < window.model()->rowCount(); ++row) {
            if (const UploadJob* job = window.model()->job(row); job && job->path == path) {
                return row;
            }
        }
        return -1;
    }
    // Until the job of the row is a fair way into its upload.
    static bool UnderWay(CUploaderDialog& window, int row) {
        return WaitUntil(
            [&] {
                const UploadJob* job = window.model()->job(row);
                return job && job->state == JOB_UPLOADING && job->progress >= 20;
            },
            kLimit);
    }
};

}  // namespace

TEST_F(NetworkWatchTest, AJobWaitsForTheNetworkWhileItIsGoneAndTheRunGoesOnWhenItIsBack) {
    SaidNetwork* said = nullptr;
    auto window = SlowWindow(said);
    const int row = RowOf(*window, AddMedia(*window, {3 * 1024 * 1024, 1000}).front());
    window->ToggleRun();
    ASSERT_TRUE(UnderWay(*window, row));

    said->Say(NetworkSource::Reach::kGone);
    EXPECT_TRUE(window->presence()->network().gone());
    service_->stop();
    ASSERT_TRUE(WaitUntil([&] { return SpeedCell(*window, row) == "等待网络"; }, kLimit))
        << SpeedCell(*window, row).toStdString();
    // Longer than the one retry would have lasted, and more than one try meanwhile.
    QTest::qWait(2500);
    EXPECT_EQ(window->model()->job(row)->state, JOB_UPLOADING);
    EXPECT_EQ(SpeedCell(*window, row), "等待网络");
    EXPECT_TRUE(window->run().busy());
    SavePicture(window->grab().toImage(), QStringLiteral("network-wait.png"));

    service_->start_again();
    said->Say(NetworkSource::Reach::kThere);
    ASSERT_TRUE(WaitUntil([&] { return !window->run().busy(); }, kLimit));
    EXPECT_TRUE(AllSucceeded(*window)) << window->model()->job(row)->failure_reason.toStdString();
    EXPECT_EQ(window->model()->job(row)->retry_attempt, 0) << "no retry was spent";
}

TEST_F(NetworkWatchTest, AMeteredConnectionPausesTheRunOnlyWhenChosenAndItGoesOnAfterwards) {
    for (const bool chosen : {false, true}) {
        SCOPED_TRACE(chosen ? "pause chosen" : "pause not chosen");
        SaidNetwork* said = nullptr;
        auto window = SlowWindow(said);
        DesktopPreferences preferences = window->presence()->preferences();
        EXPECT_FALSE(preferences.pause_metered) << "off by default";
        preferences.pause_metered = chosen;
        window->presence()->Apply(preferences);
        // The jobs of the earlier window come back from data.db, uploaded. A small job ends
        // before the pause: a run that had ended would say so.
        const int row = RowOf(*window, AddMedia(*window, {1000, 3 * 1024 * 1024}).back());
        window->ToggleRun();
        ASSERT_TRUE(UnderWay(*window, row));
        ASSERT_FALSE(window->isActiveWindow()) << "notifications are due";

        said->Say(NetworkSource::Reach::kThere, /*metered=*/true);
        EXPECT_TRUE(window->presence()->network().metered());
        if (chosen) {
            ASSERT_TRUE(WaitUntil([&] { return !window->run().busy(); }, kLimit));
            EXPECT_TRUE(window->presence()->paused_for_metered());
            EXPECT_TRUE(window->notice_label()->isVisibleTo(window.get()));
            EXPECT_TRUE(window->notice_label()->text().contains("按流量计费"))
                << window->notice_label()->text().toStdString();
            EXPECT_EQ(window->model()->job(row)->state, JOB_STOPPED);
            EXPECT_TRUE(window->presence()->notifier().last_summary().isEmpty())
                << "a pause is no end of the run to notify";
            said->Say(NetworkSource::Reach::kThere, /*metered=*/false);
            ASSERT_TRUE(WaitUntil([&] { return window->run().busy(); }, kLimit))
                << "the run did not go on by itself";
            EXPECT_FALSE(window->presence()->paused_for_metered());
            EXPECT_FALSE(window->notice_label()->text().contains("按流量计费"));
        }
        ASSERT_TRUE(WaitUntil([&] { return !window->run().busy(); }, kLimit));
        EXPECT_TRUE(AllSucceeded(*window));
        EXPECT_FALSE(window->presence()->paused_for_metered());
        window.reset();
        service_.reset();
    }
}
