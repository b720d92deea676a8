/*
 * Puts a window where it was last seen on a screen that is still connected, keeps it inside that
 * screen's available area, and keeps its places and column widths in an INI file. WindowPlacer
 * filters the window's events: the first show hooks up screen changes, a resize by the user
 * updates wanted_, and a close stores the place through WindowPlaces. wanted_ is kept apart from
 * the actual size, so a small screen shrinks the window only for as long as it is there. fitting_
 * marks the placer's own resizes, which must not count as the user's.
 */
#include "window_place.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSettings>
#include <QWidget>
#include <QWindow>

#include <algorithm>

// The size is settled first: cut to the area, then raised to the minimum, itself cut to the area.
// It thus never exceeds the area, which keeps the upper bounds of both clamps from falling below
// the lower ones. For example, 1000x700 wanted at (1500, 100) in a 1920x1040 area at (0, 0) moves
// to (920, 100).
QRect FitInside(const QRect& wanted, const QRect& available, const QSize& minimum) {
    const QSize size =
        wanted.size().boundedTo(available.size()).expandedTo(minimum.boundedTo(available.size()));
    // Uses left() + width(), as QRect::right() is one pixel less.
    const int x = std::clamp(wanted.x(), available.left(),
                             available.left() + available.width() - size.width());
    const int y = std::clamp(wanted.y(), available.top(),
                             available.top() + available.height() - size.height());
    return QRect(QPoint(x, y), size);
}

// The key holds position and size as well as name, so a screen that is rearranged or changes
// resolution counts as another one and its old place no longer matches.
QString ScreenKey(const QScreen& screen) {
    const QRect area = screen.geometry();
    return QStringLiteral("%1 %2,%3 %4x%5")
        .arg(screen.name())
        .arg(area.x())
        .arg(area.y())
        .arg(area.width())
        .arg(area.height());
}

// With an empty file name the loads return defaults and the stores do nothing.
WindowPlaces::WindowPlaces(QString file) : file_(std::move(file)) {}

std::vector<WindowPlaces::Place> WindowPlaces::Load() const {
    std::vector<Place> places;
    if (file_.isEmpty()) {
        return places;
    }
    QSettings settings(file_, QSettings::IniFormat);
    const int count = std::min(settings.beginReadArray(QStringLiteral("places")), kKept);
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        Place place;
        place.screen = settings.value(QStringLiteral("screen")).toString();
        bool x_ok = false;
        bool y_ok = false;
        place.top_left = QPoint(settings.value(QStringLiteral("x")).toInt(&x_ok),
                                settings.value(QStringLiteral("y")).toInt(&y_ok));
        bool w_ok = false;
        bool h_ok = false;
        const QSize size(settings.value(QStringLiteral("width")).toInt(&w_ok),
                         settings.value(QStringLiteral("height")).toInt(&h_ok));
        // An entry without a usable size still counts for its position; Open() then takes the full
        // size.
        if (w_ok && h_ok && size.width() > 0 && size.height() > 0) {
            place.size = size;
        }
        place.maximised = settings.value(QStringLiteral("maximised")).toBool();
        if (!place.screen.isEmpty() && x_ok && y_ok) {
            places.push_back(place);
        }
    }
    settings.endArray();
    return places;
}

// Reads the list, drops the entry for the same screen and puts the new one in front. The order is
// therefore newest first, which Open() relies on, and the oldest falls off beyond kKept.
void WindowPlaces::Store(const Place& place) const {
    if (file_.isEmpty()) {
        return;
    }
    std::vector<Place> places = Load();
    std::erase_if(places, [&place](const Place& kept) { return kept.screen == place.screen; });
    places.insert(places.begin(), place);
    if (places.size() > size_t(kKept)) {
        places.resize(size_t(kKept));
    }
    QSettings settings(file_, QSettings::IniFormat);
    // Clears the old array first; otherwise an entry written without a size would inherit the
    // width and height formerly at its index.
    settings.remove(QStringLiteral("places"));
    settings.beginWriteArray(QStringLiteral("places"), int(places.size()));
    for (size_t i = 0; i < places.size(); ++i) {
        settings.setArrayIndex(int(i));
        settings.setValue(QStringLiteral("screen"), places[i].screen);
        settings.setValue(QStringLiteral("x"), places[i].top_left.x());
        settings.setValue(QStringLiteral("y"), places[i].top_left.y());
        if (places[i].size.isValid()) {
            settings.setValue(QStringLiteral("width"), places[i].size.width());
            settings.setValue(QStringLiteral("height"), places[i].size.height());
        }
        settings.setValue(QStringLiteral("maximised"), places[i].maximised);
    }
    settings.endArray();
}

