// The window under a real Wayland compositor (Debian's weston), where a client may neither place
// its window nor learn where it is: it must show, fit the output, and move when its band is
// dragged, through the compositor's own move.
//
// Two sessions. weston's headless back end checks that the window shows and fits; it has no
// input devices, so nothing can be dragged there. For the drag, weston runs with its X11 back
// end on an Xvfb server, and xdotool presses, drags and releases the X pointer, which weston
// turns into Wayland pointer events. The uploader itself runs as a child: this test program with
// the disabled WaylandChild test, QT_QPA_PLATFORM=wayland. It prints what it sees: its size,
// the answer of startSystemMove, and where the pointer is in its window, from which the test
// reads where the compositor has put the window.
#include "bitmap_button.h"
#include "drag_band.h"
#include "uploader_test_support.h"

#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QWindow>

#include <sys/stat.h>

#include <cstdio>

namespace {

using namespace uploader_test;

constexpr int kWaitMs = 15000;

// ---------------------------------------------------------------------------------------------
// The child: runs only as WaylandChild under the parent's compositor.

class Reporter : public QObject {
  public:
    explicit Reporter(QWindow* window) { window->installEventFilter(this); }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter) {
            QPointF at;
            if (event->type() == QEvent::Enter) {
                at = static_cast<QEnterEvent*>(event)->position();
            } else {
                at = static_cast<QMouseEvent*>(event)->position();
            }
            std::printf("pointer %d %d\n", qRound(at.x()), qRound(at.y()));
            std::fflush(stdout);
        }
        return false;
    }
};

TEST(WaylandChild, DISABLED_ShowsTheWindow) {
    ASSERT_EQ(QGuiApplication::platformName(), "wayland");
    qcp_test::TempDir work("wayland-child");
    UploaderOptions options;
    options.db_path = Q(work.path() / "data.db");
    options.manage_engine = false;
    CUploaderDialog window(options);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
    const QRect output = window.screen() ? window.screen()->availableGeometry() : QRect();
    std::printf("shown %dx%d output %dx%d\n", window.width(), window.height(), output.width(),
                output.height());
    std::fflush(stdout);
    auto* band = window.findChild<DragBand*>();
    ASSERT_NE(band, nullptr);
    QObject::connect(band, &DragBand::systemMoveAsked, [](bool started) {
        std::printf("asked started=%d\n", started ? 1 : 0);
        std::fflush(stdout);
    });
    Reporter reporter(window.windowHandle());
    // Until the parent ends it (it waits for "done" on standard input), at most a minute.
    if (qEnvironmentVariable("UPLOADER_WAYLAND_CHILD") == "drag") {
        WaitUntil([] { return false; }, std::chrono::seconds(60));
    }
}

// ---------------------------------------------------------------------------------------------
// The parent.

struct Program {
    QString path;
    explicit operator bool() const { return !path.isEmpty(); }
};

Program Find(const char* name) {
    return {QStandardPaths::findExecutable(QString::fromLatin1(name))};
}

class WaylandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* needed : {"weston"}) {
            if (!Find(needed)) {
                GTEST_SKIP() << needed << " is not installed (scripts/install-deps.sh installs it)";
            }
        }
        ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
    }
    void TearDown() override {
        for (QProcess* process : {&child_, &weston_, &xvfb_}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
    }

    // weston on a socket of its own, its shell ready; false (with the reason in why_) when it
    // does not come up. Its log, with every protocol message, goes to a file (a pipe nobody reads
    // while the test waits on the child would fill and stall the compositor).
    bool StartWeston(const QStringList& backend_args, const QString& display = QString()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", Q(runtime_.path()));
        env.remove("WAYLAND_DISPLAY");
        if (!display.isEmpty()) {
            env.insert("DISPLAY", display);
        }
        weston_.setProcessEnvironment(env);
        weston_.setProcessChannelMode(QProcess::MergedChannels);
        weston_.start(
            Find("weston").path,
            backend_args + QStringList{"--socket=" + socket_, "--idle-time=0",
                                       "--log=" + Q(weston_log_), "--logger-scopes=log,proto"});
        const QString socket_path = Q(runtime_.path() / socket_.toStdString());
        // The shell's client says so once it has drawn its panel and background. Until then the
        // shell places a window as if there were no panel, anywhere in the panel's height.
        const auto ready = [&] {
            return QFileInfo::exists(socket_path) && WestonLog().contains(".desktop_ready()");
        };
        const bool up =
            WaitUntil([&] { return ready() || weston_.state() == QProcess::NotRunning; },
                      std::chrono::milliseconds(kWaitMs));
        if (!up || !ready()) {
            why_ = QString::fromLocal8Bit(weston_.readAll() + WestonLog()).trimmed().right(400);
            return false;
        }
        return true;
    }

    QByteArray WestonLog() const {
        QFile log(Q(weston_log_));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    // The child uploader on the compositor; false when Qt cannot talk Wayland here.
    bool StartChild(const QString& mode) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", Q(runtime_.path()));
        env.insert("WAYLAND_DISPLAY", socket_);
        env.insert("QT_QPA_PLATFORM", "wayland");
        env.insert("UPLOADER_WAYLAND_CHILD", mode);
        // Qt's Wayland client plug-in keeps some allocations until the process is gone; under
        // AddressSanitizer the child would end on that leak report instead of its own result.
        const QString asan = env.value("ASAN_OPTIONS");
        env.insert("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "detect_leaks=0");
        env.remove("DISPLAY");
        child_.setProcessEnvironment(env);
        child_.start(QCoreApplication::applicationFilePath(),
                     {"--gtest_also_run_disabled_tests",
                      "--gtest_filter=WaylandChild.DISABLED_ShowsTheWindow"});
        if (!child_.waitForStarted(kWaitMs)) {
            why_ = "the child did not start";
            return false;
        }
        return true;
    }

    // The next line of the child that starts with `prefix`; empty when none came in time.
    QByteArray ChildLine(const QByteArray& prefix, int limit_ms = kWaitMs) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < limit_ms) {
            const QByteArray line = ReadChildLine(child_, int(limit_ms - waited.elapsed()));
            if (line.isEmpty()) {
                break;
            }
            output_ += line + '\n';
            if (line.startsWith(prefix)) {
                return line;
            }
        }
        return {};
    }

    // The pointer, on Xvfb, through xdotool.
    bool Pointer(const QStringList& args) {
        QProcess xdotool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        xdotool.setProcessEnvironment(env);
        xdotool.start(Find("xdotool").path, args);
        return xdotool.waitForFinished(kWaitMs) && xdotool.exitCode() == 0;
    }

    qcp_test::TempDir runtime_{"wayland-runtime"};
    std::filesystem::path weston_log_ = runtime_.path() / "weston.log";
    QString socket_ = QStringLiteral("uploader-test-%1").arg(QCoreApplication::applicationPid());
    QString display_;
    QProcess weston_;
    QProcess xvfb_;
    QProcess child_;
    QString why_;
    QByteArray output_;
};

TEST_F(WaylandTest, TheWindowShowsAndFitsTheOutputOfAHeadlessCompositor) {
    if (!StartWeston({"--backend=headless-backend.so", "--width=1024", "--height=600"})) {
        GTEST_SKIP() << "weston cannot start here: " << why_.toStdString();
    }
    ASSERT_TRUE(StartChild("show"));
    const QByteArray shown = ChildLine("shown ");
    if (shown.isEmpty() && output_.contains("platform plugin")) {
        GTEST_SKIP() << "Qt has no Wayland platform here (qt6-wayland): " << output_.toStdString();
    }
    // 643 pixels do not fit an output 600 high: the list gives way.
    EXPECT_EQ(shown, "shown 722x600 output 1024x600") << output_.toStdString();
    EXPECT_TRUE(child_.waitForFinished(kWaitMs));
    EXPECT_EQ(child_.exitCode(), 0) << output_.toStdString() << child_.readAll().toStdString();
}

