// The job list's columns: widened and narrowed by their header's edges, the name column taking
// what the others leave; the path column shown from the header's menu; both kept in window.ini
// across starts. Real widgets offscreen.
#include "job_filter_model.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"
#include "window_place.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QSettings>

namespace {

using namespace uploader_test;

class ColumnsTest : public WindowFixture {
  protected:
    QString WindowFile() const { return Q(dir() / "window.ini"); }

    std::unique_ptr<CUploaderDialog> Open() {
        auto window = OpenWindow();
        window->RememberWindowIn(WindowFile());
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    static std::vector<int> Widths(CUploaderDialog& window) {
        std::vector<int> widths;
        for (int column = 0; column < window.shown()->columnCount(); ++column) {
            widths.push_back(window.list()->columnWidth(column));
        }
        return widths;
    }

    static QAction* MenuItem(QMenu& menu, const QString& text) {
        for (QAction* action : menu.actions()) {
            if (action->text() == text) {
                return action;
            }
        }
        ADD_FAILURE() << "no menu item " << text.toStdString();
        return nullptr;
    }

    // The user drags the column's right edge in the header until the column is `width` wide.
    static void Drag(CUploaderDialog& window, int column, int width) {
        QHeaderView* header = window.list()->horizontalHeader();
        QWidget* viewport = header->viewport();
        const int edge = header->sectionViewportPosition(column) + header->sectionSize(column) - 1;
        const int y = header->height() / 2;
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, QPoint(edge, y));
        const QPoint to(edge + width - header->sectionSize(column), y);
        QMouseEvent move(QEvent::MouseMove, QPointF(to), QPointF(viewport->mapToGlobal(to)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, to);
    }
};

TEST_F(ColumnsTest, EdgesResizeTheColumnsAndTheNameColumnTakesWhatIsLeft) {
    auto window = Open();
    // At first, today's widths: the name column leaves the list's last pixel.
    EXPECT_EQ(Widths(*window), (std::vector<int>{250, 98, 251, 120}));
    EXPECT_EQ(window->list()->horizontalHeader()->sectionResizeMode(1), QHeaderView::Interactive);

    const struct {
        const char* name;
        int column;
        int width;
        std::vector<int> widths;
    } drags[] = {
        {"the size column wider: the name column gives",
         UploadListModel::kSizeColumn,
         150,
         {199, 150, 251, 120}},
        {"the progress column narrower: the name column takes",
         UploadListModel::kProgressColumn,
         151,
         {298, 150, 151, 120}},
        {"the name column's edge moves the size column's",
         UploadListModel::kNameColumn,
         350,
         {350, 98, 151, 120}},
        {"never narrower than its least", UploadListModel::kSpeedColumn, 5, {430, 98, 151, 40}},
        {"never so wide that the name column gets less than its least",
         UploadListModel::kProgressColumn,
         2000,
         {120, 98, 462, 40}},
    };
    for (const auto& drag : drags) {
        SCOPED_TRACE(drag.name);
        Drag(*window, drag.column, drag.width);
        EXPECT_EQ(Widths(*window), drag.widths);
    }
    // The columns fill the list, and no column reaches past it.
    int total = 0;
    for (int width : Widths(*window)) {
        total += width;
    }
    EXPECT_LE(total, window->list()->viewport()->width());
}

TEST_F(ColumnsTest, ThePathColumnShowsFromTheHeadersMenuAndBothAreKeptAcrossStarts) {
    const QString folder = Q(dir() / "media");
    {
        auto window = Open();
        window->AddJobRow(Q(Media("clip.mp4", 1000)), JOB_WAITING, 0);
        // Hidden at first, and then not a column of the list at all (a screen reader would meet
        // it).
        EXPECT_EQ(window->shown()->columnCount(), 4);
        std::unique_ptr<QMenu> menu = window->list()->CreateHeaderMenu();
        QAction* path = MenuItem(*menu, "显示路径列");
        ASSERT_NE(path, nullptr);
        EXPECT_TRUE(path->isCheckable());
        EXPECT_FALSE(path->isChecked());
        path->trigger();
        ASSERT_EQ(window->shown()->columnCount(), 5);
        EXPECT_EQ(window->shown()->headerData(4, Qt::Horizontal).toString(), "路径");
        EXPECT_EQ(window->shown()->index(0, 4).data().toString(), folder);
        // On the window's 720 pixels the path column gives way so that the name keeps its least.
        EXPECT_EQ(Widths(*window), (std::vector<int>{120, 98, 251, 120, 131}));
        Drag(*window, UploadListModel::kSpeedColumn, 80);
        EXPECT_EQ(Widths(*window), (std::vector<int>{120, 98, 251, 80, 171}));
        window->close();
    }
    {
        auto window = Open();
        EXPECT_EQ(window->shown()->columnCount(), 5);
        EXPECT_EQ(Widths(*window), (std::vector<int>{120, 98, 251, 80, 171}));
        // Hidden again, the others keep their widths.
        std::unique_ptr<QMenu> menu = window->list()->CreateHeaderMenu();
        QAction* path = MenuItem(*menu, "显示路径列");
        ASSERT_NE(path, nullptr);
        EXPECT_TRUE(path->isChecked());
        path->trigger();
        EXPECT_EQ(window->shown()->columnCount(), 4);
        EXPECT_EQ(Widths(*window), (std::vector<int>{290, 98, 251, 80}));
        window->close();
    }
    {
        auto window = Open();
        EXPECT_EQ(Widths(*window), (std::vector<int>{290, 98, 251, 80}));
        std::unique_ptr<QMenu> menu = window->list()->CreateHeaderMenu();
        MenuItem(*menu, "恢复默认列宽")->trigger();
        EXPECT_EQ(Widths(*window), (std::vector<int>{250, 98, 251, 120}));
    }
    // A file of another version, or a damaged one, leaves the first widths.
    for (const char* stored : {"1,2,3", "98,x,251,120", ""}) {
        SCOPED_TRACE(stored);
        {
            QSettings file(WindowFile(), QSettings::IniFormat);
            file.setValue("columns/widths", stored);
        }
        auto window = Open();
        EXPECT_EQ(Widths(*window), (std::vector<int>{250, 98, 251, 120}));
    }
}

}  // namespace
