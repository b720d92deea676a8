// The main window offscreen: layout, keys, dragging, the About box, shortcuts and list commands.
#include "about_dialog.h"
#include "bitmap_button.h"
#include "job_format.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QDropEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace uploader_test;

class WindowTest : public WindowFixture {
  protected:
    // Delivers the event with sendEvent, so the handlers have run by the time this returns and the
    // event may live on the stack. `button` is the one that changed, `buttons` those still held
    // afterwards: a left press passes LeftButton twice, its release passes LeftButton and
    // NoButton.
    void SendMouse(QWidget* target, QEvent::Type type, QPoint local, Qt::MouseButton button,
                   Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(local), QPointF(target->mapToGlobal(local)), button,
                          buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    // Presses at `y` in the window and drags by (30, 20); returns how far the window moved.
    QPoint DragFrom(CUploaderDialog& window, int y) {
        // The distance is taken from where the window stands now, so several drags in one test do
        // not add up.
        const QPoint start_pos = window.pos();
        const QPoint press(300, y);
        SendMouse(&window, QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
        // Taken before the move is sent. Once the window has followed the pointer, mapToGlobal
        // would already include the shift.
        const QPoint global = window.mapToGlobal(press) + QPoint(30, 20);
        // A move has no changed button, hence NoButton; the held left button in `buttons` is what
        // marks it as a drag.
        QMouseEvent move(QEvent::MouseMove, QPointF(press + QPoint(30, 20)), QPointF(global),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &move);
        // The release ends the drag before the position is read, so the next call starts with no
        // button held.
        SendMouse(&window, QEvent::MouseButtonRelease, press + QPoint(30, 20), Qt::LeftButton,
                  Qt::NoButton);
        return window.pos() - start_pos;
    }

    // Creates file0.mp4, file1.mp4 and so on, and adds them in that order. In a window that starts
    // empty, paths[i] is therefore the job in row i, which callers rely on when they set states by
    // path and check them by row.
    std::vector<QString> AddFiles(CUploaderDialog& window, int count) {
        std::vector<QString> paths;
        for (int i = 0; i < count; ++i) {
            paths.push_back(Q(Media("file" + std::to_string(i) + ".mp4", 100 + i)));
            // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function
            // returning a vector cannot do.
            EXPECT_TRUE(window.AddJob(paths.back()));
        }
        return paths;
    }

    // Collects the paths in the order load_all reports them, so a comparison with a vector checks
    // order as well as content. The const_cast lets callers pass a const window; nothing is
    // written.
    std::vector<QString> StoredPaths(const CUploaderDialog& window) {
        std::vector<QString> paths;
        const_cast<CUploaderDialog&>(window).store().load_all(
            [&paths](const QString& path, int, int) { paths.push_back(path); });
        return paths;
    }
};

TEST_F(WindowTest, LayoutFollowsTheWindowSize) {
    auto window = OpenWindow();
    EXPECT_EQ(window->size(), QSize(722, 643));
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window->add_folder_button()->geometry(), QRect(11, 54, 80, 30));
    EXPECT_EQ(window->add_file_button()->geometry(), QRect(106, 54, 80, 30));
    EXPECT_EQ(window->run_button()->geometry(), QRect(201, 54, 80, 30));
    EXPECT_EQ(window->user_info_button()->geometry(), QRect(611, 54, 100, 30));
    // The list takes what the rest leaves: 722 - 2 = 720 wide, with one pixel free on each side,
    // and 643 - 130 above - 52 below = 461 high.
    EXPECT_EQ(window->list()->geometry(), QRect(1, 130, 720, 461));
    // The close button ends at 699 + 12 = 711, 11 pixels from the right edge, like the user info
    // button at 611 + 100.
    EXPECT_EQ(window->close_button()->geometry(), QRect(699, 6, 12, 12));
    EXPECT_EQ(window->minimize_button()->geometry(), QRect(674, 6, 12, 12));
    // The three counters start where the list ends, 130 + 461 = 591, and stand side by side, each
    // 150 wide.
    EXPECT_EQ(window->total_label()->geometry(), QRect(130, 591, 150, 52));
    EXPECT_EQ(window->succeeded_label()->geometry(), QRect(280, 591, 150, 52));
    EXPECT_EQ(window->failed_label()->geometry(), QRect(430, 591, 150, 52));
    EXPECT_EQ(window->run_button()->idle_bitmap(), 138);
    EXPECT_EQ(window->total_label()->text(), "0个上传任务");

    // Every bitmap is there, at its size.
    const struct {
        // The bitmap's id and its size at a scale of 1. An id listed here must also load at a
        // scale of 2.
        int id;
        QSize size;
    } art[] = {{131, {236, 46}}, {140, {720, 39}}, {132, {80, 30}},  {133, {80, 30}},
               {154, {80, 30}},  {155, {80, 30}},  {138, {80, 30}},  {139, {80, 30}},
               {151, {80, 30}},  {152, {80, 30}},  {136, {100, 30}}, {137, {100, 30}},
               {141, {12, 12}},  {142, {12, 12}},  {143, {12, 12}},  {144, {12, 12}},
               {147, {80, 20}},  {148, {80, 20}},  {145, {80, 20}},  {146, {80, 20}}};
    for (const auto& a : art) {
        EXPECT_EQ(LoadArtwork(a.id).size(), a.size) << a.id;
        // On a screen of two device pixels a point: drawn at twice the size, as large.
        const QPixmap sharp = LoadArtwork(a.id, 2);
        // size() counts device pixels and deviceIndependentSize() counts points: an 80 x 30 button
        // is 160 x 60 pixels here but still takes 80 x 30 on the window.
        EXPECT_EQ(sharp.size(), a.size * 2) << a.id;
        EXPECT_EQ(sharp.deviceIndependentSize().toSize(), a.size) << a.id;
        // Shrinks the sharp picture back and compares the alpha of one pixel near the middle of
        // the top edge, (40, 1) for an 80 x 30 button. Both scales must agree on what is
        // transparent there.
        EXPECT_EQ(sharp.toImage()
                      .scaled(a.size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                      .pixelColor(a.size.width() / 2, 1)
                      .alpha(),
                  LoadArtwork(a.id).toImage().pixelColor(a.size.width() / 2, 1).alpha())
            << a.id;
    }
    EXPECT_FALSE(LoadArtwork(128).isNull());
    // Magenta is transparent.
    EXPECT_EQ(LoadArtwork(141).toImage().pixelColor(0, 0).alpha(), 0);

    // Qt holds back resize events for a hidden widget, so the window is shown first and the events
    // are processed before the new geometry is read.
    window->show();
    window->resize(800, 700);
    QApplication::processEvents();
    // The same margins at 800 x 700: 800 - 2 = 798 wide and 700 - 130 - 52 = 518 high. The user
    // info button keeps its 11 pixels to the right edge, 800 - 11 - 100 = 689.
    EXPECT_EQ(window->list()->geometry(), QRect(1, 130, 798, 518));
    EXPECT_EQ(window->user_info_button()->geometry(), QRect(689, 54, 100, 30));
}

TEST_F(WindowTest, EnterEscapeAndF1LeaveItOpen) {
    auto window = ShownWindow();
    // The keys go to the window and to the list, since the focused widget sees a key first and may
    // pass it on to its parent. The casts give the braced list a single element type, without
    // which the loop does not compile.
    for (QWidget* target :
         {static_cast<QWidget*>(window.get()), static_cast<QWidget*>(window->list())}) {
        target->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_F1}) {
            QTest::keyClick(target, key);
            QApplication::processEvents();
            EXPECT_TRUE(window->isVisible()) << key;
        }
    }
}