TEST_F(WaylandTest, ADragOnTheBandMovesTheWindowThroughTheCompositor) {
    if (!Find("Xvfb") || !Find("xdotool")) {
        GTEST_SKIP() << "Xvfb and xdotool are needed to drag (scripts/install-deps.sh)";
    }
    // Xvfb tells its display number once it listens.
    xvfb_.start(Find("Xvfb").path,
                {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    QByteArray number;
    QElapsedTimer waited;
    waited.start();
    while (!number.endsWith('\n') && waited.elapsed() < kWaitMs &&
           xvfb_.state() != QProcess::NotRunning) {
        xvfb_.waitForReadyRead(100);
        number += xvfb_.readAllStandardOutput();
    }
    if (!number.endsWith('\n')) {
        GTEST_SKIP() << "Xvfb cannot start here";
    }
    display_ = ":" + QString::fromLatin1(number.trimmed());
    // An output exactly as wide as the window and as high as it and weston's panel: the shell
    // then has one place for it, at the left under the panel.
    if (!StartWeston({"--backend=x11-backend.so", "--use-pixman", "--width=722", "--height=675"},
                     display_)) {
        GTEST_SKIP() << "weston cannot start on Xvfb here: " << why_.toStdString();
    }

    // The pointer where the band will be, before the window is there. weston's X11 back end
    // moves its own pointer by the X pointer's motions, counted from where the X pointer last
    // entered its window, and Xvfb's pointer sat in that window from its start: weston may never
    // have taken that place, and a first motion then lands elsewhere (on the panel, at 0,0).
    // Leaving its window and entering it again tells weston the place itself, which it then
    // reports to the shell's background under it.
    const QPoint grab(300, 60);
    ASSERT_TRUE(Pointer({"mousemove", "1100", "900"}));  // beside weston's window, on Xvfb
    ASSERT_TRUE(Pointer({"mousemove", QString::number(grab.x()), QString::number(grab.y())}));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QByteArray log = WestonLog();
            return log.contains(QByteArray::number(grab.x()) + ".000000, " +
                                QByteArray::number(grab.y()) + ".000000)");
        },
        std::chrono::milliseconds(kWaitMs)))
        << "weston never saw the pointer at the band";

    // The window maps under the pointer, and the compositor tells it where in it the pointer is
    // with one enter. (Mapped under the pointer's first place, with the pointer moved to the band
    // only then, it would get an enter there and a leave and an enter at the band at once, and
    // Qt reported only the first of those.)
    ASSERT_TRUE(StartChild("drag"));
    const QByteArray shown = ChildLine("shown ");
    if (shown.isEmpty() && output_.contains("platform plugin")) {
        GTEST_SKIP() << "Qt has no Wayland platform here (qt6-wayland): " << output_.toStdString();
    }
    ASSERT_FALSE(shown.isEmpty()) << output_.toStdString();

    // Where the window is: the pointer over its band, as the window reports it.
    // Lines from where the pointer was before may come first; the band is near the top.
    QPoint local(-1, -1);
    for (QByteArray line = ChildLine("pointer "); !line.isEmpty(); line = ChildLine("pointer ")) {
        const QList<QByteArray> at = line.split(' ');
        local = QPoint(at[1].toInt(), at[2].toInt());
        if (local.y() >= 0 && local.y() <= grab.y()) {
            break;
        }
    }
    ASSERT_TRUE(local.y() >= 0 && local.y() < CUploaderDialog::kDragBandHeight)
        << "the pointer never reached the band: " << output_.toStdString();
    const QPoint window_at = grab - local;

    // Press, drag by (-150, 0) in steps, release.
    ASSERT_TRUE(Pointer({"mousedown", "1"}));
    EXPECT_EQ(ChildLine("asked "), "asked started=1") << output_.toStdString();
    for (int step = 1; step <= 5; ++step) {
        ASSERT_TRUE(Pointer(
            {"mousemove", QString::number(grab.x() - 30 * step), QString::number(grab.y())}));
    }
    ASSERT_TRUE(Pointer({"mouseup", "1"}));

    // The pointer somewhere on the window again: its place in the window shows the window has
    // moved with the drag.
    const QPoint probe(200, 300);
    ASSERT_TRUE(Pointer({"mousemove", QString::number(probe.x()), QString::number(probe.y())}));
    QPoint seen;
    const QPoint expected = probe - (window_at + QPoint(-150, 0));
    for (QByteArray line = ChildLine("pointer "); !line.isEmpty();
         line = ChildLine("pointer ", 2000)) {
        const QList<QByteArray> parts = line.split(' ');
        seen = QPoint(parts[1].toInt(), parts[2].toInt());
        if (seen == expected) {
            break;
        }
    }
    EXPECT_EQ(seen, expected) << output_.toStdString();
}

}  // namespace
