// What a user meets with a long list: columns beside the scroll bar, counters of any size, and
// tips on hover while another window is active.
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QToolTip>

namespace {

using namespace uploader_test;

// Each test opens its own window, so jobs and tips from one test must not be counted on in the
// next.
class RoughEdgesTest : public WindowFixture {
  protected:
    // `count` small files in one folder, listed in name order.
    void AddManyJobs(CUploaderDialog& window, int count) {
        const auto folder = dir() / "many";
        std::filesystem::create_directories(folder);
        // The number is padded to five digits so that name order equals creation order: clip-00002
        // sorts before clip-00010, which unpadded names would not do.
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "clip-%05d.mp4", i);
            std::ofstream(folder / name) << "x";
        }
        window.AddFolder(Q(folder));
        // A fatal assertion leaves just this helper, not the calling test, so a wrong count is
        // reported while the caller carries on.
        ASSERT_EQ(window.model()->total_jobs(), count);
    }

    // Measures in the label's own font, so the result is comparable with the label's width in
    // pixels.
    static int TextWidth(const QLabel* label, const QString& text) {
        return label->fontMetrics().horizontalAdvance(text);
    }
};

TEST_F(RoughEdgesTest, NoColumnIsCoveredByTheVerticalScrollBar) {
    auto window = OpenWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    CUploadListCtrl* list = window->list();
    // The same window serves both rounds, so the empty list has to come first; the jobs added in
    // the second round are not removed again.
    for (int jobs : {0, 1200}) {
        SCOPED_TRACE(jobs);
        if (jobs > 0) {
            AddManyJobs(*window, jobs);
        }
        // The bar's visibility must settle before columns are measured, because showing it narrows
        // the viewport.
        EXPECT_TRUE(WaitUntil([&] { return list->verticalScrollBar()->isVisible() == (jobs > 0); },
                              std::chrono::seconds(5)));
        for (int column = UploadListModel::kNameColumn; column < UploadListModel::kColumnCount;
             ++column) {
            // Position plus width is the column's right edge. The viewport's width leaves out the
            // scroll bar, so an edge beyond it would lie under the bar.
            EXPECT_LE(list->columnViewportPosition(column) + list->columnWidth(column),
                      list->viewport()->width())
                << "column " << column;
        }
        // Only the name column, which ends its text in an ellipsis, gives way.
        for (int column : {UploadListModel::kSizeColumn, UploadListModel::kProgressColumn,
                           UploadListModel::kSpeedColumn}) {
            EXPECT_EQ(list->columnWidth(column), CUploadListCtrl::kColumnWidths[column]);
        }
    }
}

TEST_F(RoughEdgesTest, CountersShowAnyCountWholeInTheirOwnPlaces) {
    auto window = OpenWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QSize client = window->size();
    const QLabel* labels[] = {window->total_label(), window->succeeded_label(),
                              window->failed_label()};

    // Short counts keep the places and alignments they always had.
    const auto usual = CUploaderDialog::CounterPlaces({60, 60, 60}, client);
    // Texts 60 pixels wide fit the standard place, which is 150 by 52 pixels and sits on the
    // client area's bottom edge.
    for (size_t i = 0; i < usual.size(); ++i) {
        EXPECT_EQ(usual[i],
                  QRect(CUploaderDialog::kCounterLefts[i], client.height() - 52, 150, 52));
    }

    // 1,200 jobs, and the largest counts there can be.
    AddManyJobs(*window, 1200);
    EXPECT_EQ(window->total_label()->text(), "1200个上传任务");
    EXPECT_GE(window->total_label()->width(), TextWidth(labels[0], labels[0]->text()));
    const QString widest[] = {QStringLiteral("2147483647个上传任务"),
                              QStringLiteral("2147483647个上传成功"),
                              QStringLiteral("2147483647个上传失败")};
    // The current texts come first, then texts with 2147483647, the largest value of a 32-bit
    // signed int.
    for (const auto& texts :
         {std::array<QString, 3>{labels[0]->text(), labels[1]->text(), labels[2]->text()},
          std::array<QString, 3>{widest[0], widest[1], widest[2]}}) {
        std::array<int, 3> widths{};
        for (size_t i = 0; i < widths.size(); ++i) {
            // Two spare pixels are asked for beyond the text's advance, so a place that fits to
            // the exact pixel is not enough.
            widths[i] = TextWidth(labels[i], texts[i]) + 2;
        }
        const auto places = CUploaderDialog::CounterPlaces(widths, client);
        for (size_t i = 0; i < places.size(); ++i) {
            SCOPED_TRACE(texts[i].toStdString());
            EXPECT_GE(places[i].width(), widths[i]);
            EXPECT_GE(places[i].left(), 0);
            // QRect's right() is left + width - 1, the last pixel inside. Hence the limit is
            // client width - 1, and neighbours may touch but not share a pixel.
            EXPECT_LE(places[i].right(), client.width() - 1);
            if (i > 0) {
                EXPECT_LE(places[i - 1].right(), places[i].left() - 1) << "overlaps its neighbour";
            }
        }
    }
}

TEST_F(RoughEdgesTest, TipsShowOnHoverWhileAnotherWindowIsActive) {
    auto window = OpenWindow();
    // A failed row gives the progress cell a tip without an upload having to run.
    window->AddJobRow(Q(Media("failed.mp4", 5)), JOB_FAILED, -1009);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QWidget other;
    other.resize(100, 100);
    // The second window starts 50 pixels beyond the first one's bottom right corner, so it takes
    // the activation without covering the list.
    other.move(window->geometry().bottomRight() + QPoint(50, 50));
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_FALSE(window->isActiveWindow());

    // Only the mouse moves: no click, no key, no activation.
    QWidget* viewport = window->list()->viewport();
    const QPoint at =
        window->list()
            ->visualRect(window->list()->model()->index(0, UploadListModel::kProgressColumn))
            .center();
    // Two moves inside the same cell make sure the pointer really changes position there, wherever
    // it was before.
    QTest::mouseMove(viewport, at - QPoint(5, 0));
    QTest::mouseMove(viewport, at);
    EXPECT_TRUE(WaitUntil([] { return QToolTip::isVisible(); }, std::chrono::seconds(10)));
    EXPECT_EQ(QToolTip::text(), window->model()->ToolTipText(0, UploadListModel::kProgressColumn));
    EXPECT_FALSE(window->isActiveWindow());
    // The tip belongs to the whole application, so it is hidden here lest a later check of
    // isVisible() find it.
    QToolTip::hideText();
}

}  // namespace
