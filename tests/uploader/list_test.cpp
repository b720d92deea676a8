// The job list with real widgets, offscreen: rows, placeholders, painting, counters, tool tips.
#include "job_filter_model.h"
#include "job_format.h"
#include "quilloncloud/status_codes.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QToolTip>

#include <sys/stat.h>

namespace {

using namespace uploader_test;

// An empty intersection counts as failure, so a cell lying outside the grabbed picture cannot pass
// merely because there was no pixel to compare.
bool AllPixels(const QImage& image, const QRect& rect, const QColor& color) {
    const QRect area = rect.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (image.pixelColor(x, y) != color) {
                return false;
            }
        }
    }
    return !area.isEmpty();
}

class ListTest : public WindowFixture {
  protected:
    // The list as painted, in viewport coordinates.
    QImage PaintedList(const CUploaderDialog& window) {
        return window.list()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    QRect Cell(const CUploaderDialog& window, int row, int column) {
        return window.list()->visualRect(window.list()->model()->index(row, column));
    }
};

TEST_F(ListTest, NewListHasTwentyOnePlaceholdersInAlternatingColours) {
    auto window = OpenWindow();
    UploadListModel* model = window->model();
    ASSERT_EQ(model->rowCount(), 21);
    for (int row = 0; row < 21; ++row) {
        EXPECT_EQ(model->job(row), nullptr);
    }
    const QHeaderView* header = window->list()->horizontalHeader();
    const char* titles[] = {"文件名", "大小", "进度", "速度(KB/S)"};
    const int widths[] = {250, 98, 251, 120};
    // The columns shown at first; the path column shows only when asked for.
    ASSERT_EQ(window->shown()->columnCount(), int(std::size(titles)));
    for (int column = 0; column < window->shown()->columnCount(); ++column) {
        EXPECT_EQ(window->shown()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
                  QString::fromUtf8(titles[column]));
        EXPECT_EQ(header->sectionSize(column), widths[column]);
    }
    EXPECT_EQ(window->list()->verticalHeader()->defaultSectionSize(), 20);

    // The placeholders are no rows of the list: the list paints their stripes, as the table
    // paints its rows, and a screen reader, 全选 and the counts never meet them.
    EXPECT_EQ(window->shown()->rowCount(), 0);
    window->show();
    const QImage image = PaintedList(*window);
    const int name_middle = 125;
    const int size_middle = 250 + 49;
    EXPECT_EQ(image.pixelColor(name_middle, 10), QColor(76, 82, 88));
    EXPECT_EQ(image.pixelColor(size_middle, 30), QColor(61, 66, 72));
    EXPECT_EQ(image.pixelColor(name_middle, 20 * 20 + 10), QColor(76, 82, 88));
    // The grid's lines between the stripes and their cells.
    const QColor grid = image.pixelColor(name_middle, 19);
    EXPECT_NE(grid, QColor(76, 82, 88));
    EXPECT_EQ(image.pixelColor(249, 30), grid);
    EXPECT_EQ(image.pixelColor(name_middle, 20 * 20 + 19), grid);
    // Below the last stripe: the colour a 22nd row would have.
    const int below = 21 * 20 + 5;
    ASSERT_LT(below, image.height());
    EXPECT_EQ(image.pixelColor(100, below), QColor(61, 66, 72));
}

// Placeholders are used up before the model grows: 21 jobs leave the row count at 21, and the next
// one makes it 22 and lands at index 21.
TEST_F(ListTest, AddJobRowFillsPlaceholdersThenAppends) {
    auto window = OpenWindow();
    for (int i = 0; i < 21; ++i) {
        ASSERT_TRUE(window->AddJob(Q(Media("f" + std::to_string(i), 10))));
    }
    EXPECT_EQ(window->model()->rowCount(), 21);
    ASSERT_TRUE(window->AddJob(Q(Media("f21", 10))));
    EXPECT_EQ(window->model()->rowCount(), 22);
    EXPECT_EQ(window->model()->job(21)->path, Q(dir() / "media" / "f21"));

    // After a deletion the list is refilled to 21 rows; the next job takes the free row.
    auto small = OpenWindow(false, Q(dir() / "small.db"));
    // The second window has its own database, so it starts without the 21 jobs added above. The
    // paths still name real files, because the first loop created them in the shared media folder.
    for (int i = 0; i < 3; ++i) {
        small->AddJobRow(Q(dir() / "media" / ("f" + std::to_string(i))), JOB_WAITING, 0);
    }
    // Removing the middle of f0, f1, f2 moves f2 up to row 1, so row 2 becomes the first one
    // without a job. That is where FindFreeRow must point and where f5 must go.
    small->list()->selectRow(1);
    small->DeleteSelected();
    ASSERT_EQ(small->model()->rowCount(), 21);
    EXPECT_EQ(small->model()->job(1)->path, Q(dir() / "media" / "f2"));
    EXPECT_EQ(small->model()->job(2), nullptr);
    EXPECT_EQ(small->FindFreeRow(), 2);
    small->AddJobRow(Q(dir() / "media" / "f5"), JOB_WAITING, 0);
    EXPECT_EQ(small->model()->job(2)->path, Q(dir() / "media" / "f5"));
}

TEST_F(ListTest, RowShowsNameSizeAndNothingForUnopenableFiles) {
    auto window = OpenWindow();
    window->AddJobRow(Q(Media("clip one.mp4", 1025)), JOB_WAITING, 0);
    window->AddJobRow(Q(dir() / "media" / "missing.mp4"), JOB_WAITING, 0);
    std::filesystem::create_directories(dir() / "media" / "folder");
    window->AddJobRow(Q(dir() / "media" / "folder"), JOB_WAITING, 0);
    // A FIFO without a writer would block a plain open; it is not a file to upload either.
    ASSERT_EQ(::mkfifo((dir() / "media" / "pipe").c_str(), 0600), 0);
    window->AddJobRow(Q(dir() / "media" / "pipe"), JOB_WAITING, 0);
    EXPECT_EQ(window->model()->total_jobs(), 1);
    EXPECT_EQ(CellText(*window, 0, UploadListModel::kNameColumn), "clip one.mp4");
    EXPECT_EQ(CellText(*window, 0, UploadListModel::kSizeColumn), "  1.0 KB");
    EXPECT_EQ(CellText(*window, 0, UploadListModel::kSpeedColumn), "");
    const UploadJob* job = window->model()->job(0);
    EXPECT_EQ(job->file_size, 1025u);
    EXPECT_EQ(job->task_id, 0);
    EXPECT_EQ(job->progress, 0);
}

TEST_F(ListTest, CountersCountJobsOnly) {
    {
        upload_record_store store;
        ASSERT_TRUE(store.open_store(db_path()));
        const struct {
            const char* name;
            JobState state;
            int error;
        } jobs[] = {{"a", JOB_WAITING, 0},   {"b", JOB_SUCCEEDED, 0}, {"c", JOB_FAILED, -1009},
                    {"d", JOB_SUCCEEDED, 0}, {"e", JOB_FAILED, 132},  {"f", JOB_SUCCEEDED, 0}};
        for (const auto& job : jobs) {
            const QString path = Q(Media(job.name, 5));
            ASSERT_TRUE(store.add_file(path));
            ASSERT_TRUE(store.set_state(path, job.state, job.error, std::string_view()));
        }
    }
    auto window = OpenWindow();
    EXPECT_EQ(window->total_label()->text(), "6个上传任务");
    EXPECT_EQ(window->succeeded_label()->text(), "3个上传成功");
    EXPECT_EQ(window->failed_label()->text(), "2个上传失败");
    EXPECT_EQ(ProgressCellText(*window, 2), "上传失败: -1009");
}

TEST_F(ListTest, ToolTipsShowPathAndFailure) {
    auto window = OpenWindow();
    const QString path = Q(Media("a <b> & c.mp4", 5));
    window->AddJobRow(path, JOB_FAILED, -1009);
    window->AddJobRow(Q(Media("ok.mp4", 5)), JOB_SUCCEEDED, 0);
    const UploadListModel& model = *window->model();
    EXPECT_EQ(model.ToolTipText(0, UploadListModel::kNameColumn),
              "<b>文件:</b> " + path.toHtmlEscaped());
    // A stored failure has no reason of the engine: the advice names every cause.
    EXPECT_EQ(model.ToolTipText(0, UploadListModel::kProgressColumn),
              "<b>错误码:</b> -1009<br><b>错误信息:</b> local file not found<br><b>处理:</b> "
              "文件不存在、不可读、不是普通文件或为空：请检查文件后重新上传");
    for (int column : {UploadListModel::kSizeColumn, UploadListModel::kSpeedColumn}) {
        EXPECT_EQ(model.ToolTipText(0, column), "") << column;
    }
    EXPECT_EQ(model.ToolTipText(1, UploadListModel::kProgressColumn), "");
    EXPECT_EQ(model.ToolTipText(5, UploadListModel::kNameColumn), "");  // placeholder

    // The view asks for the text when the tip is about to show.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QWidget* viewport = window->list()->viewport();
    const QPoint at =
        window->list()
            ->visualRect(window->list()->model()->index(0, UploadListModel::kProgressColumn))
            .center();
    QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &help);
    EXPECT_TRUE(WaitUntil([] { return QToolTip::isVisible(); }, std::chrono::seconds(5)));
    EXPECT_EQ(QToolTip::text(), model.ToolTipText(0, UploadListModel::kProgressColumn));
    QToolTip::hideText();
}

