// The window without a mouse: the Tab order and its focus mark, the shortcuts and where they are
// shown, Home and End in the list, the user information dialog's radio buttons, and what a
// screen reader is told about the buttons and the list.
#include "bitmap_button.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"
#include "user_info_dialog.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QSignalSpy>

namespace {

using namespace uploader_test;

// Tests start from a shown window, or a dialog of their own, and send keys to whichever widget has
// the focus, as a user without a mouse would.
class KeyboardTest : public WindowFixture {
  protected:
    // Without an argument the key goes to the widget that has the focus now, so repeated calls
    // walk the window.
    static void Tab(QWidget* from = nullptr) {
        QWidget* target = from ? from : QApplication::focusWidget();
        // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
        // focus check.
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, Qt::Key_Tab);
    }
};

TEST_F(KeyboardTest, TabWalksTheToolbarTheListAndTheWindowButtons) {
    auto window = ShownWindow();
    // The walk starts on the button that also ends the expected list, so seven Tabs must close the
    // circle.
    window->add_folder_button()->setFocus(Qt::TabFocusReason);
    const std::vector<QWidget*> expected = {window->add_file_button(),  window->run_button(),
                                            window->user_info_button(), window->list(),
                                            window->minimize_button(),  window->close_button(),
                                            window->add_folder_button()};
    for (QWidget* next : expected) {
        Tab();
        EXPECT_EQ(QApplication::focusWidget(), next)
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                            : "nothing");
    }
    // Shift+Tab goes back.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    // The walk ended on the add folder button, and one step back from there crosses the seam of
    // the circle to the close button.
    EXPECT_EQ(QApplication::focusWidget(), window->close_button());

    // A click does not take the focus from the list.
    window->list()->setFocus(Qt::MouseFocusReason);
    // An empty list stands for a cancelled file dialog, so the click adds nothing and opens no
    // real dialog.
    window->choose_files = [] { return QStringList(); };
    QTest::mouseClick(window->add_file_button(), Qt::LeftButton);
    EXPECT_EQ(QApplication::focusWidget(), window->list());
}

TEST_F(KeyboardTest, AFocusedButtonHasAVisibleFrameAndTakesSpaceAndEnter) {
    auto window = ShownWindow();
    int asked = 0;
    window->choose_files = [&asked] {
        ++asked;
        return QStringList();
    };
    for (BitmapButton* button :
         {window->add_file_button(), window->user_info_button(), window->close_button()}) {
        SCOPED_TRACE(button->accessibleName().toStdString());
        // The button must be without the focus for the idle picture, or there would be nothing to
        // compare the focused one with.
        window->list()->setFocus();
        const QImage idle = button->grab().toImage();
        button->setFocus(Qt::TabFocusReason);
        const QImage focused = button->grab().toImage();
        // The frame runs along every edge; without the focus none of it is there.
        for (const QPoint corner : {QPoint(0, 0), QPoint(idle.width() - 1, idle.height() - 1),
                                    QPoint(idle.width() / 2, 0), QPoint(0, idle.height() / 2)}) {
            // The bottom right corner lies on both the bottom and the right edge, so these four
            // points touch all four sides.
            EXPECT_EQ(focused.pixelColor(corner), BitmapButton::kFocusMark) << corner.x();
            // Shows that the colour comes from the focus and is not part of the button's own
            // picture.
            EXPECT_NE(idle.pixelColor(corner), BitmapButton::kFocusMark) << corner.x();
        }
    }
    SavePicture(window->grab().toImage(), QStringLiteral("focus-mark.png"));

    window->add_file_button()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window->add_file_button(), Qt::Key_Space);
    QTest::keyClick(window->add_file_button(), Qt::Key_Return);
    // One call for Space and one for Return; a key that fired twice would fail as well.
    EXPECT_EQ(asked, 2);
}

