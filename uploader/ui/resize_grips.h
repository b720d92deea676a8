// The edges and corners of a window without a system frame, by which it is resized: pressing
// near one hands the resize to the window system (QWindow::startSystemResize, the only resize a
// Wayland compositor allows, and on X11 the window manager's own, which snaps and keeps to the
// screen), as the title band hands it the move. Each edge and corner is a child widget that
// paints nothing, above the window's others, with the pointer shape of its direction.
#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <vector>

// How far in from an edge a press resizes, and how far along the edges a corner reaches.
inline constexpr int kResizeEdge = 4;
inline constexpr int kResizeCorner = 12;

// The edges a press at `pos` of a window of `size` resizes by; none inside the window.
Qt::Edges ResizeEdgesAt(const QPoint& pos, const QSize& size);
// The pointer's shape over those edges.
Qt::CursorShape ResizeCursor(Qt::Edges edges);
// Where the grip of those edges lies on a window of `size`.
QRect ResizeGripRect(Qt::Edges edges, const QSize& size);

class ResizeGrip : public QWidget {
    Q_OBJECT
  public:
    ResizeGrip(QWidget* window, Qt::Edges edges);
    Qt::Edges edges() const { return edges_; }

  signals:
    // A press handed the resize to the window system; `started` is what it answered. When it
    // declined (no window manager), the grip resizes the window itself as the pointer moves.
    void systemResizeAsked(bool started);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QWidget* window_;
    Qt::Edges edges_;
    bool dragging_ = false;
    QPoint pressed_at_;
    QRect pressed_geometry_;
};

// The eight grips of a window, kept on its edges as it changes size and hidden while it is
// maximised or full screen. Owned by the window.
class ResizeGrips : public QObject {
    Q_OBJECT
  public:
    explicit ResizeGrips(QWidget* window);
    const std::vector<ResizeGrip*>& grips() const { return grips_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Place();

    QWidget* window_;
    std::vector<ResizeGrip*> grips_;
};
