#include "drag_band.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

DragBand::DragBand(QWidget* window, int height, bool maximises)
    : QObject(window), window_(window), height_(height), maximises_(maximises) {
    window->installEventFilter(this);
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
            dragging_ = false;
            if (window_->isMaximized()) {
                window_->showNormal();
            } else {
                window_->showMaximized();
            }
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
