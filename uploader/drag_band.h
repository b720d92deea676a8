// Moves a window that has no system caption when it is dragged by its top band.
#pragma once

#include <QMouseEvent>
#include <QPoint>
#include <QWidget>

class DragBand {
  public:
    explicit DragBand(int height) : height_(height) {}

    int height() const { return height_; }

    // Each returns true when it handled the event; otherwise the caller passes it on.
    bool press(QWidget* window, QMouseEvent* event) {
        if (event->button() != Qt::LeftButton || event->position().y() >= height_)
            return false;
        dragging_ = true;
        offset_ = event->globalPosition().toPoint() - window->frameGeometry().topLeft();
        event->accept();
        return true;
    }
    bool move(QWidget* window, QMouseEvent* event) {
        if (!dragging_ || !(event->buttons() & Qt::LeftButton))
            return false;
        window->move(event->globalPosition().toPoint() - offset_);
        event->accept();
        return true;
    }
    void release() { dragging_ = false; }

  private:
    int height_;
    bool dragging_ = false;
    QPoint offset_;
};