// A failure the user can act on adds one line saying what to do, chosen by the code and, for
// -1009, by the engine's reason; the code, message and reason stay as they were.
TEST_F(ListTest, FailureTipsSayWhatToDo) {
    const struct {
        int error;
        const char* reason;
        const char* advice_part;  // empty: no advice for this code
    } cases[] = {
        {132, "", "Access Key 和 Secret Key"},
        {137, "", "校准本机的日期、时间"},
        {-1001, "cannot connect to 127.0.0.1:9 (Connection refused)", "代理设置和服务器证书"},
        {-1001, "certificate verify failed", "代理设置和服务器证书"},
        {-1004, "the local file changed during its upload", "被修改"},
        {-1009, "the local file is empty", "文件为空（0 字节）"},
        {-1009, "the path is not a regular file", "不是普通文件（如目录或设备）"},
        {-1009, "the local file is missing or out of reach", "文件不存在或无法访问"},
        {-1009, "", "不存在、不可读、不是普通文件或为空"},
        {133, "", ""},
        {-1007, "HTTP 500", ""},
    };
    auto window = OpenWindow();
    for (const auto& c : cases) {
        window->AddJobRow(Q(Media("f" + std::to_string(window->model()->total_jobs()), 5)),
                          JOB_FAILED, c.error);
    }
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.error << " " << c.reason);
        window->model()->JobExplained(row, QString::fromUtf8(c.reason));
        const QString tip = window->model()->ToolTipText(row++, UploadListModel::kProgressColumn);
        QString expected = QStringLiteral("<b>错误码:</b> %1<br><b>错误信息:</b> %2")
                               .arg(c.error)
                               .arg(quilloncloudpublish::status_message(c.error));
        if (*c.reason) {
            expected += QStringLiteral("<br><b>原因:</b> ") + QString::fromUtf8(c.reason);
        }
        if (!*c.advice_part) {
            EXPECT_EQ(tip, expected);
            continue;
        }
        ASSERT_TRUE(tip.startsWith(expected + "<br><b>处理:</b> ")) << tip.toStdString();
        const QString advice =
            tip.mid(expected.size() + QStringLiteral("<br><b>处理:</b> ").size());
        EXPECT_TRUE(advice.contains(QString::fromUtf8(c.advice_part))) << advice.toStdString();
        EXPECT_FALSE(advice.contains(u"<br>"));  // one line
    }
}

