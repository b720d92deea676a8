// The window grows: its edges and corners resize it (offscreen the platform declines the
// window system's resize, so the grips resize it themselves; the compositor's side is the
// window manager's), a double click on the title band maximises it, the list and the name
// column take the room, and the size is kept per screen with the place. Back at its first size
// it is painted exactly as before it grew.
#include "drag_band.h"
#include "job_filter_model.h"
#include "offscreen_screens.h"
#include "resize_grips.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"
#include "window_place.h"

#include <QLabel>
#include <QSignalSpy>

namespace {

using namespace uploader_test;

TEST(ResizeEdges, PressesNearTheEdgesAndCornersResizeByThem) {
    const QSize size(722, 643);
    const Qt::Edges none;
    const struct {
        QPoint at;
        Qt::Edges edges;
        Qt::CursorShape cursor;
    } cases[] = {
        {{0, 300}, Qt::LeftEdge, Qt::SizeHorCursor},
        {{3, 300}, Qt::LeftEdge, Qt::SizeHorCursor},
        {{4, 300}, none, Qt::ArrowCursor},
        {{721, 300}, Qt::RightEdge, Qt::SizeHorCursor},
        {{717, 300}, none, Qt::ArrowCursor},
        {{400, 0}, Qt::TopEdge, Qt::SizeVerCursor},
        {{400, 642}, Qt::BottomEdge, Qt::SizeVerCursor},
        {{400, 638}, none, Qt::ArrowCursor},
        {{0, 0}, Qt::LeftEdge | Qt::TopEdge, Qt::SizeFDiagCursor},
        {{11, 2}, Qt::LeftEdge | Qt::TopEdge, Qt::SizeFDiagCursor},
        {{2, 11}, Qt::LeftEdge | Qt::TopEdge, Qt::SizeFDiagCursor},
        {{12, 2}, Qt::TopEdge, Qt::SizeVerCursor},
        {{8, 8}, none, Qt::ArrowCursor},
        {{721, 0}, Qt::RightEdge | Qt::TopEdge, Qt::SizeBDiagCursor},
        {{0, 642}, Qt::LeftEdge | Qt::BottomEdge, Qt::SizeBDiagCursor},
        {{721, 642}, Qt::RightEdge | Qt::BottomEdge, Qt::SizeFDiagCursor},
        {{715, 640}, Qt::RightEdge | Qt::BottomEdge, Qt::SizeFDiagCursor},
        {{722, 300}, none, Qt::ArrowCursor},
        {{-1, 300}, none, Qt::ArrowCursor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
        EXPECT_EQ(ResizeEdgesAt(c.at, size), c.edges);
        EXPECT_EQ(ResizeCursor(c.edges), c.cursor);
    }
}

class WindowGrowsTest : public WindowFixture {
  protected:
    void SetUp() override {
        if (!ScopedScreens::available()) {
            GTEST_SKIP() << "the platform's screens cannot be changed here (offscreen only)";
        }
        screens_ = std::make_unique<ScopedScreens>(
            std::vector<ScreenSpec>{{"desk", {0, 0, 1920, 1080}, 1.0}});
    }
    void TearDown() override { screens_.reset(); }

    std::unique_ptr<CUploaderDialog> Open() {
        auto window = OpenWindow();
        window->RememberWindowIn(Q(dir() / "window.ini"));
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    static QImage Picture(CUploaderDialog& window) {
        QApplication::processEvents();
        return window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    // What is under the window's point: the grip there, or null.
    static ResizeGrip* GripAt(CUploaderDialog& window, const QPoint& at) {
        return qobject_cast<ResizeGrip*>(window.childAt(at));
    }

    // The user drags the grip under `at` by `by`.
    static void Drag(CUploaderDialog& window, const QPoint& at, const QPoint& by) {
        ResizeGrip* grip = GripAt(window, at);
        ASSERT_NE(grip, nullptr);
        const QPoint local = grip->mapFrom(&window, at);
        const QPoint global = grip->mapToGlobal(local);
        QTest::mousePress(grip, Qt::LeftButton, Qt::NoModifier, local);
        QMouseEvent move(QEvent::MouseMove, QPointF(local + by), QPointF(global + by), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(grip, &move);
        QTest::mouseRelease(grip, Qt::LeftButton, Qt::NoModifier, local + by);
        QApplication::processEvents();
    }

    static void ExpectLaidOutFor(CUploaderDialog& window) {
        const QSize size = window.size();
        EXPECT_EQ(window.list()->geometry(), QRect(1, 130, size.width() - 2, size.height() - 182));
        EXPECT_EQ(window.user_info_button()->geometry(), QRect(size.width() - 111, 54, 100, 30));
        EXPECT_EQ(window.close_button()->geometry(), QRect(size.width() - 23, 6, 12, 12));
        EXPECT_EQ(window.failed_label()->geometry().bottom(), size.height() - 1);
        // The name column takes the room; the others keep their widths.
        EXPECT_EQ(window.list()->columnWidth(UploadListModel::kNameColumn),
                  window.list()->viewport()->width() - 98 - 251 - 120 - 1);
        EXPECT_EQ(window.list()->columnWidth(UploadListModel::kSpeedColumn), 120);
    }

    std::unique_ptr<ScopedScreens> screens_;
};

TEST_F(WindowGrowsTest, EdgesAndCornersResizeItAndTheListTakesTheRoom) {
    auto window = Open();
    window->AddJobRow(Q(Media("clip.mp4", 1000)), JOB_SUCCEEDED, 0);
    window->AddJobRow(Q(Media("interview.mov", 5000)), JOB_FAILED, 132);
    ASSERT_EQ(window->size(), QSize(722, 643));
    const QImage first = Picture(*window);

    // Every edge and corner is a grip with its pointer shape; the band and the buttons near
    // the corners are still the window's.
    const struct {
        QPoint at;
        Qt::Edges edges;
    } grips[] = {
        {{1, 300}, Qt::LeftEdge},
        {{720, 300}, Qt::RightEdge},
        {{400, 1}, Qt::TopEdge},
        {{400, 641}, Qt::BottomEdge},
        {{1, 1}, Qt::LeftEdge | Qt::TopEdge},
        {{720, 641}, Qt::RightEdge | Qt::BottomEdge},
    };
    for (const auto& g : grips) {
        ResizeGrip* grip = GripAt(*window, g.at);
        ASSERT_NE(grip, nullptr) << g.at.x() << "," << g.at.y();
        EXPECT_EQ(grip->edges(), g.edges);
        EXPECT_EQ(grip->cursor().shape(), ResizeCursor(g.edges));
    }
    EXPECT_EQ(GripAt(*window, QPoint(300, 20)), nullptr);
    EXPECT_EQ(GripAt(*window, QPoint(8, 8)), nullptr);
    EXPECT_EQ(window->childAt(window->close_button()->geometry().center()), window->close_button());

    // The press asks the window system first; declined here, the grip resizes by itself.
    ResizeGrip* corner = GripAt(*window, QPoint(720, 641));
    QSignalSpy asked(corner, &ResizeGrip::systemResizeAsked);
    Drag(*window, QPoint(720, 641), QPoint(400, 250));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_FALSE(asked[0][0].toBool());
    EXPECT_EQ(window->size(), QSize(1122, 893));
    ExpectLaidOutFor(*window);
    EXPECT_EQ(window->placer()->wanted_size(), QSize(1122, 893));
    // The grips follow the edges.
    EXPECT_NE(GripAt(*window, QPoint(1120, 891)), nullptr);

    // The left edge: the right one stays, and never narrower than the first size.
    const int right = window->geometry().right();
    Drag(*window, QPoint(1, 300), QPoint(900, 0));
    EXPECT_EQ(window->width(), 722);
    EXPECT_EQ(window->geometry().right(), right);
    Drag(*window, QPoint(400, window->height() - 2), QPoint(0, -900));
    EXPECT_EQ(window->size(), QSize(722, 643));
    ExpectLaidOutFor(*window);
    // Back at its first size, painted as at first, pixel for pixel.
    EXPECT_EQ(Picture(*window), first);
}

TEST_F(WindowGrowsTest, ADoubleClickOnTheBandMaximisesItAndASecondGivesItsSizeBack) {
    auto window = Open();
    window->AddJobRow(Q(Media("clip.mp4", 1000)), JOB_WAITING, 0);
    const QImage first = Picture(*window);
    const QRect placed = window->geometry();

    QTest::mouseDClick(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 20));
    ASSERT_TRUE(WaitUntil([&] { return window->isMaximized(); }, std::chrono::seconds(5)));
    ASSERT_TRUE(WaitUntil([&] { return window->width() > 722; }, std::chrono::seconds(5)));
    EXPECT_EQ(window->geometry(), window->screen()->availableGeometry());
    ExpectLaidOutFor(*window);
    SavePicture(Picture(*window), QStringLiteral("window-maximised.png"));
    // Nothing to resize by while maximised.
    EXPECT_EQ(GripAt(*window, QPoint(window->width() - 2, 300)), nullptr);
    // Below the band a double click is the window's own.
    QTest::mouseDClick(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 60));
    EXPECT_TRUE(window->isMaximized());

    QTest::mouseDClick(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 20));
    ASSERT_TRUE(WaitUntil([&] { return !window->isMaximized(); }, std::chrono::seconds(5)));
    ASSERT_TRUE(WaitUntil([&] { return window->width() == 722; }, std::chrono::seconds(5)));
    EXPECT_EQ(window->geometry(), placed);
    EXPECT_NE(GripAt(*window, QPoint(720, 300)), nullptr);
    EXPECT_EQ(Picture(*window), first);

    // Where the first press handed the move to a window manager, which held the pointer until
    // the release, no double click reaches the window: the second press quickly after the
    // first maximises as well (the test's presses are never a double click to Qt).
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 20));
    QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 20));
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(301, 20));
    QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(301, 20));
    EXPECT_TRUE(WaitUntil([&] { return window->isMaximized(); }, std::chrono::seconds(5)));
}