TEST_F(WindowTest, DraggedByItsTop46Pixels) {
    auto window = ShownWindow();
    // Rows 0 to 45 make up the 46 pixels: 45 is the last that drags and 46 the first that does
    // not. Row 0 checks that the top edge belongs to the band.
    EXPECT_EQ(DragFrom(*window, 45), QPoint(30, 20));
    EXPECT_EQ(DragFrom(*window, 46), QPoint(0, 0));
    EXPECT_EQ(DragFrom(*window, 0), QPoint(30, 20));
}

TEST_F(WindowTest, RightClickOnTheTitleBandOffersTheAboutBox) {
    auto window = ShownWindow();
    QString about_title;
    QString about_text;
    // Set up before the click is sent, because an open menu can keep sendEvent from returning. The
    // handler for the dialog is likewise set up before the keys that open it.
    WhenModalOpens(
        [&](QWidget* popup) {
            auto* menu = qobject_cast<QMenu*>(popup);
            // An ASSERT in here leaves only the lambda. The test still fails, at the latest when
            // the wait for about_title runs out.
            ASSERT_NE(menu, nullptr);
            ASSERT_EQ(menu->actions().size(), 2);
            EXPECT_EQ(menu->actions()[0]->text(), "关于 uploader(&A)...");
            EXPECT_EQ(menu->actions()[1]->text(), "设置(&S)...");
            EXPECT_EQ(menu->actions()[1]->shortcut(), QKeySequence("Ctrl+,"));
            WhenModalOpens([&](QWidget* dialog) {
                about_title = dialog->windowTitle();
                // Joins the text of all labels in the dialog, so the comparison below also fails
                // when a further label with text appears.
                for (QLabel* label : dialog->findChildren<QLabel*>()) {
                    about_text += label->text();
                }
                // Closes the modal dialog; left open, it would block the test.
                qobject_cast<QDialog*>(dialog)->accept();
            });
            // The menu opens with no entry chosen: Down goes to the first, the About entry, and
            // Return triggers it.
            QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Return);
        },
        /*popup=*/true);
    // A height of 20 lies inside the 46-pixel title band. The event carries both the local and the
    // global position, as a real right click would.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(300, 20),
                            window->mapToGlobal(QPoint(300, 20)));
    QApplication::sendEvent(window.get(), &click);
    // The box may open only after the menu has closed and sendEvent has returned, so the title is
    // waited for and not read at once.
    EXPECT_TRUE(WaitUntil([&] { return !about_title.isEmpty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(about_title, "关于 uploader");
    EXPECT_EQ(about_text, "uploader，1.0 版");
}

TEST_F(WindowTest, ShortcutsSelectAllAndDeleteWhileTheWindowIsActive) {
    auto window = ShownWindow();
    AddFiles(*window, 3);

    // Nothing selected: Delete and Ctrl+D ask nothing.
    QTest::keyClick(window.get(), Qt::Key_Delete);
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(questions_.empty());

    // Every job; the empty stripes below them are no rows.
    QTest::keyClick(window.get(), Qt::Key_A, Qt::ControlModifier);
    // The model reports at least 21 rows to fill the view, so selecting by row count would give 21
    // here and not 3.
    EXPECT_EQ(window->list()->SelectedRows().size(), 3u);

    answer_ = false;  // "Cancel" keeps everything
    QTest::keyClick(window.get(), Qt::Key_Delete);
    // ASSERT, because the next line reads questions_[0] and must not run on an empty vector.
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0], "您确定要删除所有选中的上传任务?");
    EXPECT_EQ(window->model()->total_jobs(), 3);

    answer_ = true;
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier);
    // Counts on from the cancelled Delete: one question then, one now. Ctrl+D has to ask just as
    // Delete does.
    EXPECT_EQ(questions_.size(), 2u);
    EXPECT_EQ(window->model()->total_jobs(), 0);
    // With no jobs left, the 21 rows are all empty stripes.
    EXPECT_EQ(window->model()->rowCount(), 21);
    EXPECT_EQ(window->total_label()->text(), "0个上传任务");
    EXPECT_TRUE(StoredPaths(*window).empty());
}

