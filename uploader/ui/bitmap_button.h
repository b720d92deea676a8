// A push button drawn from a pair of bitmaps: the first when idle, the second while the mouse is
// over it, it is pressed or it has the keyboard focus; with the focus it also has a frame in
// kFocusMark. Magenta pixels of the artwork are transparent. Its words (text()) are drawn over
// the picture, so that they are in the interface's language and sharp at any scale.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <QStringList>

#include <utility>
#include <vector>

// Loads artwork number `id` from the resources, magenta made transparent. A null pixmap when
// the resource is missing. On a screen of more than one device pixel a point (`scale`, by
// default the application's), the picture drawn at twice the size (id@2x.png), marked as such,
// so that it is as large as the other and sharp.
QPixmap LoadArtwork(int id, qreal scale = -1);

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

    // Where the words (text()) go: right of the picture's glyph, in white over the button.
    QRect WordsPlace() const;

    // One type size for the words of these buttons, each with every text it shows (a button
    // whose words change, both): the largest, at most 12 pixels and at least 9, at which every
    // text fits its button.
    static void GiveOneTypeSize(const std::vector<std::pair<BitmapButton*, QStringList>>& buttons);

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