TEST_F(WindowGrowsTest, TheSizeIsKeptPerScreenWithThePlaceAndSoIsMaximised) {
    {
        auto window = Open();
        window->setGeometry(100, 80, 1200, 900);
        QApplication::processEvents();
        window->close();
    }
    {
        auto window = Open();
        EXPECT_EQ(window->geometry(), QRect(100, 80, 1200, 900));
        ExpectLaidOutFor(*window);
        window->showMaximized();
        ASSERT_TRUE(WaitUntil([&] { return window->isMaximized(); }, std::chrono::seconds(5)));
        window->close();
    }
    {
        auto window = Open();
        EXPECT_TRUE(WaitUntil([&] { return window->isMaximized(); }, std::chrono::seconds(5)));
        // Its size to come back to is the one it had.
        window->showNormal();
        EXPECT_TRUE(
            WaitUntil([&] { return window->size() == QSize(1200, 900); }, std::chrono::seconds(5)));
    }
    // Another monitor on the port: another screen, where the window was never closed.
    screens_->Change({{"desk", {0, 0, 1024, 768}, 1.0}});
    ASSERT_TRUE(WaitUntil([] { return ScopedScreens::Named("desk")->geometry().width() == 1024; },
                          std::chrono::seconds(5)));
    {
        auto window = Open();
        EXPECT_EQ(window->size(), QSize(722, 643));
        EXPECT_FALSE(window->isMaximized());
    }
    // A size smaller than the first one, written by hand, gives the first one.
    WindowPlaces(Q(dir() / "window.ini"))
        .Store({ScreenKey(*ScopedScreens::Named("desk")), QPoint(10, 10), QSize(300, 200), false});
    {
        auto window = Open();
        EXPECT_EQ(window->size(), QSize(722, 643));
    }
}

}  // namespace