TEST_F(WindowTest, ShortcutsDoNotReachOtherWindows) {
    auto window = ShownWindow();
    AddFiles(*window, 2);
    // With a selection in place, a Delete that reached this window would ask. Without one the test
    // would pass whatever the shortcut did.
    window->SelectAll();
    QWidget other;
    other.show();
    other.activateWindow();
    // Shortcuts depend on which window is active, so the key may be sent only once the other
    // window really is.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    QTest::keyClick(&other, Qt::Key_Delete);
    EXPECT_TRUE(questions_.empty());
    EXPECT_EQ(window->model()->total_jobs(), 2);
}

TEST_F(WindowTest, ContextMenuItemsFollowSelectionAndRun) {
    auto window = OpenWindow();
    AddFiles(*window, 2);
    // Row 2 is a failed job that is in the list but not stored. It comes last, so the two waiting
    // jobs keep rows 0 and 1.
    window->AddJobRow(Q(Media("failed.mp4", 5)), JOB_FAILED, 132);

    // Builds a fresh menu on each call, so the enabled states belong to the selection of that
    // moment. Separators become "-" to keep positions countable; they report themselves as
    // enabled, hence the true beside them.
    auto items = [&] {
        std::vector<std::pair<QString, bool>> shown;
        const auto menu = window->CreateContextMenu();
        for (QAction* action : menu->actions()) {
            shown.emplace_back(action->isSeparator() ? QString("-") : action->text(),
                               action->isEnabled());
        }
        return shown;
    };
    const std::vector<std::pair<QString, bool>> nothing_selected = {{"添加目录", true},
                                                                    {"添加文件", true},
                                                                    {"-", true},
                                                                    {"开始上传", true},
                                                                    {"停止上传", false},
                                                                    {"-", true},
                                                                    {"全选 (Ctrl+&A)", true},
                                                                    {"查找(&F)...", true},
                                                                    {"重置状态", true},
                                                                    {"重新上传", false},
                                                                    {"重试失败的任务", true},
                                                                    {"暂停", false},
                                                                    {"继续", false},
                                                                    {"-", true},
                                                                    {"上移", false},
                                                                    {"下移", false},
                                                                    {"移到顶部", false},
                                                                    {"移到底部", false},
                                                                    {"-", true},
                                                                    {"复制链接", false},
                                                                    {"打开所在文件夹", false},
                                                                    {"-", true},
                                                                    {"导出成功", true},
                                                                    {"导出全部", true},
                                                                    {"-", true},
                                                                    {"删除 (Ctrl+&D)", false},
                                                                    {"移除已完成的任务", false},
                                                                    {"-", true},
                                                                    {"设置(&S)...", true}};
    EXPECT_EQ(items(), nothing_selected);
    // What any selected job enables: hold, the moves, its folder and delete.
    auto one_selected = nothing_selected;
    // Positions in the table above, separators counted: 11 is hold, 14 to 17 the four moves, 20
    // the folder and 25 delete. A new menu entry shifts the numbers after it. The moves follow the
    // selection and not the position: row 0 may also go up and the last row down.
    for (size_t item : {11, 14, 15, 16, 17, 20, 25})
        one_selected[item].second = true;

    window->list()->selectRow(2);  // the failed job alone: it may be retried
    auto failed_selected = one_selected;
    // Position 9 uploads the job again. It is on for the selected failed job and off for the
    // waiting one below.
    failed_selected[9].second = true;
    EXPECT_EQ(items(), failed_selected);

    window->list()->selectRow(0);
    EXPECT_EQ(items(), one_selected);
}

