// Where the main window opens and how big it is: always wholly on the available area of its
// screen (at 2x a 722 x 643 window is 1444 x 1286 device pixels, more than a 1080p screen), at
// the place it last had on that screen.
#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <vector>

class QScreen;
class QWidget;

// The place of a window that wants `wanted` on an area `available`: each side at most the
// area's and at least `minimum`'s (when the area allows it), moved the least so that the whole
// window is inside the area. Everything in device-independent pixels.
QRect FitInside(const QRect& wanted, const QRect& available, const QSize& minimum);

// A screen as the remembered places name it: its name and its geometry, so that a monitor
// plugged into the same port at another size or place counts as another screen.
QString ScreenKey(const QScreen& screen);

// The remembered places, most recent first: the window's top-left, size and whether it was
// maximised on each screen it was closed on, in a small INI file of its own; beside them, the job
// list's columns as the user left them.
class WindowPlaces {
  public:
    struct Columns {
        std::vector<int> widths;
        bool path_shown = false;
    };
    struct Place {
        QString screen;
        QPoint top_left;
        // Its size when not maximised; empty in a file of a version that kept no size.
        QSize size{};
        bool maximised = false;
    };
    static constexpr int kKept = 16;

    // An empty file name remembers nothing.
    explicit WindowPlaces(QString file);

    std::vector<Place> Load() const;
    // Puts the place first and keeps at most kKept.
    void Store(const Place& place) const;

    // Nothing (no widths) when none were stored or the file holds no list of numbers.
    Columns LoadColumns() const;
    void StoreColumns(const Columns& columns) const;

  private:
    QString file_;
};

// Opens `window` on the screen it was last closed on (the primary screen, centred, when that
// screen is gone, it was never closed or no file is named yet), at the size it had there (at
// first `full`) fitted to that screen, maximised if it was; keeps it fitted when it reaches
// another screen or the screen's area changes, and remembers its place and size when it closes.
// The window is never smaller than `full` where the screen allows it, and never smaller than
// `minimum`. Owned by the window.
class WindowPlacer : public QObject {
    Q_OBJECT
  public:
    WindowPlacer(QWidget* window, QSize full, QSize minimum);

    // Remembers the places in this file from now on, and opens the window again as it says.
    void RememberIn(const QString& places_file);

    // The screen the window opened on.
    QScreen* opening_screen() const { return opening_screen_; }
    // The size the user gave the window (by its edges, or the window manager's resize), which
    // it takes again where the screen allows; not the maximised size.
    QSize wanted_size() const { return wanted_; }

    // Fits the window to the area of the screen it is on now.
    void FitToScreen();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Open();
    void Remember();
    void FollowScreen(QScreen* screen);
    // The wanted size on this area, and the least size the area allows.
    void Fit(const QRect& area, bool move);

    QWidget* window_;
    QSize full_;
    QSize wanted_;
    // The placer's own resizes, which say nothing of the size the user wants.
    bool fitting_ = false;
    QSize minimum_;
    WindowPlaces places_;
    QScreen* opening_screen_ = nullptr;
    QScreen* followed_ = nullptr;
    bool connected_ = false;
};

// Shows the window in front, also when it was minimised or hidden (a later start of the
// program, a notification's action).
void BringToFront(QWidget* window);
