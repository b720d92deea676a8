#include "bitmap_button.h"

#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>

// The resources live in a static library, whose registration the linker would otherwise drop.
static void RegisterArtwork() {
    Q_INIT_RESOURCE(artwork);
}

namespace {

bool english_artwork = false;

}  // namespace

void UseEnglishArtwork(bool english) {
    english_artwork = english;
}

QPixmap LoadArtwork(int id, qreal scale) {
    static const bool registered = (RegisterArtwork(), true);
    (void)registered;
    // Each bitmap is converted once; buttons swap their pair often (start and stop).
    static QHash<QString, QPixmap> cache;
    if (scale <= 0) {
        scale = qApp ? qApp->devicePixelRatio() : 1.0;
    }
    // Above one and a half, the larger picture scaled down is sharper than the smaller one
    // scaled up.
    const bool twice = scale > 1.5;
    const QString size = twice ? QStringLiteral("@2x") : QString();
    QString path = QStringLiteral(":/artwork/%1%2.png").arg(id).arg(size);
    if (english_artwork) {
        // Only the pictures with words have an English one.
        if (QString english = QStringLiteral(":/artwork/en/%1%2.png").arg(id).arg(size);
            QFile::exists(english)) {
            path = std::move(english);
        }
    }
    if (auto found = cache.constFind(path); found != cache.constEnd()) {
        return *found;
    }
    QImage image(path);
    if (image.isNull()) {
        return {};
    }
    image = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb magenta = qRgb(255, 0, 255);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if ((line[x] & 0x00ffffff) == (magenta & 0x00ffffff)) {
                line[x] = 0;
            }
        }
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(twice ? 2.0 : 1.0);
    cache.insert(path, pixmap);
    return pixmap;
}

const QColor BitmapButton::kFocusMark(255, 200, 80);

BitmapButton::BitmapButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void BitmapButton::SetBitmaps(int idle_id, int hot_id) {
    idle_id_ = idle_id;
    hot_id_ = hot_id;
    idle_ = LoadArtwork(idle_id);
    hot_ = LoadArtwork(hot_id);
    update();
}

QSize BitmapButton::sizeHint() const {
    return idle_.isNull() ? QSize(16, 16) : idle_.size() / idle_.devicePixelRatio();
}

QRect BitmapButton::WordsPlace() const {
    // The glyph's 16-pixel box starts 7 pixels in; the words take the rest, less a margin.
    const QSize size = this->size().isEmpty() ? sizeHint() : this->size();
    return QRect(25, 0, std::max(0, size.width() - 25 - 3), size.height());
}

void BitmapButton::GiveOneTypeSize(
    const std::vector<std::pair<BitmapButton*, QStringList>>& buttons) {
    if (buttons.empty()) {
        return;
    }
    QFont face = buttons.front().first->font();
    // The face the pictures were drawn with, when installed.
    face.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), face.family()});
    const auto fits = [&buttons](const QFont& font) {
        const QFontMetrics metrics(font);
        for (const auto& [button, texts] : buttons) {
            for (const QString& text : texts) {
                if (metrics.horizontalAdvance(text) > button->WordsPlace().width()) {
                    return false;
                }
            }
        }
        return true;
    };
    face.setPixelSize(12);
    for (int pixels = 11; pixels >= 9 && !fits(face); --pixels) {
        face.setPixelSize(pixels);
    }
    for (const auto& entry : buttons) {
        entry.first->setFont(face);
    }
}

void BitmapButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool hot = isDown() || underMouse() || hasFocus();
    const QPixmap& shown = (hot && !hot_.isNull()) ? hot_ : idle_;
    if (!shown.isNull()) {
        painter.drawPixmap(rect(), shown);
    }
    if (!text().isEmpty()) {
        painter.setPen(Qt::white);
        painter.setFont(font());
        painter.drawText(WordsPlace(), Qt::AlignCenter, text());
    }
    if (hasFocus()) {
        // The hot bitmap alone is what the mouse shows too; a frame says where the keys go.
        const int width = height() >= 20 ? 2 : 1;
        QPen pen(kFocusMark, width);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(
            QRectF(rect()).adjusted(width / 2.0, width / 2.0, -width / 2.0, -width / 2.0));
    }
}

void BitmapButton::enterEvent(QEnterEvent* event) {
    update();
    QAbstractButton::enterEvent(event);
}

void BitmapButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void BitmapButton::leaveEvent(QEvent* event) {
    update();
    QAbstractButton::leaveEvent(event);
}
