// The user information dialog: fields, masking, and what OK, Cancel, Escape and close keep.
#include "bitmap_button.h"
#include "uploader_test_support.h"
#include "user_info_dialog.h"

#include <QLineEdit>
#include <QRadioButton>

namespace {

using namespace uploader_test;

// Checks the user information dialog by driving it as a user would and then reading what the
// window kept. Each test but the drag test opens it from a window, acts on it inside its modal
// loop and, once it has closed, looks at the window's user_info(), where accepted values end up.
// The drag test shows a dialog of its own and sends it mouse events.
class UserInfoTest : public WindowFixture {
  protected:
    // Opens the dialog from the window's button, lets `edit` act on it, and waits until closed.
    void OpenAndDo(CUploaderDialog& window, std::function<void(CUserInfoDialog&)> edit) {
        // Blocks until the dialog closes, so `edit` has to end it by a button, a key or reject().
        // That also lets tests pass lambdas capturing locals by reference.
        OpenUserInfoAndDo(window, std::move(edit));
    }

    static void Type(CUserInfoDialog& dialog, const UserInfo& values) {
        dialog.access_key_edit()->setText(values.access_key);
        dialog.secret_key_edit()->setText(values.secret_key);
        dialog.file_key_edit()->setText(values.file_key);
        dialog.callback_url_edit()->setText(values.callback_url);
        (values.is_public ? dialog.public_button() : dialog.private_button())->setChecked(true);
    }

