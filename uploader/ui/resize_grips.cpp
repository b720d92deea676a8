/*
 * Lets a frameless window be resized by its edges and corners through eight child widgets laid
 * over them. ResizeGrips creates the grips and filters the window's events, so that Place() puts
 * them back on the edges when the window is resized, shown or changes state. A press first asks
 * the window system to do the resize; if that fails, the grip computes each new geometry from the
 * pointer position and window geometry kept at the press, until the button is released.
 */
#include "resize_grips.h"

#include <QEvent>
#include <QMouseEvent>
#include <QRegion>
#include <QWindow>

#include <algorithm>

// A corner reaches further along the edges than an edge is deep. In a window of 100 by 80, (10, 2)
// lies in the top 4 pixels and the left 12, so it gives left and top; (10, 10) lies in no strip of
// 4 and gives none.
Qt::Edges ResizeEdgesAt(const QPoint& pos, const QSize& size) {
    if (!QRect(QPoint(0, 0), size).contains(pos)) {
        return {};
    }
    const bool left = pos.x() < kResizeEdge;
    const bool right = pos.x() >= size.width() - kResizeEdge;
    const bool top = pos.y() < kResizeEdge;
    const bool bottom = pos.y() >= size.height() - kResizeEdge;
    // Near a corner along either edge: both of its edges.
    const bool near_left = pos.x() < kResizeCorner;
    const bool near_right = pos.x() >= size.width() - kResizeCorner;
    const bool near_top = pos.y() < kResizeCorner;
    const bool near_bottom = pos.y() >= size.height() - kResizeCorner;
    Qt::Edges edges;
    // The else keeps opposite edges from being set together: in a window too narrow to part them
    // left wins over right, and below top wins over bottom.
    if (left || ((top || bottom) && near_left)) {
        edges |= Qt::LeftEdge;
    } else if (right || ((top || bottom) && near_right)) {
        edges |= Qt::RightEdge;
    }
    if (top || ((left || right) && near_top)) {
        edges |= Qt::TopEdge;
    } else if (bottom || ((left || right) && near_bottom)) {
        edges |= Qt::BottomEdge;
    }
    return edges;
}

Qt::CursorShape ResizeCursor(Qt::Edges edges) {
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (horizontal && vertical) {
        const bool falling =
            edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge);
        return falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    }
    if (horizontal) {
        return Qt::SizeHorCursor;
    }
    return vertical ? Qt::SizeVerCursor : Qt::ArrowCursor;
}

QRect ResizeGripRect(Qt::Edges edges, const QSize& size) {
    const int w = size.width();
    const int h = size.height();
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (horizontal && vertical) {
        // The corner's square; its mask leaves it only the two strips along the edges.
        const int x = (edges & Qt::LeftEdge) ? 0 : w - kResizeCorner;
        const int y = (edges & Qt::TopEdge) ? 0 : h - kResizeCorner;
        return QRect(x, y, kResizeCorner, kResizeCorner);
    }
    if (horizontal) {
        const int x = (edges & Qt::LeftEdge) ? 0 : w - kResizeEdge;
        // The strip runs between the two corner squares: height 80 leaves 80 - 2 * 12 = 56 pixels
        // from y = 12. Under 24 it is empty instead of negative.
        return QRect(x, kResizeCorner, kResizeEdge, std::max(0, h - 2 * kResizeCorner));
    }
    const int y = (edges & Qt::TopEdge) ? 0 : h - kResizeEdge;
    return QRect(kResizeCorner, y, std::max(0, w - 2 * kResizeCorner), kResizeEdge);
}