// An open tip over an uploading job follows its reports: each change of the row shows the new
// rate and time left in place. A tip over another row stays as it is.
TEST_F(ListTest, AnOpenTipFollowsTheUploadLive) {
    auto window = OpenWindow();
    window->AddJobRow(Q(Media("up.mp4", 5)), JOB_UPLOADING, 0);
    window->AddJobRow(Q(Media("waiting.mp4", 5)), JOB_WAITING, 0);
    window->model()->JobStarted(0, 5, MonotonicMilliseconds() - 1000);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QWidget* viewport = window->list()->viewport();
    auto hover = [&](int row, int column) {
        const QPoint at =
            window->list()->visualRect(window->list()->model()->index(row, column)).center();
        QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &help);
        return WaitUntil([] { return QToolTip::isVisible(); }, std::chrono::seconds(5));
    };
    const int progress = UploadListModel::kProgressColumn;
    constexpr uint64_t kTotal = 100ull * 1024 * 1024;

    ASSERT_TRUE(hover(0, progress));
    const QString first = QToolTip::text();
    EXPECT_EQ(first, window->model()->ToolTipText(0, progress));
    // Reports until the rate is known and the tip's text has changed, each followed by the tip.
    QString now = first;
    for (int i = 1; i <= 20 && now == first; ++i) {
        QTest::qWait(50);
        window->run().OnJobProgress(5, kTotal * uint64_t(i) / 40, kTotal);
        window->run().RefreshSpeeds();
        now = window->model()->ToolTipText(0, progress);
        EXPECT_TRUE(QToolTip::isVisible());
        EXPECT_EQ(QToolTip::text(), now);
    }
    ASSERT_NE(now, first);

    // The tip of the waiting row's name is not the uploading row's to change.
    QToolTip::hideText();
    ASSERT_TRUE(WaitUntil([] { return !QToolTip::isVisible(); }, std::chrono::seconds(5)));
    ASSERT_TRUE(hover(1, UploadListModel::kNameColumn));
    const QString name_tip = QToolTip::text();
    QTest::qWait(50);
    window->run().OnJobProgress(5, kTotal * 3 / 4, kTotal);
    window->run().RefreshSpeeds();
    EXPECT_EQ(QToolTip::text(), name_tip);
    QToolTip::hideText();
}