TEST_F(KeyboardTest, ShortcutsRunTheCommandsAndAreShownInTipsAndMenu) {
    auto window = ShownWindow();
    std::vector<QString> asked;
    window->choose_files = [&asked] {
        asked.push_back("file");
        return QStringList();
    };
    window->choose_folder = [&asked] {
        asked.push_back("folder");
        return QString();
    };
    // Sent to the window and not to a button, so the keys have to work as shortcuts.
    QTest::keyClick(window.get(), Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(window.get(), Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(asked, (std::vector<QString>{"file", "folder"}));

    // Start with keys entered and nothing to upload: it says so, and no run starts. Stop does
    // nothing while no run goes on.
    window->user_info().access_key = QStringLiteral("ak");
    window->user_info().secret_key = QStringLiteral("sk");
    std::vector<QString> informed;
    window->inform = [&informed](const QString& message) { informed.push_back(message); };
    QSignalSpy ended(window.get(), &CUploaderDialog::runEnded);
    // Tried first, while no message has been given yet, so that anything Stop said would show up
    // in the list.
    QTest::keyClick(window.get(), Qt::Key_F5, Qt::ShiftModifier);
    EXPECT_TRUE(informed.empty());
    QTest::keyClick(window.get(), Qt::Key_F5);
    EXPECT_EQ(informed.size(), 1u);
    // A run that started and ended at once would leave is_running false as well; the signal count
    // rules that out.
    EXPECT_EQ(ended.size(), 0);
    EXPECT_FALSE(window->is_running());

    bool dialog_opened = false;
    // Set up before the key is sent, because a modal dialog can run its own event loop inside that
    // call. Rejecting the dialog lets such a loop end.
    WhenModalOpens([&](QWidget* dialog) {
        // The cast gives null for any other dialog, so the flag stays false and the wait below
        // fails.
        dialog_opened = qobject_cast<CUserInfoDialog*>(dialog) != nullptr;
        qobject_cast<QDialog*>(dialog)->reject();
    });
    QTest::keyClick(window.get(), Qt::Key_I, Qt::ControlModifier);
    EXPECT_TRUE(WaitUntil([&] { return dialog_opened; }, std::chrono::seconds(10)));

    const struct {
        BitmapButton* button;
        const char* tip;
    } tips[] = {{window->add_folder_button(), "添加目录 (Ctrl+Shift+O)"},
                {window->add_file_button(), "添加文件 (Ctrl+O)"},
                {window->run_button(), "开始上传 (F5)"},
                {window->user_info_button(), "用户信息 (Ctrl+I)"}};
    for (const auto& t : tips) {
        EXPECT_EQ(t.button->toolTip(), QString::fromUtf8(t.tip));
    }

    // The menu's items carry the same keys; their texts stay as they are.
    std::map<int, QKeySequence> shown;
    const auto menu = window->CreateContextMenu();
    for (QAction* action : menu->actions()) {
        // Items without a key are left out of the map rather than stored with an empty one.
        if (!action->isSeparator() && !action->shortcut().isEmpty()) {
            shown[action->data().toInt()] = action->shortcut();
        }
    }
    const std::map<int, QKeySequence> expected = {
        {CUploaderDialog::kCmdAddFolder, QKeySequence("Ctrl+Shift+O")},
        {CUploaderDialog::kCmdAddFile, QKeySequence("Ctrl+O")},
        {CUploaderDialog::kCmdStartUpload, QKeySequence("F5")},
        {CUploaderDialog::kCmdStopUpload, QKeySequence("Shift+F5")},
        {CUploaderDialog::kCmdMoveUp, QKeySequence("Ctrl+Up")},
        {CUploaderDialog::kCmdMoveDown, QKeySequence("Ctrl+Down")},
        {CUploaderDialog::kCmdMoveToTop, QKeySequence("Ctrl+Shift+Up")},
        {CUploaderDialog::kCmdMoveToBottom, QKeySequence("Ctrl+Shift+Down")},
        {CUploaderDialog::kCmdCopyUrl, QKeySequence("Ctrl+C")},
        {CUploaderDialog::kCmdSettings, QKeySequence("Ctrl+,")},
        {CUploaderDialog::kCmdFind, QKeySequence("Ctrl+F")}};
    // Comparing whole maps works both ways: a missing or different key fails, and so does a key on
    // an item not listed above, such as hold or release.
    EXPECT_EQ(shown, expected);
}

TEST_F(KeyboardTest, HomeAndEndGoToTheFirstRowAndTheLastJob) {
    auto window = ShownWindow();
    CUploadListCtrl* list = window->list();
    // Both sizes use the same window, so the second pass adds jobs 3 to 29 to the three already
    // there.
    for (const int jobs : {3, 30}) {
        SCOPED_TRACE(jobs);
        while (window->model()->total_jobs() < jobs) {
            // The number of jobs so far also names the next file, f0.mp4 onwards, so no path is
            // added twice.
            const int n = window->model()->total_jobs();
            ASSERT_TRUE(window->AddJob(Q(Media("f" + std::to_string(n) + ".mp4", 10))));
        }
        list->setFocus();
        // Starting on row 1 means that neither End nor Home can pass by staying where it is.
        list->setCurrentIndex(window->list()->model()->index(1, UploadListModel::kNameColumn));
        QTest::keyClick(list, Qt::Key_End);
        // With 3 jobs this is row 2: End stops at the last job and not at the placeholder rows
        // that fill up a short list.
        EXPECT_EQ(list->currentIndex().row(), jobs - 1);
        EXPECT_EQ(list->SelectedRows(), std::vector<int>{jobs - 1});
        QTest::keyClick(list, Qt::Key_Home);
        EXPECT_EQ(list->currentIndex().row(), 0);
        QTest::keyClick(list, Qt::Key_End, Qt::ControlModifier);
        EXPECT_EQ(list->currentIndex().row(), jobs - 1);
        // Shift extends the selection over the whole way.
        QTest::keyClick(list, Qt::Key_Home, Qt::ShiftModifier);
        // The selection is anchored at the last job, where Ctrl+End left it, so reaching row 0
        // takes in every job: rows 0 to 2 make 3.
        EXPECT_EQ(list->SelectedRows().size(), size_t(jobs));
    }
}

TEST_F(KeyboardTest, TheAccessRadioButtonsAreReachedAndChosenByKeys) {
    UserInfo values;
    // Starts as public, so that the arrow key has a change to make and the final check cannot pass
    // on the initial value.
    values.is_public = true;
    CUserInfoDialog dialog(values);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    // The field just before the pair, so a single Tab must land on the checked radio button.
    dialog.file_key_edit()->setFocus(Qt::TabFocusReason);
    Tab();
    EXPECT_EQ(QApplication::focusWidget(), dialog.public_button());
    // Within the pair an arrow key both moves the focus and checks the button it reaches.
    QTest::keyClick(dialog.public_button(), Qt::Key_Right);
    EXPECT_TRUE(dialog.private_button()->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), dialog.private_button());
    // One stop for the pair: the next Tab reaches 记住密钥 where the desktop keeps keys, then OK.
    Tab();
    // There may be no check box, and Tab passes over a disabled one; in both cases the Tab above
    // has already reached OK.
    if (auto* remember = dialog.findChild<QCheckBox*>(); remember && remember->isEnabled()) {
        EXPECT_EQ(QApplication::focusWidget(), remember);
        Tab();
    }
    EXPECT_EQ(QApplication::focusWidget(), dialog.ok_button());
    QTest::keyClick(dialog.ok_button(), Qt::Key_Space);
    // The dialog was opened with show, which does not block, so its result can be read here after
    // the key press.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.Values().is_public);
}

TEST_F(KeyboardTest, ScreenReadersHearChineseNamesAndDescriptions) {
    auto window = ShownWindow();
    const struct {
        QWidget* widget;
        QAccessible::Role role;
        const char* name;
    } cases[] = {
        {window->add_folder_button(), QAccessible::Button, "添加目录"},
        {window->add_file_button(), QAccessible::Button, "添加文件"},
        {window->run_button(), QAccessible::Button, "开始上传"},
        {window->user_info_button(), QAccessible::Button, "用户信息"},
        {window->minimize_button(), QAccessible::Button, "最小化"},
        {window->close_button(), QAccessible::Button, "关闭"},
        {window->list(), QAccessible::Table, "上传任务列表"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Qt owns the returned interface and keeps it in its cache, so the test must not delete
        // it.
        QAccessibleInterface* said = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(said, nullptr);
        EXPECT_EQ(said->role(), c.role);
        EXPECT_EQ(said->text(QAccessible::Name), QString::fromUtf8(c.name));
        const QString description = said->text(QAccessible::Description);
        EXPECT_FALSE(description.isEmpty());
        // Chinese, as the rest of the window.
        EXPECT_TRUE(std::any_of(description.begin(), description.end(), [](QChar ch) {
            // One Han character is enough, so a description may also contain Latin text such as
            // the name of a key.
            return ch.script() == QChar::Script_Han;
        })) << description.toStdString();
        // A screen reader is told that the keyboard can reach the widget, in line with the Tab
        // walk above.
        EXPECT_TRUE(said->state().focusable);
    }
}

}  // namespace
