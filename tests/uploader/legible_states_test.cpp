// Every state text and the percentage read at a contrast of at least 4.5:1 (WCAG AA) on every
// row background, selected rows included, with the colours the list paints with.
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <cmath>

namespace {

using namespace uploader_test;

// WCAG 2 relative luminance and contrast, written out here rather than taken from the delegate.
double RelativeLuminance(const QColor& color) {
    auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.red()) + 0.7152 * linear(color.green()) +
           0.0722 * linear(color.blue());
}

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = RelativeLuminance(a);
    const double lb = RelativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(LegibleStates, EveryStateTextReadsOnEveryRow) {
    const struct {
        const char* name;
        QColor color;
    } backgrounds[] = {
        {"even row", UploadCellDelegate::RowColor(0, false)},
        {"odd row", UploadCellDelegate::RowColor(1, false)},
        {"selected even row", UploadCellDelegate::RowColor(0, true)},
        {"selected odd row", UploadCellDelegate::RowColor(1, true)},
    };
    // The states' own hues: the Parts' black, green and red, and the bar's green for the
    // percentage beside the bar.
    const struct {
        const char* name;
        int state;
        QColor hue;
    } states[] = {
        {"已停止", JOB_STOPPED, QColor(0, 0, 0)},
        {"上传完成", JOB_SUCCEEDED, QColor(0, 192, 0)},
        {"上传失败 and 文件不可读", JOB_FAILED, QColor(192, 0, 0)},
        {"percentage beside the bar", JOB_UPLOADING, QColor(97, 187, 1)},
    };
    for (const auto& background : backgrounds) {
        for (const auto& state : states) {
            SCOPED_TRACE(std::string(state.name) + " on " + background.name);
            const QColor text = UploadCellDelegate::StateTextColor(state.state, background.color);
            const double ratio = ContrastRatio(text, background.color);
            std::printf("%-28s on %-18s %3d,%3d,%3d  %5.2f:1\n", state.name, background.name,
                        text.red(), text.green(), text.blue(), ratio);
            EXPECT_GE(ratio, 4.5);
            EXPECT_NEAR(UploadCellDelegate::Contrast(text, background.color), ratio, 1e-9);
            // Only the lightness moved.
            if (state.hue.hslSaturation() > 0) {
                EXPECT_NEAR(text.hslHue(), state.hue.hslHue(), 2);
            } else {
                EXPECT_EQ(text.hslSaturation(), 0);
            }
            // A colour that reads as it is stays as it is.
            if (ContrastRatio(state.hue, background.color) >= 4.5) {
                EXPECT_EQ(text, state.hue);
            }
        }
    }
    // The percentage over the filled part of the bar.
    const double over_bar =
        ContrastRatio(UploadCellDelegate::TextOverBar(), UploadCellDelegate::BarColor());
    std::printf("%-28s on %-18s %5.2f:1\n", "percentage", "the bar", over_bar);
    EXPECT_GE(over_bar, 4.5);
    EXPECT_EQ(UploadCellDelegate::BarColor(), QColor(97, 187, 1));
}

// The painted list uses those colours: a failed job on an even row shows pixels of exactly its
// text colour, and an upload at 91 % near-black text over the bar (the thin strokes of a 10 %
// beside the bar are all blended; their colour is the table's above).
class LegibleCells : public WindowFixture {};

TEST_F(LegibleCells, ThePaintedCellsUseTheLegibleColours) {
    auto window = OpenWindow();
    window->AddJobRow(Q(Media("failed.mp4", 10)), JOB_FAILED, 132);
    for (const int progress : {10, 91}) {
        const int row = window->model()->total_jobs();
        window->AddJobRow(Q(Media(std::to_string(progress) + ".mp4", 10)), JOB_WAITING, 0);
        window->model()->SetState(row, JOB_UPLOADING, 0);
        window->model()->job(row)->progress = progress;
    }
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QImage picture = window->list()->viewport()->grab().toImage();
    auto cell_has = [&](int row, const QColor& color, int slack = 0) {
        const QRect cell = window->list()->visualRect(
            window->model()->index(row, UploadListModel::kProgressColumn));
        for (int y = cell.top(); y <= cell.bottom(); ++y) {
            for (int x = cell.left(); x <= cell.right(); ++x) {
                const QColor seen = picture.pixelColor(x, y);
                if (std::abs(seen.red() - color.red()) <= slack &&
                    std::abs(seen.green() - color.green()) <= slack &&
                    std::abs(seen.blue() - color.blue()) <= slack) {
                    return true;
                }
            }
        }
        return false;
    };
    const QColor even = UploadCellDelegate::RowColor(0, false);
    EXPECT_TRUE(cell_has(0, UploadCellDelegate::StateTextColor(JOB_FAILED, even)));
    EXPECT_FALSE(cell_has(0, QColor(192, 0, 0)));
    EXPECT_TRUE(cell_has(2, UploadCellDelegate::TextOverBar(), 40));  // the bar is far lighter
    SavePicture(window->grab().toImage(), QStringLiteral("legible-states.png"));
}

}  // namespace