TEST_F(WindowTest, AddingTheSameFileTwiceKeepsOneRow) {
    auto window = OpenWindow();
    const QString path = Q(Media("twice.mp4", 10));
    EXPECT_TRUE(window->AddJob(path));
    // The second add is refused by the return value alone, and a drop of the same path takes the
    // same check. Both the list and the store must still hold one entry.
    EXPECT_FALSE(window->AddJob(path));
    window->AddDroppedPaths({path});
    EXPECT_EQ(window->model()->total_jobs(), 1);
    EXPECT_EQ(StoredPaths(*window).size(), 1u);
}

TEST_F(WindowTest, DroppedFolderAddsItsDirectFilesAndDroppedFilesThemselves) {
    auto window = OpenWindow();
    const auto folder = dir() / "drop";
    std::filesystem::create_directories(folder / "sub");
    WriteFile(folder / "b.mp4", 10);
    // Written after b.mp4, so that the expected order a, b shows sorting by name and not the order
    // of creation.
    WriteFile(folder / "a.mp4", 10);
    WriteFile(folder / ".hidden.mp4", 10);
    WriteFile(folder / "sub" / "deep.mp4", 10);
    const QString one = Q(Media("one.mp4", 10));
    const QString two = Q(Media("two.mp4", 10));

    QMimeData mime;
    mime.setUrls(
        {QUrl::fromLocalFile(Q(folder)), QUrl::fromLocalFile(one), QUrl::fromLocalFile(two)});
    // An item view receives its drag and drop events on the viewport, not on the view itself.
    QWidget* viewport = window->list()->viewport();
    // Qt starts a drop with a drag enter, and the drop counts only if that was accepted. Both
    // events point to the same `mime`, which must outlive them.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    // A drop with a folder goes in steps, like the add-folder command.
    ASSERT_TRUE(WaitUntil([&] { return window->handed_over_backlog() == 0; }));

    std::vector<QString> listed;
    for (int row = 0; row < window->model()->rowCount(); ++row) {
        // job() gives null for the empty stripes, so the loop over rowCount() keeps only the real
        // jobs.
        if (const UploadJob* job = window->model()->job(row)) {
            listed.push_back(job->path);
        }
    }
    // Files of the folder come first, by name, with the hidden one included as "." sorts before
    // "a". deep.mp4 is absent because subfolders are not entered. The two single files follow in
    // the order they were dropped.
    const std::vector<QString> expected = {Q(folder / ".hidden.mp4"), Q(folder / "a.mp4"),
                                           Q(folder / "b.mp4"), one, two};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(StoredPaths(*window), expected);
}