    // EXPECT on each field rather than one comparison: a failure names the field that differs and
    // the rest are still checked.
    static void ExpectSame(const UserInfo& a, const UserInfo& b) {
        EXPECT_EQ(a.access_key, b.access_key);
        EXPECT_EQ(a.secret_key, b.secret_key);
        EXPECT_EQ(a.file_key, b.file_key);
        EXPECT_EQ(a.callback_url, b.callback_url);
        EXPECT_EQ(a.is_public, b.is_public);
    }
};

TEST_F(UserInfoTest, FirstOpeningIsEmptyAndPublicWithTheSecretMasked) {
    auto window = OpenWindow();
    OpenAndDo(*window, [](CUserInfoDialog& dialog) {
        EXPECT_EQ(dialog.access_key_edit()->text(), "");
        EXPECT_EQ(dialog.secret_key_edit()->text(), "");
        EXPECT_EQ(dialog.file_key_edit()->text(), "");
        EXPECT_EQ(dialog.callback_url_edit()->text(), "");
        EXPECT_TRUE(dialog.public_button()->isChecked());
        EXPECT_FALSE(dialog.private_button()->isChecked());
        // Masking changes only what is painted; text() still returns the real secret, so the other
        // tests can compare it.
        EXPECT_EQ(dialog.secret_key_edit()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog.size(), QSize(392, 251));
        // In dialog coordinates: OK covers x 196 to 275 and Cancel starts at 292, a gap of 16
        // pixels; Cancel ends 20 pixels short of the 392 width.
        EXPECT_EQ(dialog.ok_button()->geometry(), QRect(196, 211, 80, 20));
        EXPECT_EQ(dialog.cancel_button()->geometry(), QRect(292, 211, 80, 20));
        EXPECT_EQ(dialog.close_button()->geometry(), QRect(369, 6, 12, 12));
        EXPECT_EQ(dialog.ok_button()->idle_bitmap(), 147);
        EXPECT_EQ(dialog.cancel_button()->idle_bitmap(), 145);
        dialog.reject();
    });
    ExpectSame(window->user_info(), UserInfo{});
}

TEST_F(UserInfoTest, OkKeepsTheValuesAndTheyAreShownAgain) {
    auto window = OpenWindow();
    // A space, a quote, non-ASCII text, a URL query and private access: a field altered on the way
    // or left at its first-opening value shows up.
    const UserInfo typed{"ak 1", "s3cr\"t", "防重名", "http://cb/x?a=1", false};
    OpenAndDo(*window, [&](CUserInfoDialog& dialog) {
        Type(dialog, typed);
        dialog.ok_button()->click();
    });
    ExpectSame(window->user_info(), typed);

    OpenAndDo(*window, [&](CUserInfoDialog& dialog) {
        ExpectSame(dialog.Values(), typed);
        EXPECT_TRUE(dialog.private_button()->isChecked());
        // Sent to a line edit, not to the OK button, so the dialog itself has to turn Enter into
        // OK.
        QTest::keyClick(dialog.access_key_edit(), Qt::Key_Return);  // Enter is OK
    });
    ExpectSame(window->user_info(), typed);
}

TEST_F(UserInfoTest, CancelEscapeAndCloseKeepTheEarlierValues) {
    auto window = OpenWindow();
    const UserInfo earlier{"ak", "sk", "", "", true};
    window->user_info() = earlier;
    // Differs from `earlier` in every field, so a single one that leaks through is noticed.
    const UserInfo changed{"other", "other", "k", "u", false};
    const std::vector<std::pair<const char*, std::function<void(CUserInfoDialog&)>>> endings = {
        {"cancel", [](CUserInfoDialog& d) { d.cancel_button()->click(); }},
        {"escape",
         [](CUserInfoDialog& d) { QTest::keyClick(d.secret_key_edit(), Qt::Key_Escape); }},
        {"close", [](CUserInfoDialog& d) { d.close_button()->click(); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        // `end` is a structured binding, which C++17 lambdas cannot capture directly; the
        // init-capture copies it.
        OpenAndDo(*window, [&, end = end](CUserInfoDialog& dialog) {
            Type(dialog, changed);
            end(dialog);
        });
        ExpectSame(window->user_info(), earlier);
    }
}

TEST_F(UserInfoTest, DraggedByItsTop23Pixels) {
    CUserInfoDialog dialog(UserInfo{});
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // Presses at height y, moves by (10, 5), releases, and returns how far the dialog went.
    // sendEvent delivers at once, so pos() can be read without waiting.
    auto drag = [&dialog](int y) {
        const QPoint start = dialog.pos();
        const QPoint press(150, y);
        QMouseEvent down(QEvent::MouseButtonPress, QPointF(press),
                         QPointF(dialog.mapToGlobal(press)), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&dialog, &down);
        QMouseEvent move(QEvent::MouseMove, QPointF(press + QPoint(10, 5)),
                         QPointF(dialog.mapToGlobal(press) + QPoint(10, 5)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &move);
        // mapToGlobal runs after the move: if the dialog followed by (10, 5), the same local point
        // is again under the pointer.
        QMouseEvent up(QEvent::MouseButtonRelease, QPointF(press),
                       QPointF(dialog.mapToGlobal(press)), Qt::LeftButton, Qt::NoButton,
                       Qt::NoModifier);
        QApplication::sendEvent(&dialog, &up);
        return dialog.pos() - start;
    };
    // Rows count from 0, so 22 is the last of the 23 that drag and 23 the first that does not.
    EXPECT_EQ(drag(22), QPoint(10, 5));
    EXPECT_EQ(drag(23), QPoint(0, 0));
}

// The edits, the checked access radio button, OK and Cancel are tab stops in that order, and
// Enter presses the button that has the focus.
TEST_F(UserInfoTest, TabReachesOkAndCancelAndEnterPressesThem) {
    auto window = OpenWindow();
    // From the file key edit, one Tab reaches the radio button, two reach OK and three reach
    // Cancel.
    const struct {
        int tabs_after_file_key;
        bool accepted;
    } cases[] = {{2, true}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tabs_after_file_key);
        // Clears what the accepted case stored; otherwise "typed" would still be there after
        // Cancel and look accepted.
        window->user_info() = UserInfo{};
        OpenAndDo(*window, [&](CUserInfoDialog& dialog) {
            dialog.activateWindow();
            // Without an active window focusWidget() is null and the keys below would have no
            // target.
            ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
            dialog.access_key_edit()->setText(QStringLiteral("typed"));
            QWidget* const order[] = {dialog.access_key_edit(),   dialog.secret_key_edit(),
                                      dialog.callback_url_edit(), dialog.file_key_edit(),
                                      dialog.public_button(),     dialog.ok_button(),
                                      dialog.cancel_button()};
            dialog.access_key_edit()->setFocus();
            for (size_t i = 1; i < std::size(order); ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                EXPECT_EQ(QApplication::focusWidget(), order[i]) << i;
            }
            dialog.file_key_edit()->setFocus();
            for (int i = 0; i < c.tabs_after_file_key; ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            }
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        });
        EXPECT_EQ(window->user_info().access_key == QStringLiteral("typed"), c.accepted);
    }
}

}  // namespace
