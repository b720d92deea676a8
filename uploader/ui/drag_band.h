// Moves a window that has no system caption when it is dragged by its top band. An event filter
// on the window, so that each frameless dialog only says how tall its band is.
#pragma once

#include <QObject>
#include <QPoint>

class QWidget;

class DragBand : public QObject {
    Q_OBJECT
  public:
    // Installs itself on window, which owns it. Presses below height pixels, and presses of
    // other buttons, reach the window as before.
    DragBand(QWidget* window, int height);

    int height() const { return height_; }

  signals:
    // A press on the band handed the move to the window system; `started` is what it answered.
    // When it declined, the band moves the window itself.
    void systemMoveAsked(bool started);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* window_;
    int height_;
    bool dragging_ = false;
    QPoint offset_;
};