// A stored job whose file cannot be listed any more is shown as missing, not left in data.db
// unseen: the user sees it and can remove it.
TEST_F(WindowTest, StoredJobsComeBackAtStartAndThoseThatCannotBeListedShowAsMissing) {
    const auto fifo = dir() / "media" / "pipe.mp4";
    {
        // The inner scope destroys this window, and its store with it, before the second one opens
        // the same data.db.
        auto window = OpenWindow();
        const auto paths = AddFiles(*window, 4);
        window->run().OnJobFinished(0, 0, "");  // no task carries id 0: nothing happens
        // Written to the store alone, so the states seen in the second window can only have come
        // from loading.
        window->store().set_state(paths[1], JOB_SUCCEEDED, 0, std::string_view("http://h/1"));
        window->store().set_state(paths[2], JOB_FAILED, -1005, std::string_view(""));
        std::filesystem::remove(paths[3].toStdString());
        // Rows an earlier version stored without looking: a FIFO and a path never there.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // add_files answers for each path; [1] is the one that never existed. The store takes
        // paths without looking at the files, which is how such rows can arise.
        ASSERT_TRUE(window->store().add_files({Q(fifo), QStringLiteral("/nowhere/x.mp4")})[1]);
    }
    auto window = OpenWindow();
    EXPECT_EQ(window->model()->total_jobs(), 6);
    EXPECT_EQ(StateOf(*window, 0), JOB_WAITING);
    EXPECT_EQ(StateOf(*window, 1), JOB_SUCCEEDED);
    EXPECT_EQ(StateOf(*window, 2), JOB_FAILED);
    EXPECT_EQ(window->model()->job(2)->error, -1005);
    UploadListModel& model = *window->model();
    for (int row = 0; row < 6; ++row) {
        SCOPED_TRACE(row);
        // Row 3 is the file deleted above, row 4 the FIFO and row 5 the path that never existed.
        // Each check in the loop compares with `missing`, so it also proves that rows 0 to 2 are
        // not marked.
        const bool missing = row >= 3;
        EXPECT_EQ(model.index(row, UploadListModel::kNameColumn)
                      .data(UploadListModel::MissingRole)
                      .toBool(),
                  missing);
        EXPECT_EQ(CellText(*window, row, UploadListModel::kSizeColumn).isEmpty(), missing);
        // The tooltip of the name holds the missing text among other text, while that of the
        // progress column is exactly that text.
        EXPECT_EQ(model.ToolTipText(row, UploadListModel::kNameColumn)
                      .contains(UploadListModel::MissingFileText()),
                  missing);
        EXPECT_EQ(model.ToolTipText(row, UploadListModel::kProgressColumn) ==
                      UploadListModel::MissingFileText(),
                  missing);
    }
    EXPECT_EQ(StoredPaths(*window).size(), 6u);
    SavePicture(window->grab().toImage(), QStringLiteral("uploader-missing-jobs.png"));

    // Removable like any job.
    window->list()->selectRow(3);
    // selectRow replaces the selection and this call adds to it, so rows 3 and 5 are selected and
    // row 4 is not.
    window->list()->selectionModel()->select(
        window->list()->model()->index(5, UploadListModel::kNameColumn),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    window->DeleteSelected();
    EXPECT_EQ(model.total_jobs(), 4);
    const std::vector<QString> left = StoredPaths(*window);
    EXPECT_EQ(left.size(), 4u);
    // The FIFO in row 4 lay between the two deleted jobs. Finding it last shows that the selected
    // rows went and not a range.
    EXPECT_EQ(left.back(), Q(fifo));
}

// The add commands, a drop and a hand-over take only regular files this process may read; the
// others are not stored, and the user is told once per command.
TEST_F(WindowTest, OnlyReadableRegularFilesAreAddedAndTheOthersAreNamed) {
    const QString good = Q(Media("good.mp4", 10));
    const auto fifo = dir() / "media" / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const QString unreadable = Q(Media("unreadable.mp4", 10));
    std::filesystem::permissions(unreadable.toStdString(), std::filesystem::perms::none);
    // Permission bits do not stop root, so the unreadable cases would succeed there and have to be
    // skipped.
    const bool root = ::geteuid() == 0;  // root reads every file

    // A path AddJob must refuse. `skip` is set where this machine or user cannot produce the
    // refusal.
    struct Case {
        const char* name;
        QString path;
        bool skip;
    };
    const Case cases[] = {
        {"missing", Q(dir() / "media" / "gone.mp4"), false},
        {"FIFO", Q(fifo), false},
        {"folder", Q(dir() / "media"), false},
        {"unreadable", unreadable, root},
        {"shadow", QStringLiteral("/etc/shadow"), root || !QFileInfo::exists("/etc/shadow")},
    };
    std::vector<QString> told;
    auto window = OpenWindow();
    // Replaces the message box by a local list that is cleared for each case, which lets every
    // case check for exactly one message.
    window->tell = [&told](const QString& message) { told.push_back(message); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.skip) {
            std::printf("[ SKIPPED  ] %s: root may read it\n", c.name);
            continue;
        }
        told.clear();
        EXPECT_FALSE(window->AddJob(c.path));
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0],
                  QStringLiteral("无法添加“%1”：文件不存在、不可读或不是普通文件。").arg(c.path));
    }
    EXPECT_TRUE(StoredPaths(*window).empty());
    EXPECT_EQ(window->model()->total_jobs(), 0);

    // A drop: the good file goes in; one message names the others and counts them.
    told.clear();
    // Nine paths: the good one, the FIFO and seven that do not exist, gone-0 to gone-6. That makes
    // 1 + 7 = 8 refused.
    QStringList dropped = {good, Q(fifo)};
    for (int i = 0; i < 7; ++i) {
        dropped.push_back(Q(dir() / ("gone-" + std::to_string(i) + ".mp4")));
    }
    window->AddDroppedPaths(dropped);
    EXPECT_EQ(StoredPaths(*window), std::vector<QString>{good});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].startsWith(QStringLiteral("有 8 个文件无法添加"))) << told[0].toStdString();
    EXPECT_TRUE(told[0].contains(Q(fifo)));
    // The message names the first refused files and then breaks off with an ellipsis. The FIFO,
    // refused first, is named; gone-6, the last, is covered only by the count of 8.
    EXPECT_TRUE(told[0].endsWith(QStringLiteral("……")));
    EXPECT_FALSE(told[0].contains(dropped.back()));
}