TEST_F(ListTest, PaintsStatesInTheirColours) {
    auto window = OpenWindow();
    window->AddJobRow(Q(Media("up0", 5)), JOB_UPLOADING, 0);
    window->AddJobRow(Q(Media("up50", 5)), JOB_UPLOADING, 0);
    window->AddJobRow(Q(Media("up100", 5)), JOB_UPLOADING, 0);
    window->AddJobRow(Q(Media("stopped", 5)), JOB_STOPPED, 0);
    window->AddJobRow(Q(Media("done", 5)), JOB_SUCCEEDED, 0);
    window->AddJobRow(Q(Media("failed", 5)), JOB_FAILED, -1009);
    window->AddJobRow(Q(Media("waiting", 5)), JOB_WAITING, 0);
    window->model()->JobProgressed(1, 50, 100, MonotonicMilliseconds());
    window->model()->JobProgressed(2, 100, 100, MonotonicMilliseconds());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->list()->selectRow(6);
    const QImage image = PaintedList(*window);
    const QColor green = UploadCellDelegate::BarColor();
    const auto state_text = [](int row, int state) {
        return UploadCellDelegate::StateTextColor(state, UploadCellDelegate::RowColor(row, false));
    };

    // 0 %: no filled part, the text beside the bar; 100 %: filled, the text over the bar.
    const QRect bar0 = Cell(*window, 0, UploadListModel::kProgressColumn);
    EXPECT_NE(image.pixelColor(bar0.left() + 7, bar0.center().y()), green);
    EXPECT_EQ(NearestColorDistance(image, bar0, green), 0);
    EXPECT_GT(NearestColorDistance(image, bar0.adjusted(20, 4, -20, -4), Qt::white), 60);
    const QRect bar50 = Cell(*window, 1, UploadListModel::kProgressColumn);
    EXPECT_EQ(image.pixelColor(bar50.left() + 10, bar50.center().y()), green);
    EXPECT_NE(image.pixelColor(bar50.right() - 10, bar50.center().y()), green);
    const QRect bar100 = Cell(*window, 2, UploadListModel::kProgressColumn);
    EXPECT_EQ(image.pixelColor(bar100.right() - 10, bar100.center().y()), green);
    EXPECT_LT(NearestColorDistance(image, bar100, UploadCellDelegate::TextOverBar()), 30);

    EXPECT_LT(NearestColorDistance(image, Cell(*window, 3, UploadListModel::kProgressColumn),
                                   state_text(3, JOB_STOPPED)),
              40);
    EXPECT_LT(NearestColorDistance(image, Cell(*window, 4, UploadListModel::kProgressColumn),
                                   state_text(4, JOB_SUCCEEDED)),
              40);
    EXPECT_LT(NearestColorDistance(image, Cell(*window, 5, UploadListModel::kProgressColumn),
                                   state_text(5, JOB_FAILED)),
              40);
    // A waiting job's progress cell is only its background.
    const QColor selected = UploadCellDelegate::RowColor(6, true);
    const QRect waiting = Cell(*window, 6, UploadListModel::kProgressColumn).adjusted(2, 2, -2, -2);
    EXPECT_TRUE(AllPixels(image, waiting, selected));
    // The selected row is blue across its cells.
    EXPECT_EQ(image.pixelColor(Cell(*window, 6, UploadListModel::kSpeedColumn).center()), selected);
    EXPECT_EQ(image.pixelColor(Cell(*window, 6, UploadListModel::kSizeColumn).left() + 3,
                               Cell(*window, 6, UploadListModel::kSizeColumn).top() + 3),
              selected);
}

}  // namespace