WindowPlaces::Columns WindowPlaces::LoadColumns() const {
    Columns columns;
    if (file_.isEmpty()) {
        return columns;
    }
    QSettings settings(file_, QSettings::IniFormat);
    for (const QString& part : settings.value(QStringLiteral("columns/widths"))
                                   .toString()
                                   .split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int width = part.trimmed().toInt(&ok);
        // One unreadable number drops the whole layout, path_shown included, rather than returning
        // part of the widths.
        if (!ok) {
            return {};
        }
        columns.widths.push_back(width);
    }
    columns.path_shown = settings.value(QStringLiteral("columns/path_shown")).toBool();
    return columns;
}

void WindowPlaces::StoreColumns(const Columns& columns) const {
    if (file_.isEmpty()) {
        return;
    }
    QStringList widths;
    for (int width : columns.widths) {
        widths.push_back(QString::number(width));
    }
    QSettings settings(file_, QSettings::IniFormat);
    settings.setValue(QStringLiteral("columns/widths"), widths.join(u','));
    settings.setValue(QStringLiteral("columns/path_shown"), columns.path_shown);
}

namespace {

// A Wayland client never learns where its window is, nor may it place it.
bool PlacesItsOwnWindows() {
    // A prefix test, so that "wayland-egl" counts too.
    return !QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
}

}  // namespace

// Opens at once with no stored places, so the window has a sensible place even if RememberIn() is
// never called.
WindowPlacer::WindowPlacer(QWidget* window, QSize full, QSize minimum)
    : QObject(window),
      window_(window),
      full_(full),
      wanted_(full),
      minimum_(minimum),
      places_(QString()) {
    window->installEventFilter(this);
    Open();
}

// Places the window afresh and resets wanted_, so a call after the user has moved or resized it
// would undo that.
void WindowPlacer::RememberIn(const QString& places_file) {
    places_ = WindowPlaces(places_file);
    Open();
}

void WindowPlacer::Open() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* screen = nullptr;
    QPoint top_left;
    bool maximised = false;
    wanted_ = full_;
    // The most recent place whose screen is still there.
    for (const WindowPlaces::Place& place : places_.Load()) {
        const auto found = std::find_if(screens.begin(), screens.end(), [&place](QScreen* s) {
            return ScreenKey(*s) == place.screen;
        });
        if (found != screens.end()) {
            screen = *found;
            top_left = place.top_left;
            if (place.size.isValid()) {
                // A remembered size is raised to full_ in each direction: 800x900 with a full size
                // of 1000x600 opens as 1000x900.
                wanted_ = place.size.expandedTo(full_);
            }
            maximised = place.maximised;
            break;
        }
    }
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
        if (!screen) {
            window_->resize(full_);
            return;
        }
        const QRect area = screen->availableGeometry();
        // Negative offsets, when full_ is larger than the area, are put right by FitInside()
        // below.
        top_left = QPoint(area.x() + (area.width() - full_.width()) / 2,
                          area.y() + (area.height() - full_.height()) / 2);
    }
    opening_screen_ = screen;
    window_->setScreen(screen);
    {
        const QScopedValueRollback<bool> ours(fitting_, true);
        const QRect area = screen->availableGeometry();
        // Set before the geometry, because Qt won't size a widget below its minimum. A full size
        // of 1000x700 in a 1280x660 area gives a minimum of 1000x660.
        window_->setMinimumSize(
            full_.boundedTo(area.size()).expandedTo(minimum_.boundedTo(area.size())));
        window_->setGeometry(FitInside(QRect(top_left, wanted_), area, minimum_));
    }
    // Comes after the geometry, so that leaving the maximised state returns to the place just set.
    if (maximised) {
        window_->setWindowState(window_->windowState() | Qt::WindowMaximized);
    } else if (window_->isMaximized()) {
        window_->setWindowState(window_->windowState() & ~Qt::WindowMaximized);
    }
}