TEST_F(WindowTest, DamagedDatabaseGivesAnEmptyListAndNoCrash) {
    // Has to be written before the window opens its store. The temporary stream closes at the end
    // of the statement, so all 10000 bytes are on disk by then.
    std::ofstream(dir() / "data.db", std::ios::binary) << std::string(10000, '\x7f');
    auto window = OpenWindow();
    EXPECT_FALSE(window->store().is_open());
    EXPECT_EQ(window->model()->rowCount(), 21);
    EXPECT_EQ(window->model()->total_jobs(), 0);
    EXPECT_EQ(window->total_label()->text(), "0个上传任务");
    // The file itself is good; the add fails because the store is not open. A job that cannot be
    // stored must not show up in the list either.
    EXPECT_FALSE(window->AddJob(Q(Media("a.mp4", 10))));
    EXPECT_EQ(window->model()->total_jobs(), 0);
}

TEST_F(WindowTest, ResetReturnsSelectedJobsToWaiting) {
    auto window = OpenWindow();
    const auto paths = AddFiles(*window, 3);
    window->AddJobRow(Q(Media("x", 1)), JOB_WAITING, 0);  // listed only, not stored
    // List and store are set separately, since each would otherwise keep its waiting state. The
    // reset then has something to undo in both.
    window->model()->SetState(0, JOB_SUCCEEDED, 0);
    window->model()->SetState(1, JOB_FAILED, 132);
    window->store().set_state(paths[0], JOB_SUCCEEDED, 0, std::string_view("u"));
    window->store().set_state(paths[1], JOB_FAILED, 132, std::string_view(""));
    EXPECT_EQ(window->succeeded_label()->text(), "1个上传成功");

    window->ResetSelected();  // nothing selected: no question
    EXPECT_TRUE(questions_.empty());

    window->list()->selectRow(0);
    window->list()->selectionModel()->select(
        window->list()->model()->index(1, UploadListModel::kNameColumn),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    window->ResetSelected();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0], "您确定要重置所有选中的上传任务状态吗?");
    EXPECT_EQ(StateOf(*window, 0), JOB_WAITING);
    EXPECT_EQ(StateOf(*window, 1), JOB_WAITING);
    EXPECT_EQ(ProgressCellText(*window, 1), "");
    EXPECT_EQ(window->succeeded_label()->text(), "0个上传成功");
    EXPECT_EQ(window->failed_label()->text(), "0个上传失败");
    std::vector<int> stored_states;
    window->store().load_all(
        [&](const QString&, int state, int) { stored_states.push_back(state); });
    // Three entries and not four, as the job in row 3 was never stored and resetting others must
    // not store it. The 0 is JOB_WAITING; the third job was waiting all along.
    EXPECT_EQ(stored_states, (std::vector<int>{0, 0, 0}));
}

TEST_F(WindowTest, ReportsForUnknownTasksChangeNothing) {
    auto window = OpenWindow();
    AddFiles(*window, 2);
    // Gives row 1 the task id 7. The redraw counter is connected only afterwards, so the start
    // itself is not counted.
    window->model()->JobStarted(1, 7, MonotonicMilliseconds());
    int redraws = 0;
    QObject::connect(window->model(), &QAbstractItemModel::dataChanged, [&] { ++redraws; });

    // None of these is 7: 0 is the id no task carries, 8 a neighbour and -1 a negative one. Row 0
    // has no task, so a lookup that matched idle jobs by id 0 would show up here.
    for (int32_t task : {0, 8, -1}) {
        window->run().OnJobProgress(task, 50, 100);
        window->run().OnJobFinished(task, 0, "http://h/x");
    }
    EXPECT_EQ(redraws, 0);
    EXPECT_EQ(StateOf(*window, 0), JOB_WAITING);
    EXPECT_EQ(StateOf(*window, 1), JOB_UPLOADING);
    EXPECT_EQ(window->model()->job(1)->progress, 0);
}

TEST_F(WindowTest, ProgressRedrawsOncePerPercentAndSurvivesZeroTotals) {
    auto window = OpenWindow();
    AddFiles(*window, 1);
    // Started a second in the past, so that the first report has a measurable time to divide by:
    // 1000 bytes in about 1000 ms.
    window->model()->JobStarted(0, 5, MonotonicMilliseconds() - 1000);
    // The pointer stays in use to the end of the test, so no job may be added or removed in
    // between.
    const UploadJob* job = window->model()->job(0);
    int redraws = 0;
    QObject::connect(window->model(), &QAbstractItemModel::dataChanged, [&] { ++redraws; });

    window->run().OnJobProgress(5, 0, 0);  // a total of 0: 0 %, which is shown already
    EXPECT_EQ(redraws, 0);
    window->run().OnJobProgress(5, 1000, 100000);  // 1 %, 1000 bytes in about a second
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(job->progress, 1);
    EXPECT_TRUE(CellText(*window, 0, UploadListModel::kSpeedColumn).endsWith(" KB"));
    const QString speed = CellText(*window, 0, UploadListModel::kSpeedColumn);
    // 1500 of 100000 is 1.5 %, cut to 1. The speed is refreshed along with the percentage, so its
    // text stays the same too.
    window->run().OnJobProgress(5, 1500, 100000);  // still 1 %: nothing changes
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(CellText(*window, 0, UploadListModel::kSpeedColumn), speed);

    // A new percentage within the same millisecond as the last shown change is left out whole.
    const int64_t shown = job->last_tick;
    // 2000 of 100000 would be 2 %, but no time has passed since `last_tick`. The call returns
    // false and the progress stays at 1; 500 ms later the same numbers are accepted.
    EXPECT_FALSE(window->model()->JobProgressed(0, 2000, 100000, shown));
    EXPECT_EQ(job->progress, 1);
    EXPECT_TRUE(window->model()->JobProgressed(0, 2000, 100000, shown + 500));
    EXPECT_EQ(job->progress, 2);
    EXPECT_EQ(redraws, 2);
}

