// Where the main window opens: wholly on its screen at any scale, at its remembered place, and
// back on a screen that is still there. Screens are the offscreen platform's, changed per test.
#include "window_place.h"
#include "bitmap_button.h"
#include "drag_band.h"
#include "job_format.h"
#include "offscreen_screens.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QWindow>

namespace {

using namespace uploader_test;

TEST(FitInside, KeepsTheWholeWindowOnTheArea) {
    const QSize full(722, 643);
    const QSize minimum(560, 360);
    const struct {
        const char* name;
        QRect wanted;
        QRect area;
        QRect fitted;
    } cases[] = {
        {"1x on 1920x1080: unchanged",
         {599, 200, 722, 643},
         {0, 0, 1920, 1040},
         {599, 200, 722, 643}},
        {"2x on 1920x1080 under a panel: the height gives way",
         {119, -51, 722, 643},
         {0, 27, 960, 513},
         {119, 27, 722, 513}},
        {"2x on 1280x900: both sides give way",
         {-41, -96, 722, 643},
         {0, 0, 640, 450},
         {0, 0, 640, 450}},
        {"off the right and bottom edges",
         {1500, 900, 722, 643},
         {0, 0, 1920, 1080},
         {1198, 437, 722, 643}},
        {"off the left and top edges", {-300, -20, 722, 643}, {0, 0, 1920, 1080}, {0, 0, 722, 643}},
        {"a second screen to the right",
         {1800, 100, 722, 643},
         {1920, 0, 1280, 1024},
         {1920, 100, 722, 643}},
        {"a screen above the primary",
         {10, -800, 722, 643},
         {0, -1024, 1280, 1024},
         {10, -800, 722, 643}},
        {"an area smaller than the minimum wins",
         {50, 50, 722, 643},
         {0, 0, 480, 320},
         {0, 0, 480, 320}},
        {"a smaller wish grows to the minimum",
         {0, 0, 300, 200},
         {0, 0, 1920, 1080},
         {0, 0, 560, 360}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect fitted = FitInside(c.wanted, c.area, minimum);
        EXPECT_EQ(fitted, c.fitted);
        EXPECT_TRUE(c.area.contains(fitted));
        (void)full;
    }
}

class WindowPlaceTest : public WindowFixture {
  protected:
    void SetUp() override {
        if (!ScopedScreens::available()) {
            GTEST_SKIP() << "the platform's screens cannot be changed here (offscreen only)";
        }
    }

    static QString ScreenOf(const QWidget& window) {
        const QScreen* screen = QGuiApplication::screenAt(window.geometry().center());
        return screen ? screen->name() : QString();
    }

    QString PlacesFile() const { return Q(dir() / "window.ini"); }

    std::unique_ptr<CUploaderDialog> Open() {
        UploaderOptions options;
        options.db_path = db_path();
        options.manage_engine = false;
        auto window = std::make_unique<CUploaderDialog>(options);
        window->placer()->RememberIn(PlacesFile());
        return window;
    }

    // Every control the user needs is inside the screen's available area.
    static void ExpectWhollyOn(const CUploaderDialog& window, const QRect& area) {
        EXPECT_TRUE(area.contains(window.geometry()))
            << window.geometry().x() << "," << window.geometry().y() << " " << window.width() << "x"
            << window.height();
        const std::vector<const QWidget*> parts = {
            window.close_button(), window.minimize_button(), window.user_info_button(),
            window.run_button(),   window.failed_label(),    window.list()};
        for (const QWidget* part : parts) {
            const QRect global(part->mapTo(&window, QPoint(0, 0)) + window.pos(), part->size());
            EXPECT_TRUE(area.contains(global)) << part->metaObject()->className();
            EXPECT_GT(part->height(), 0);
        }
    }
};

TEST_F(WindowPlaceTest, FitsTheScreenItOpensOnAtAnyScale) {
    const struct {
        const char* name;
        ScreenSpec screen;
        QSize size;
    } cases[] = {
        {"1x, 1920x1080", {"big", {0, 0, 1920, 1080}, 1.0}, {722, 643}},
        {"2x, 1920x1080", {"big2x", {0, 0, 1920, 1080}, 2.0}, {722, 540}},
        {"2x, 1280x900", {"small2x", {0, 0, 1280, 900}, 2.0}, {640, 450}},
        {"1x, 1024x600", {"netbook", {0, 0, 1024, 600}, 1.0}, {722, 600}},
        {"1.5x, 1366x768", {"laptop", {0, 0, 1366, 768}, 1.5}, {722, 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedScreens screens({c.screen});
        QScreen* screen = ScopedScreens::Named(c.screen.name);
        ASSERT_NE(screen, nullptr);
        auto window = Open();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(ScreenOf(*window), c.screen.name);
        EXPECT_EQ(window->size(), c.size);
        ExpectWhollyOn(*window, screen->availableGeometry());
        // The list gives the height: the buttons stay where they are, the counters at the bottom.
        EXPECT_EQ(window->run_button()->geometry(), QRect(201, 54, 80, 30));
        EXPECT_EQ(window->list()->geometry().height(), c.size.height() - 182);
        EXPECT_EQ(window->failed_label()->geometry().bottom(), c.size.height() - 1);
        if (c.size == QSize(722, 643)) {
            // Centred on the area.
            EXPECT_EQ(window->geometry().center(), screen->availableGeometry().center());
        }
    }
}

TEST_F(WindowPlaceTest, RemembersItsPlacePerScreenAndComesBackWhenTheScreenIsGone) {
    const ScreenSpec left{"left", {0, 0, 1920, 1080}, 1.0};
    const ScreenSpec right{"right", {1920, 0, 1280, 1024}, 1.0};
    ScopedScreens screens({left, right});

    // Closed on each screen at a place of its own.
    for (const auto& [spec, place] :
         {std::pair{right, QPoint(2100, 150)}, std::pair{left, QPoint(40, 300)}}) {
        auto window = Open();
        window->move(place);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(ScreenOf(*window), spec.name);
        window->close();
    }
    QSettings saved(PlacesFile(), QSettings::IniFormat);
    EXPECT_EQ(saved.beginReadArray("places"), 2);
    saved.endArray();

    // Opens where it was last closed.
    {
        auto window = Open();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(ScreenOf(*window), "left");
        EXPECT_EQ(window->pos(), QPoint(40, 300));
        window->move(2400, 200);  // then dragged to the right screen and closed there
        QApplication::processEvents();
        window->close();
    }
    {
        auto window = Open();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(ScreenOf(*window), "right");
        EXPECT_EQ(window->pos(), QPoint(2400, 200));
    }

    // The right screen is unplugged: back on the left one, at the place it had there.
    screens.Change({left});
    {
        auto window = Open();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(ScreenOf(*window), "left");
        EXPECT_EQ(window->pos(), QPoint(40, 300));
        ExpectWhollyOn(*window,
                       QGuiApplication::screenAt(window->geometry().center())->availableGeometry());
    }

    // The same port now drives a smaller monitor: another screen, so nothing remembered fits
    // and the window opens centred, whole.
    screens.Change({{"left-small", {0, 0, 1280, 720}, 1.0}});
    {
        auto window = Open();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(window->size(), QSize(722, 643));
        ExpectWhollyOn(*window,
                       QGuiApplication::screenAt(window->geometry().center())->availableGeometry());
    }
}

TEST_F(WindowPlaceTest, AStoredPlaceOffTheScreenIsPulledBackOnIt) {
    ScopedScreens screens({{"only", {0, 0, 1280, 800}, 1.0}});
    WindowPlaces(PlacesFile()).Store({ScreenKey(*ScopedScreens::Named("only")), QPoint(1200, -90)});
    auto window = Open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->geometry(), QRect(558, 0, 722, 643));
}

TEST_F(WindowPlaceTest, FollowsTheScreenWhenItsAreaChanges) {
    ScopedScreens screens({{"desk", {0, 0, 1920, 1080}, 1.0}});
    auto window = Open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_EQ(window->size(), QSize(722, 643));
    // The monitor is switched to a lower resolution.
    screens.Change({{"desk", {0, 0, 1024, 600}, 1.0}});
    EXPECT_TRUE(WaitUntil([&] { return window->height() == 600; }, std::chrono::seconds(5)));
    ExpectWhollyOn(*window,
                   QGuiApplication::screenAt(window->geometry().center())->availableGeometry());
    // And back: the window returns to its full size.
    screens.Change({{"desk", {0, 0, 1920, 1080}, 1.0}});
    EXPECT_TRUE(WaitUntil([&] { return window->height() == 643; }, std::chrono::seconds(5)));
}

TEST_F(WindowPlaceTest, NamesTheProgramForTaskBars) {
    auto window = Open();
    EXPECT_EQ(window->windowTitle(), "Quilloncloud 视频上传");
    EXPECT_EQ(window->windowTitle(), CUploaderDialog::ProgramTitle());
}

// Offscreen the platform declines the system move, so the band moves the window itself; the
// compositor's side is the Wayland test's.
TEST_F(WindowPlaceTest, ThePressOnTheBandAsksTheWindowSystemToMoveFirst) {
    auto window = Open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* band = window->findChild<DragBand*>();
    ASSERT_NE(band, nullptr);
    QSignalSpy asked(band, &DragBand::systemMoveAsked);
    const QPoint before = window->pos();
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 20));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_FALSE(asked[0][0].toBool());
    QMouseEvent move(QEvent::MouseMove, QPointF(330, 40),
                     QPointF(window->mapToGlobal(QPoint(330, 40))), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(window.get(), &move);
    QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(330, 40));
    EXPECT_EQ(window->pos() - before, QPoint(30, 20));
    // Below the band nothing is asked.
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 60));
    EXPECT_EQ(asked.size(), 1);
}

}  // namespace

