// Draws the uploader's artwork as PNG files (and their resource list) into the folder given as
// the only argument. The pictures are committed; run this only to change them. Pictures with
// words are drawn twice: in Chinese, and in English under en/ for the English interface (the
// same words as the English translation, uploader/translations/uploader_en.ts).
// Magenta, RGB(255,0,255), marks the transparent pixels of the bitmaps; their outlines are drawn
// without antialiasing so that no pink fringe survives the conversion.
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

const QColor kMagenta(255, 0, 255);
const QColor kBodyIdle(58, 64, 70);
const QColor kEdgeIdle(86, 94, 102);
const QColor kBodyHot(26, 99, 154);
const QColor kEdgeHot(70, 150, 210);
const QColor kGreen(97, 187, 1);
const QColor kRed(214, 64, 52);
const QString kFace = QStringLiteral("WenQuanYi Micro Hei");

// Sizes are in pixels, not points, so the screen's resolution does not change how text fits the
// fixed-size pictures.
QFont Face(int pixels, bool bold = false) {
    QFont font(kFace);
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

// A cloud with an arrow pointing up, inside the square `box`.
void DrawCloudArrow(QPainter& p, const QRectF& box, const QColor& cloud, const QColor& arrow) {
    // Every coordinate is a fraction of the width, so the drawing scales with the box; the box's
    // height is not read. With s = 28 the arrow's tip lies 0.30 * 28 = 8.4 below the top.
    const qreal s = box.width();
    const qreal x = box.x();
    const qreal y = box.y();
    QPainterPath shape;
    shape.addEllipse(QRectF(x + 0.05 * s, y + 0.42 * s, 0.36 * s, 0.36 * s));
    shape.addEllipse(QRectF(x + 0.22 * s, y + 0.18 * s, 0.50 * s, 0.50 * s));
    shape.addEllipse(QRectF(x + 0.55 * s, y + 0.38 * s, 0.40 * s, 0.40 * s));
    shape.addRoundedRect(QRectF(x + 0.20 * s, y + 0.55 * s, 0.60 * s, 0.23 * s), 0.05 * s,
                         0.05 * s);
    // simplified() merges the overlapping ellipses and the base into one outline. Under the path's
    // default odd-even fill, areas covered twice would otherwise stay unpainted.
    p.fillPath(shape.simplified(), cloud);
    QPainterPath up;
    // Starts at the tip and goes round clockwise, symmetric about 0.50: the head spans 0.32 to
    // 0.68, the shaft 0.43 to 0.57.
    up.moveTo(x + 0.50 * s, y + 0.30 * s);
    up.lineTo(x + 0.68 * s, y + 0.52 * s);
    up.lineTo(x + 0.57 * s, y + 0.52 * s);
    up.lineTo(x + 0.57 * s, y + 0.72 * s);
    up.lineTo(x + 0.43 * s, y + 0.72 * s);
    up.lineTo(x + 0.43 * s, y + 0.52 * s);
    up.lineTo(x + 0.32 * s, y + 0.52 * s);
    up.closeSubpath();
    p.fillPath(up, arrow);
}

// Device pixels a point of the pictures being drawn: 1, then 2 for the @2x twins.
int scale = 1;

// A picture of width x height points; drawn on in points whatever the scale.
QImage Canvas(int width, int height, const QColor& fill,
              QImage::Format format = QImage::Format_RGB32) {
    QImage image(width * scale, height * scale, format);
    image.setDevicePixelRatio(scale);
    image.fill(fill);
    return image;
}

// Rounded button body on magenta; `glyph` draws the picture in the 16x16 box at (8, mid).
QImage Button(int width, int height, bool hot, const QString& text,
              const std::function<void(QPainter&, const QRectF&)>& glyph) {
    QImage image = Canvas(width, height, kMagenta);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(hot ? kEdgeHot : kEdgeIdle);
    QLinearGradient body(0, 0, 0, height);
    const QColor base = hot ? kBodyHot : kBodyIdle;
    body.setColorAt(0, base.lighter(118));
    body.setColorAt(1, base);
    p.setBrush(body);
    p.drawRoundedRect(QRect(0, 0, width - 1, height - 1), 3, 3);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    int text_left = 0;
    if (glyph) {
        const int box = 16;
        glyph(p, QRectF(7, (height - box) / 2.0, box, box));
        text_left = 7 + box + 2;
    }
    if (text.isEmpty()) {
        return image;  // the button draws its words itself
    }
    p.setPen(Qt::white);
    // English words are longer: a smaller size where 12 pixels would not fit.
    const QRect place(text_left, 0, width - text_left - (glyph ? 3 : 0), height);
    QFont face = Face(12);
    for (int pixels = 11; pixels >= 9 && QFontMetrics(face).horizontalAdvance(text) > place.width();
         --pixels) {
        face = Face(pixels);
    }
    p.setFont(face);
    p.drawText(place, Qt::AlignCenter, text);
    return image;
}

void GlyphFolder(QPainter& p, const QRectF& r) {
    QPainterPath tab;
    tab.addRoundedRect(QRectF(r.x(), r.y() + 2, 7, 4), 1, 1);
    p.fillPath(tab, QColor(240, 196, 80));
    // Painted over the tab, which spans rows 2 to 6 of the box, so only its top two rows stay
    // visible.
    p.fillRect(QRectF(r.x(), r.y() + 4, 16, 11), QColor(250, 210, 100));
    p.setPen(QPen(Qt::white, 2));
    // The plus sign is centred at (8, 9.5), the middle of the folder's front, which spans 4 to 15
    // vertically.
    p.drawLine(QPointF(r.x() + 8, r.y() + 6.5), QPointF(r.x() + 8, r.y() + 12.5));
    p.drawLine(QPointF(r.x() + 5, r.y() + 9.5), QPointF(r.x() + 11, r.y() + 9.5));
}

void GlyphFile(QPainter& p, const QRectF& r) {
    QPainterPath page;
    page.moveTo(r.x() + 2, r.y());
    page.lineTo(r.x() + 10, r.y());
    // This slanted edge, from (10, 0) to (14, 4), gives the page its cut corner.
    page.lineTo(r.x() + 14, r.y() + 4);
    page.lineTo(r.x() + 14, r.y() + 16);
    page.lineTo(r.x() + 2, r.y() + 16);
    page.closeSubpath();
    p.fillPath(page, QColor(235, 240, 245));
    p.setPen(QPen(QColor(26, 99, 154), 2));
    p.drawLine(QPointF(r.x() + 8, r.y() + 6), QPointF(r.x() + 8, r.y() + 13));
    p.drawLine(QPointF(r.x() + 4.5, r.y() + 9.5), QPointF(r.x() + 11.5, r.y() + 9.5));
}

void GlyphStart(QPainter& p, const QRectF& r) {
    QPainterPath play;
    play.moveTo(r.x() + 3, r.y() + 1);
    play.lineTo(r.x() + 15, r.y() + 8);
    play.lineTo(r.x() + 3, r.y() + 15);
    play.closeSubpath();
    p.fillPath(play, kGreen);
}

void GlyphStop(QPainter& p, const QRectF& r) {
    QPainterPath square;
    square.addRoundedRect(QRectF(r.x() + 2, r.y() + 2, 12, 12), 2, 2);
    p.fillPath(square, kRed);
}

void GlyphUser(QPainter& p, const QRectF& r) {
    // Button's edge pen is still set when a glyph starts; without this the head and shoulders
    // would get an outline in that colour.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(235, 240, 245));
    p.drawEllipse(QRectF(r.x() + 4.5, r.y(), 7, 7));
    QPainterPath body;
    body.moveTo(r.x() + 1, r.y() + 16);
    // With both control points at height 8 the curve peaks at 0.25 * 16 + 0.75 * 8 = 10, three
    // pixels below the head, which ends at 7.
    body.cubicTo(r.x() + 1, r.y() + 8, r.x() + 15, r.y() + 8, r.x() + 15, r.y() + 16);
    body.closeSubpath();
    p.drawPath(body);
}

// The 12x12 caption buttons: a light mark on transparent, white on a coloured disc when hot.
QImage CaptionButton(bool hot, bool close) {
    QImage image = Canvas(12, 12, kMagenta);
    QPainter p(&image);
    if (hot) {
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::NoPen);
        p.setBrush(close ? QColor(232, 17, 35) : QColor(86, 94, 102));
        // Without a pen the rectangle fills exactly 12x12 pixels, so a hot picture keeps no
        // magenta and is a full square.
        p.drawRect(QRect(0, 0, 12, 12));
    }
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor mark = hot ? Qt::white : QColor(200, 205, 210);
    if (close) {
        // Flat caps end each stroke at its end points; the pen's default square caps would
        // lengthen it by half the pen's width.
        p.setPen(QPen(mark, 2, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(QPoint(2, 2), QPoint(9, 9));
        p.drawLine(QPoint(9, 2), QPoint(2, 9));
    } else {
        p.fillRect(QRect(2, 7, 8, 2), mark);
    }
    return image;
}

QImage Logo(const QString& subtitle) {
    QImage image = Canvas(236, 46, QColor(44, 49, 52));
    QPainter p(&image);
    p.fillRect(QRect(0, 23, 236, 23), QColor(41, 44, 45));
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    QPainterPath badge;
    badge.addRoundedRect(QRectF(8, 7, 32, 32), 7, 7);
    QLinearGradient blue(0, 7, 0, 39);
    blue.setColorAt(0, QColor(52, 150, 220));
    blue.setColorAt(1, QColor(26, 99, 154));
    p.fillPath(badge, blue);
    DrawCloudArrow(p, QRectF(10, 9, 28, 28), Qt::white, QColor(26, 99, 154));
    p.setPen(Qt::white);
    p.setFont(Face(19, true));
    // The product's name, as its desktop entry and message boxes carry it.
    p.drawText(QRect(50, 3, 180, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Quilloncloud"));
    p.setPen(QColor(150, 162, 172));
    p.setFont(Face(11));
    p.drawText(QRect(51, 26, 180, 16), Qt::AlignLeft | Qt::AlignVCenter, subtitle);
    return image;
}

QImage Strip(const QString& title, const QString& hint) {
    QImage image = Canvas(720, 39, QColor(27, 30, 32));
    QPainter p(&image);
    QLinearGradient shade(0, 0, 0, 39);
    shade.setColorAt(0, QColor(36, 40, 43));
    shade.setColorAt(1, QColor(30, 33, 36));
    p.fillRect(QRect(0, 0, 720, 38), shade);
    // The shading stops at row 37, and this separator line takes row 38, the last of the 39.
    p.fillRect(QRect(0, 38, 720, 1), QColor(61, 66, 72));
    p.fillRect(QRect(10, 11, 4, 17), QColor(26, 99, 154));
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setPen(Qt::white);
    p.setFont(Face(14, true));
    p.drawText(QRect(22, 0, 200, 39), Qt::AlignLeft | Qt::AlignVCenter, title);
    p.setPen(QColor(140, 150, 160));
    p.setFont(Face(12));
    // Ends at 200 + 508 = 708, 12 pixels short of the right edge. The rectangle shares columns 200
    // to 221 with the title's, so the two texts stay apart by their opposite alignment and short
    // length.
    p.drawText(QRect(200, 0, 508, 39), Qt::AlignRight | Qt::AlignVCenter, hint);
    return image;
}

// packaging/quilloncloud-uploader.svg is the same picture, scalable: change both together.
QImage ProgramIcon() {
    QImage image = Canvas(64, 64, Qt::transparent, QImage::Format_ARGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath badge;
    badge.addRoundedRect(QRectF(2, 2, 60, 60), 13, 13);
    QLinearGradient blue(0, 2, 0, 62);
    blue.setColorAt(0, QColor(52, 150, 220));
    blue.setColorAt(1, QColor(26, 99, 154));
    p.fillPath(badge, blue);
    DrawCloudArrow(p, QRectF(6, 6, 52, 52), Qt::white, QColor(26, 99, 154));
    return image;
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    struct Picture {
        int id;
        QImage image;
        // Beside the Chinese picture of the same number, for the English interface.
        bool english = false;
    };
    // Every picture at 1x, and at 2x as NAME@2x.png for screens of two device pixels a point.
    std::vector<std::pair<int, std::vector<Picture>>> scales;
    for (const int each : {1, 2}) {
        scale = each;
        std::vector<Picture> pictures = {
            {128, ProgramIcon()},
            {131, Logo(QStringLiteral("视频点播 · 批量上传"))},
            {140, Strip(QStringLiteral("上传列表"),
                        QStringLiteral("把文件或目录拖到下面的列表即可添加"))},
            {141, CaptionButton(false, true)},
            {142, CaptionButton(true, true)},
            {143, CaptionButton(false, false)},
            {144, CaptionButton(true, false)},
            {131, Logo(QStringLiteral("Video on demand · batch upload")), true},
            {140,
             Strip(QStringLiteral("Upload List"),
                   QStringLiteral("Drop files or folders on the list below to add them")),
             true},
        };
        struct Words {
            int idle_id;
            int width;
            int height;
            QString chinese;
            QString english;
            std::function<void(QPainter&, const QRectF&)> glyph;
        };
        // The window's toolbar buttons draw their words over the picture, in one type size in
        // every language (BitmapButton): only their glyph is drawn here.
        const std::vector<Words> buttons = {
            {132, 80, 30, QString(), QString(), GlyphFolder},
            {154, 80, 30, QString(), QString(), GlyphFile},
            {138, 80, 30, QString(), QString(), GlyphStart},
            {151, 80, 30, QString(), QString(), GlyphStop},
            {136, 100, 30, QString(), QString(), GlyphUser},
            {147, 80, 20, QStringLiteral("确定"), QStringLiteral("OK"), nullptr},
            {145, 80, 20, QStringLiteral("取消"), QStringLiteral("Cancel"), nullptr},
        };
        // Each button is a pair: idle, and hot (the next number).
        for (const Words& w : buttons) {
            for (const bool english : {false, true}) {
                if (english && w.english.isEmpty()) {
                    continue;
                }
                const QString& text = english ? w.english : w.chinese;
                pictures.push_back(
                    {w.idle_id, Button(w.width, w.height, false, text, w.glyph), english});
                pictures.push_back(
                    {w.idle_id + 1, Button(w.width, w.height, true, text, w.glyph), english});
            }
        }
        scales.emplace_back(each, std::move(pictures));
    }
    if (!out.mkpath(QStringLiteral("en"))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out.filePath(QStringLiteral("en"))));
        return 1;
    }
    QFile list(out.filePath(QStringLiteral("artwork.qrc")));
    if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(list.fileName()));
        return 1;
    }
    QTextStream qrc(&list);
    qrc << "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/artwork\">\n";
    for (const auto& [each, pictures] : scales) {
        for (const Picture& picture : pictures) {
            const QString name = QStringLiteral("%1%2%3.png")
                                     .arg(picture.english ? QStringLiteral("en/") : QString())
                                     .arg(picture.id)
                                     .arg(each == 1 ? QString() : QStringLiteral("@2x"));
            if (!picture.image.save(out.filePath(name), "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
                return 1;
            }
            qrc << "    <file>" << name << "</file>\n";
        }
    }
    qrc << "  </qresource>\n</RCC>\n";
    return 0;
}