// The commands that ask for a path: an answer adds or exports, a cancel does nothing.
TEST_F(WindowTest, PathCommandsAddAndExport) {
    auto window = OpenWindow();
    QString answer;
    QStringList files;
    // Both choosers share one lambda that reads `answer` by reference, so each later assignment
    // sets the next reply. An empty string stands for a cancelled dialog.
    window->choose_folder = window->choose_export_file = [&answer] { return answer; };
    window->choose_files = [&files] { return files; };
    window->RunCommand(CUploaderDialog::kCmdAddFile);  // cancelled
    window->RunCommand(CUploaderDialog::kCmdAddFolder);
    EXPECT_EQ(window->model()->total_jobs(), 0);

    const QString single = Q(Media("single.mp4", 10));
    files = {single};
    window->RunCommand(CUploaderDialog::kCmdAddFile);
    EXPECT_EQ(window->model()->total_jobs(), 1);

    // Several files at once, in the order chosen; one already listed and one gone are left
    // out, and the gone one is named.
    const QString second = Q(Media("second.mp4", 10));
    const QString third = Q(Media("third.mp4", 10));
    const QString gone = Q(dir() / "gone.mp4");
    // New, already listed, not there, new. The expected rows 1 and 2 are `third` and `second`: the
    // order chosen, not the order of creation or of names.
    files = {third, single, gone, second};
    window->RunCommand(CUploaderDialog::kCmdAddFile);
    EXPECT_EQ(window->model()->total_jobs(), 3);
    EXPECT_EQ(window->model()->job(1)->path, third);
    EXPECT_EQ(window->model()->job(2)->path, second);
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_TRUE(told_[0].contains(gone)) << told_[0].toStdString();
    EXPECT_FALSE(told_[0].contains(second));
    // One range from row 1 to row 2, replacing any earlier selection. Deleting both leaves
    // `single` as the only job for the folder and export steps.
    window->list()->selectionModel()->select(
        QItemSelection(window->list()->model()->index(1, 0), window->list()->model()->index(2, 0)),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    answer_ = true;
    window->DeleteSelected();
    EXPECT_EQ(window->model()->total_jobs(), 1);

    const auto folder = dir() / "folder";
    std::filesystem::create_directories(folder);
    WriteFile(folder / "x.mp4", 10);
    WriteFile(folder / "y.mp4", 10);
    answer = Q(folder);
    window->RunCommand(CUploaderDialog::kCmdAddFolder);
    ASSERT_TRUE(
        WaitUntil([&] { return window->handed_over_backlog() == 0; }, std::chrono::seconds(30)));
    // One job was left and the folder brings two.
    EXPECT_EQ(window->model()->total_jobs(), 3);

    // The link and the state are given to the store alone, so the exported lines below show that
    // they are taken from there.
    window->store().set_state(single, JOB_SUCCEEDED, 0, std::string_view("http://h/s"));
    window->list()->selectRow(1);  // the export ignores the selection
    // An export runs on a thread of its own; a slow one goes on after the command returns.
    const auto exported = [&] { return window->list_work() == nullptr; };
    answer = Q(dir() / "succeeded.txt");
    window->RunCommand(CUploaderDialog::kCmdExportSucceeded);
    ASSERT_TRUE(WaitUntil(exported));
    answer = Q(dir() / "all.txt");
    window->RunCommand(CUploaderDialog::kCmdExportAll);
    ASSERT_TRUE(WaitUntil(exported));

    auto read = [](const std::filesystem::path& path) {
        // Binary mode keeps the \r\n line ends as they were written, so they are part of the
        // comparison.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Each line holds path, link, state and error. The succeeded job gives state 3 and error 0;
    // the two waiting ones below have an empty link and state 0, hence ",,0,0".
    EXPECT_EQ(read(dir() / "succeeded.txt"), single.toStdString() + ",http://h/s,3,0\r\n");
    EXPECT_EQ(read(dir() / "all.txt"), single.toStdString() + ",http://h/s,3,0\r\n" +
                                           (folder / "x.mp4").string() + ",,0,0\r\n" +
                                           (folder / "y.mp4").string() + ",,0,0\r\n");
}

TEST_F(WindowTest, OverLongTokenValueFailsTheJobWholeAndTheRunMovesOn) {
    auto window = OpenWindow();  // the job fails before it would reach the engine
    AddFiles(*window, 2);
    window->user_info().access_key = QStringLiteral("ak");
    window->user_info().secret_key = QStringLiteral("sk");
    // Both keys are filled in, which leaves the 5000 characters here as the over-long value.
    window->user_info().file_key = QString(5000, u'k');
    window->ToggleRun();
    // Checked without waiting: both jobs fail inside ToggleRun, and the run ends by itself as none
    // is left.
    EXPECT_FALSE(window->is_running());
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(ProgressCellText(*window, row), "上传失败: -1002") << row;
    }
    EXPECT_EQ(window->failed_label()->text(), "2个上传失败");
    std::vector<std::pair<int, int>> stored;
    window->store().load_all(
        [&](const QString&, int state, int error) { stored.emplace_back(state, error); });
    // State 4 is JOB_FAILED. Two equal entries show that the first failure did not stop the run
    // before the second job, and that both were stored.
    EXPECT_EQ(stored, (std::vector<std::pair<int, int>>{{4, -1002}, {4, -1002}}));
}

// A large folder is added in steps from the event loop, with the progress bar showing how far
// it is: the command returns before any file is added, the loop keeps turning, and in the end
// every file is listed and stored once.
TEST_F(WindowTest, TheAddFolderCommandAddsInStepsAndTheWindowKeepsAnswering) {
    constexpr int kFiles = 4000;
    const auto folder = dir() / "many";
    std::filesystem::create_directories(folder);
    // Counting from 100000 gives all names six digits, so sorting by name equals sorting by number
    // and the first and last stored paths can be predicted.
    for (int i = 0; i < kFiles; ++i)
        WriteFile(folder / ("f" + std::to_string(100000 + i) + ".mp4"), 1);
    auto window = ShownWindow();
    window->choose_folder = [&folder] { return Q(folder); };

    int turns = 0;
    QTimer ticker;
    // A timer with interval 0 fires whenever the event loop turns, so `turns` rises only if the
    // adding gives control back between its steps.
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start();
    window->RunCommand(CUploaderDialog::kCmdAddFolder);
    EXPECT_EQ(window->model()->total_jobs(), 0);
    // The folder waits as a single entry, whatever the number of files in it, and is not read
    // before the event loop runs.
    EXPECT_EQ(window->handed_over_backlog(), 1u);
    EXPECT_TRUE(window->add_progress()->isVisible());
    ASSERT_TRUE(
        WaitUntil([&] { return window->handed_over_backlog() == 0; }, std::chrono::seconds(120)));
    ticker.stop();
    EXPECT_GT(turns, 0);
    EXPECT_FALSE(window->add_progress()->isVisible());
    EXPECT_EQ(window->model()->total_jobs(), kFiles);
    const auto stored = StoredPaths(*window);
    ASSERT_EQ(stored.size(), size_t(kFiles));
    EXPECT_EQ(stored.front(), Q(folder / "f100000.mp4"));
    // The last name is f103999.mp4, from 100000 + 4000 - 1.
    EXPECT_EQ(stored.back(), Q(folder / ("f" + std::to_string(100000 + kFiles - 1) + ".mp4")));
    EXPECT_TRUE(told_.empty());
}

TEST_F(WindowTest, ADroppedFolderOfManyFilesGoesInStepsInTheOrderDropped) {
    // Five times the size of the test above, so that the work is spread over several steps and
    // ticks fall between them.
    constexpr int kFiles = 20000;
    const auto folder = dir() / "many";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(folder / ("f" + std::to_string(100000 + i) + ".mp4")).put('x');
    const QString after = Q(Media("after.mp4", 10));
    auto window = ShownWindow();

    int turns_with_backlog = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { turns_with_backlog += window->handed_over_backlog() > 0 ? 1 : 0; });
    ticker.start();
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(Q(folder)), QUrl::fromLocalFile(after)});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window->list()->viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window->list()->viewport(), &drop);
    // Read straight after the drop, before the event loop has run again. The full number would be
    // 20000 from the folder plus the single file.
    EXPECT_LT(window->model()->total_jobs(), kFiles + 1) << "not all at once";
    ASSERT_TRUE(
        WaitUntil([&] { return window->handed_over_backlog() == 0; }, std::chrono::seconds(120)));
    ticker.stop();
    EXPECT_GT(turns_with_backlog, 0);
    const auto stored = StoredPaths(*window);
    ASSERT_EQ(stored.size(), size_t(kFiles + 1));
    EXPECT_EQ(stored.front(), Q(folder / "f100000.mp4"));
    // The folder fills places 0 to 19999 and the single file has to come at 20000. Although it
    // could be added at once, it must not overtake the folder dropped before it.
    EXPECT_EQ(stored[kFiles - 1], Q(folder / ("f" + std::to_string(100000 + kFiles - 1) + ".mp4")));
    EXPECT_EQ(stored.back(), after);
    EXPECT_TRUE(told_.empty());
}

}  // namespace
