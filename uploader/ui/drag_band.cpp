#include "drag_band.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWidget>
#include <QWindow>

DragBand::DragBand(QWidget* window, int height, bool maximises)
    : QObject(window), window_(window), height_(height), maximises_(maximises) {
    window->installEventFilter(this);
}

void DragBand::ToggleMaximised() {
    if (window_->isMaximized()) {
        window_->showNormal();
    } else {
        window_->showMaximized();
    }
}

bool DragBand::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) {
        return false;
    }
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton || mouse->position().y() >= height_) {
                return false;
            }
            // A double click maximises, told by the second press itself: once the first one
            // has handed the move to the window manager, which holds the pointer until the
            // release, the window is never told of a double click.
            const QPoint at = mouse->globalPosition().toPoint();
            if (maximises_ && last_press_.isValid() &&
                last_press_.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
                (at - last_press_at_).manhattanLength() <=
                    QGuiApplication::styleHints()->startDragDistance()) {
                last_press_.invalidate();
                dragging_ = false;
                ToggleMaximised();
                toggled_by_press_ = true;
                mouse->accept();
                return true;
            }
            toggled_by_press_ = false;
            last_press_.start();
            last_press_at_ = at;
            // The window system's own move: the only one a Wayland compositor allows, and on X11
            // it lets the window manager snap the window and keep it on the screens.
            if (QWindow* handle = window_->windowHandle()) {
                const bool started = handle->startSystemMove();
                emit systemMoveAsked(started);
                if (started) {
                    dragging_ = false;
                    mouse->accept();
                    return true;
                }
            }
            // Declined (no window manager, or a platform without one): moved by hand.
            dragging_ = true;
            offset_ = mouse->globalPosition().toPoint() - window_->frameGeometry().topLeft();
            mouse->accept();
            return true;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (!dragging_ || !(mouse->buttons() & Qt::LeftButton)) {
                return false;
            }
            window_->move(mouse->globalPosition().toPoint() - offset_);
            mouse->accept();
            return true;
        }
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (!maximises_ || mouse->button() != Qt::LeftButton ||
                mouse->position().y() >= height_) {
                return false;
            }
            // Unless the second press has maximised the window already.
            if (!toggled_by_press_) {
                ToggleMaximised();
            }
            toggled_by_press_ = false;
            last_press_.invalidate();
            mouse->accept();
            return true;
        }
        case QEvent::MouseButtonRelease:
            // The window still sees the release.
            dragging_ = false;
            return false;
        default:
            return false;
    }
}