void WindowPlacer::Fit(const QRect& area, bool move) {
    const QScopedValueRollback<bool> ours(fitting_, true);
    window_->setMinimumSize(
        full_.boundedTo(area.size()).expandedTo(minimum_.boundedTo(area.size())));
    if (window_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
        return;  // the window system gives it the area
    }
    // Starts from wanted_, not the present size: a wanted 1400x900 becomes 1280x700 in an area of
    // that size and grows back on a 1920x1040 one.
    const QRect fitted = FitInside(QRect(window_->pos(), wanted_), area, minimum_);
    if (move) {
        window_->setGeometry(fitted);
    } else {
        window_->resize(fitted.size());
    }
}

void WindowPlacer::FitToScreen() {
    if (const QScreen* screen = window_->screen()) {
        Fit(screen->availableGeometry(), PlacesItsOwnWindows());
    }
}

void WindowPlacer::FollowScreen(QScreen* screen) {
    if (followed_ == screen) {
        return;
    }
    // Drops both connections made below, so the screen left behind no longer triggers a fit.
    if (followed_) {
        disconnect(followed_, nullptr, this, nullptr);
    }
    followed_ = screen;
    if (screen) {
        // A panel that appears or a resolution that changes may leave the window partly off
        // the area.
        connect(screen, &QScreen::availableGeometryChanged, this, &WindowPlacer::FitToScreen);
        // Forgets a screen that is unplugged, so the next call doesn't disconnect from a deleted
        // object.
        connect(screen, &QObject::destroyed, this, [this] { followed_ = nullptr; });
    }
}

void WindowPlacer::Remember() {
    if (!PlacesItsOwnWindows()) {
        return;
    }
    // The screen under the window's middle: the one it shows on, even where the platform
    // updates the window's own idea of its screen late.
    const QScreen* screen = QGuiApplication::screenAt(window_->geometry().center());
    if (!screen) {
        screen = window_->screen();
    }
    if (screen) {
        // Its place when not maximised, where it goes back to from there.
        const bool maximised = window_->isMaximized();
        const QRect normal = window_->normalGeometry();
        const QPoint top_left = maximised && normal.isValid() ? normal.topLeft() : window_->pos();
        // Stores wanted_, so a size forced by a small screen isn't remembered as the user's
        // choice.
        places_.Store({ScreenKey(*screen), top_left, wanted_, maximised});
    }
}

bool WindowPlacer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) {
        return false;
    }
    if (event->type() == QEvent::Show && !connected_ && window_->windowHandle()) {
        connected_ = true;
        // Dragged onto a screen of another size or scale: the size follows, the place is the
        // user's (a move while the drag goes on would fight it).
        connect(window_->windowHandle(), &QWindow::screenChanged, this, [this](QScreen* screen) {
            FollowScreen(screen);
            if (const QScreen* now = window_->screen()) {
                Fit(now->availableGeometry(), false);
            }
        });
        // screenChanged reports only later changes, so the first screen is followed here.
        FollowScreen(window_->screen());
    } else if (event->type() == QEvent::Resize && !fitting_ && window_->isVisible() &&
               !(window_->windowState() &
                 (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))) {
        // The user's edges, or the window manager's resize.
        wanted_ = window_->size();
    } else if (event->type() == QEvent::Close) {
        // The filter runs before the window handles the event, while it still has its geometry and
        // state; a close the window then refuses is stored too.
        Remember();
    }
    return false;
}

void BringToFront(QWidget* window) {
    // Clears only the minimised flag, so a maximised window comes back maximised, which
    // showNormal() would not do.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}
