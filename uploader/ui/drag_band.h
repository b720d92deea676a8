// Moves a window that has no system caption when it is dragged by its top band. An event filter
// on the window, so that each frameless dialog only says how tall its band is.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>

class QWidget;

class DragBand : public QObject {
    Q_OBJECT
  public:
    // Installs itself on window, which owns it. Presses below height pixels, and presses of
    // other buttons, reach the window as before. A window that `maximises` is maximised by a
    // double click on the band, and a second one gives it its size again, as a title bar does.
    DragBand(QWidget* window, int height, bool maximises = false);

    int height() const { return height_; }

  signals:
    // A press on the band handed the move to the window system; `started` is what it answered.
    // When it declined, the band moves the window itself.
    void systemMoveAsked(bool started);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void ToggleMaximised();

    QWidget* window_;
    int height_;
    bool maximises_;
    bool dragging_ = false;
    // The band's last press, for a double click.
    QElapsedTimer last_press_;
    QPoint last_press_at_;
    // The second press of a double click maximised: the double click that follows it is done.
    bool toggled_by_press_ = false;
    QPoint offset_;
};