namespace {

using namespace uploader_test;

// On whatever screen the tests run (Xvfb with a window manager for scripts/screenshot.sh, at
// QT_SCALE_FACTOR=2 too): the window, with jobs in every state and the focus on a button, is
// wholly on the screen's available area. With UPLOADER_SCREENSHOT_DIR the whole screen is saved.
class ScreenPicture : public WindowFixture {};

TEST_F(ScreenPicture, TheWindowIsWhollyOnItsScreen) {
    auto window = OpenWindow();
    window->AddJobRow(Q(Media("宣传片 2026.mp4", 734003)), JOB_SUCCEEDED, 0);
    window->AddJobRow(Q(Media("trailer.mp4", 3145728)), JOB_FAILED, 132);
    window->AddJobRow(Q(Media("behind the scenes.mp4", 98304)), JOB_STOPPED, 0);
    window->AddJobRow(Q(Media("product demo.mp4", 5242880)), JOB_WAITING, 0);
    window->model()->SetState(3, JOB_UPLOADING, 0);
    window->model()->JobProgressed(3, 47, 100, MonotonicMilliseconds());
    window->AddJobRow(Q(Media("waiting.mov", 2300000)), JOB_WAITING, 0);
    window->list()->selectRow(1);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->run_button()->setFocus(Qt::TabFocusReason);
    QTest::qWait(300);  // the window manager's frame and placement
    const QRect area = window->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(window->frameGeometry()))
        << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " on "
        << area.width() << "x" << area.height();
    if (!qEnvironmentVariableIsEmpty("UPLOADER_SCREENSHOT_DIR")) {
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
        SavePicture(window->screen()->grabWindow(0).toImage(),
                    QStringLiteral("screen-%1x.png").arg(scale));
        SavePicture(window->grab().toImage(), QStringLiteral("window-%1x.png").arg(scale));
    }
}

}  // namespace
