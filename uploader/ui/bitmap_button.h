// A push button drawn from a pair of bitmaps: the first when idle, the second while the mouse is
// over it, it is pressed or it has the keyboard focus; with the focus it also has a frame in
// kFocusMark. Magenta pixels of the artwork are transparent.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>

// Loads artwork number `id` from the resources, magenta made transparent. A null pixmap when
// the resource is missing.
QPixmap LoadArtwork(int id);

// Pictures with words in them (buttons, the title and list bands) come in English too; with
// `english`, LoadArtwork gives those, and the others as they are. Set with the interface's
// language (InstallTranslations), before the windows are made.
void UseEnglishArtwork(bool english);

class BitmapButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit BitmapButton(QWidget* parent = nullptr);

    // Sets the idle and the hot bitmap by their artwork numbers.
    void SetBitmaps(int idle_id, int hot_id);
    int idle_bitmap() const { return idle_id_; }
    int hot_bitmap() const { return hot_id_; }

    QSize sizeHint() const override;

    // The focus frame: amber, which stands out on the dark window and on every button bitmap.
    static const QColor kFocusMark;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // A button that takes the focus (see setFocusPolicy) is pressed with Enter as with Space.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QPixmap idle_;
    QPixmap hot_;
    int idle_id_ = 0;
    int hot_id_ = 0;
};
