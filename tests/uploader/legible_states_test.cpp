// Every state text and the percentage read at a contrast of at least 4.5:1 (WCAG AA) on both
// stripes in one colour per state, and on selected rows, with the colours the list paints with.
#include "job_format.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QAccessible>
#include <QAccessibleInterface>

#include <cmath>
#include <iterator>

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

TEST(LegibleStates, EachStateHasOneColourThatReadsOnBothStripes) {
    const QColor stripes[] = {UploadCellDelegate::RowColor(0, false),
                              UploadCellDelegate::RowColor(1, false)};
    const QColor selected[] = {UploadCellDelegate::RowColor(0, true),
                               UploadCellDelegate::RowColor(1, true)};
    const struct {
        const char* name;
        int state;
    } states[] = {
        {"已停止 and 已暂停", JOB_STOPPED},
        {"上传完成", JOB_SUCCEEDED},
        {"上传失败 and 文件不可读", JOB_FAILED},
        {"percentage beside the bar", JOB_UPLOADING},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        const QColor on_even = UploadCellDelegate::StateTextColor(state.state, stripes[0]);
        // Whatever the stripe, the state looks the same.
        EXPECT_EQ(UploadCellDelegate::StateTextColor(state.state, stripes[1]), on_even);
        for (const QColor& background : stripes) {
            const double ratio = ContrastRatio(on_even, background);
            std::printf("%-28s on %3d,%3d,%3d: %3d,%3d,%3d  %5.2f:1\n", state.name,
                        background.red(), background.green(), background.blue(), on_even.red(),
                        on_even.green(), on_even.blue(), ratio);
            EXPECT_GE(ratio, 4.5);
            EXPECT_NEAR(UploadCellDelegate::Contrast(on_even, background), ratio, 1e-9);
        }
        // A selected row may lighten the colour, never below 4.5:1 and never to another hue.
        for (const QColor& background : selected) {
            const QColor text = UploadCellDelegate::StateTextColor(state.state, background);
            EXPECT_GE(ContrastRatio(text, background), 4.5);
            if (on_even.hslSaturation() > 0) {
                EXPECT_NEAR(text.hslHue(), on_even.hslHue(), 2);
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
        window->model()->JobProgressed(row, uint64_t(progress), 100, MonotonicMilliseconds());
    }
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QImage picture = window->list()->viewport()->grab().toImage();
    auto cell_has = [&](int row, const QColor& color, int slack = 0) {
        const QRect cell = window->list()->visualRect(
            window->list()->model()->index(row, UploadListModel::kProgressColumn));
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
    EXPECT_TRUE(cell_has(2, UploadCellDelegate::TextOverBar(), 40));  // the bar is far lighter
    SavePicture(window->grab().toImage(), QStringLiteral("legible-states.png"));
}

// What a screen reader is told, through Qt's accessibility: every shown column has its name, and
// every cell of a job says its text, the progress cell its state or percentage, as painted.
TEST_F(LegibleCells, EveryCellSaysWhatItShows) {
    auto window = OpenWindow();
    window->AddJobRow(Q(Media("waiting.mp4", 10)), JOB_WAITING, 0);
    window->AddJobRow(Q(Media("uploading.mp4", 10)), JOB_WAITING, 0);
    // 42 % done, the last 42,000 bytes in 3.5 seconds.
    const int64_t start = MonotonicMilliseconds();
    window->model()->JobStarted(1, 0, start - 1000);
    window->model()->JobProgressed(1, 0, 100000, start);
    window->model()->JobProgressed(1, 42000, 100000, start + 3500);
    window->AddJobRow(Q(Media("stopped.mp4", 10)), JOB_STOPPED, 0);
    window->AddJobRow(Q(Media("done.mp4", 10)), JOB_SUCCEEDED, 0);
    window->AddJobRow(Q(Media("failed.mp4", 10)), JOB_FAILED, 132);
    window->AddJobRow(Q(Media("held.mp4", 10)), JOB_WAITING, 0);
    window->list()->selectRow(5);
    window->RunCommand(CUploaderDialog::kCmdHold);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(window->list());
    ASSERT_NE(list, nullptr);
    QAccessibleTableInterface* table = list->tableInterface();
    ASSERT_NE(table, nullptr);
    const QStringList headers = {"文件名", "大小", "进度", "速度(KB/S)"};
    // No column without a name beside the four the list shows.
    EXPECT_EQ(table->columnCount(), headers.size());
    for (int i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(table->columnDescription(UploadListModel::kNameColumn + i), headers[i]);
    }
    const struct {
        const char* name;
        QString progress;
        QString speed;
    } rows[] = {
        {"waiting.mp4", "等待上传", "未在上传"},     {"uploading.mp4", "42%", "12.00 KB"},
        {"stopped.mp4", "已停止", "未在上传"},       {"done.mp4", "上传完成", "未在上传"},
        {"failed.mp4", "上传失败: 132", "未在上传"}, {"held.mp4", "已暂停", "未在上传"},
    };
    for (int row = 0; row < int(std::size(rows)); ++row) {
        SCOPED_TRACE(rows[row].name);
        const auto name_of = [&](int column) {
            QAccessibleInterface* cell = table->cellAt(row, UploadListModel::kNameColumn + column);
            return cell ? cell->text(QAccessible::Name) : QStringLiteral("<no cell>");
        };
        EXPECT_EQ(name_of(0), QString::fromUtf8(rows[row].name));
        EXPECT_EQ(name_of(1), CellText(*window, row, UploadListModel::kSizeColumn));
        EXPECT_FALSE(name_of(1).isEmpty());
        EXPECT_EQ(name_of(2), rows[row].progress);
        EXPECT_EQ(name_of(3), rows[row].speed);
    }
}

}  // namespace