ResizeGrip::ResizeGrip(QWidget* window, Qt::Edges edges)
    : QWidget(window), window_(window), edges_(edges) {
    setCursor(ResizeCursor(edges));
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (horizontal && vertical) {
        // An L along the two edges: inside it, presses reach what lies below (the band, the
        // close button).
        const int x = (edges & Qt::LeftEdge) ? 0 : kResizeCorner - kResizeEdge;
        const int y = (edges & Qt::TopEdge) ? 0 : kResizeCorner - kResizeEdge;
        // A mask counts from the grip's own origin, not the window's: for bottom-right x and y are
        // 12 - 4 = 8, which leaves the last 4 columns and the last 4 rows of the square.
        setMask(QRegion(x, 0, kResizeEdge, kResizeCorner) +
                QRegion(0, y, kResizeCorner, kResizeEdge));
    }
    // Paints nothing: the window shows through as it always did.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

void ResizeGrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (QWindow* handle = window_->windowHandle()) {
        const bool started = handle->startSystemResize(edges_);
        emit systemResizeAsked(started);
        if (started) {
            event->accept();
            return;
        }
    }
    // Reached when the window has no native handle or the system declined. The position is kept in
    // global coordinates because the grip itself moves with the edge during the drag.
    dragging_ = true;
    pressed_at_ = event->globalPosition().toPoint();
    pressed_geometry_ = window_->geometry();
    event->accept();
}

void ResizeGrip::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    const QPoint moved = event->globalPosition().toPoint() - pressed_at_;
    const QSize least = window_->minimumSize();
    const QSize most = window_->maximumSize();
    QRect shown = pressed_geometry_;
    const auto bounded = [](int wanted, int low, int high) {
        // std::clamp needs low <= high, so a maximum below the minimum is raised to it and the
        // minimum wins.
        return std::clamp(wanted, low, std::max(low, high));
    };
    if (edges_ & Qt::LeftEdge) {
        const int width =
            bounded(pressed_geometry_.width() - moved.x(), least.width(), most.width());
        // The right edge has to stay put, so the left one follows from the bounded width;
        // QRect::right() is left + width - 1, hence the + 1. From left 100 and width 400, a move
        // of 30 to the right gives width 370 and left 500 - 370 = 130.
        shown.setLeft(pressed_geometry_.right() + 1 - width);
    } else if (edges_ & Qt::RightEdge) {
        shown.setWidth(bounded(pressed_geometry_.width() + moved.x(), least.width(), most.width()));
    }
    if (edges_ & Qt::TopEdge) {
        const int height =
            bounded(pressed_geometry_.height() - moved.y(), least.height(), most.height());
        shown.setTop(pressed_geometry_.bottom() + 1 - height);
    } else if (edges_ & Qt::BottomEdge) {
        shown.setHeight(
            bounded(pressed_geometry_.height() + moved.y(), least.height(), most.height()));
    }
    window_->setGeometry(shown);
    event->accept();
}

void ResizeGrip::mouseReleaseEvent(QMouseEvent* event) {
    dragging_ = false;
    event->accept();
}

ResizeGrips::ResizeGrips(QWidget* window) : QObject(window), window_(window) {
    for (Qt::Edges edges :
         {Qt::Edges(Qt::LeftEdge), Qt::Edges(Qt::RightEdge), Qt::Edges(Qt::TopEdge),
          Qt::Edges(Qt::BottomEdge), Qt::LeftEdge | Qt::TopEdge, Qt::RightEdge | Qt::TopEdge,
          Qt::LeftEdge | Qt::BottomEdge, Qt::RightEdge | Qt::BottomEdge}) {
        // The window is the parent and deletes the grips; grips_ only points to them.
        grips_.push_back(new ResizeGrip(window, edges));
    }
    window->installEventFilter(this);
    Place();
}

void ResizeGrips::Place() {
    const bool resizable = !(window_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen));
    for (ResizeGrip* grip : grips_) {
        grip->setGeometry(ResizeGripRect(grip->edges(), window_->size()));
        grip->setVisible(resizable);
        // Over whatever the window placed at its edges since.
        grip->raise();
    }
}

bool ResizeGrips::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ &&
        (event->type() == QEvent::Resize || event->type() == QEvent::WindowStateChange ||
         event->type() == QEvent::Show)) {
        Place();
    }
    return false;
}
