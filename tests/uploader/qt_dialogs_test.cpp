// Qt's own dialogs speak the interface's language: the file dialog and the message boxes that
// the window opens, driven as the user meets them.
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace {

using namespace uploader_test;

// One character between 4E00 and 9FFF, the main block of Chinese ideographs, is enough. "MP4 文件"
// passes, while an empty string or Chinese punctuation alone does not.
bool HasChinese(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff) {
            return true;
        }
    }
    return false;
}

class QtDialogsTest : public WindowFixture {};

TEST_F(QtDialogsTest, TheWindowsQuestionsAnswerWithChineseButtons) {
    // The window's own question box, not the fixture's stand-in.
    auto window = std::make_unique<CUploaderDialog>(UploaderOptions{db_path(), false});
    QStringList buttons;
    // Set up before DeleteSelected(), because the question is modal and the test gets no turn of
    // its own while the box is open. The button texts are copied out here, as the box may be gone
    // afterwards.
    WhenModalOpens([&buttons](QWidget* box) {
        for (QAbstractButton* button : box->findChildren<QAbstractButton*>()) {
            buttons.push_back(button->text());
        }
        // Rejecting answers the question with a no, which is why the job is still counted at the
        // end.
        static_cast<QMessageBox*>(box)->reject();
    });
    window->AddJob(Q(Media("a.mp4", 10)));
    window->list()->selectRow(0);
    window->DeleteSelected();
    EXPECT_TRUE(buttons.contains(QStringLiteral("确定"))) << buttons.join(',').toStdString();
    EXPECT_TRUE(buttons.contains(QStringLiteral("取消"))) << buttons.join(',').toStdString();
    EXPECT_EQ(window->model()->total_jobs(), 1);  // cancelled
}

TEST_F(QtDialogsTest, TheFileDialogSpeaksChinese) {
    auto window = OpenWindow();
    // A native dialog is drawn by the desktop and has no Qt labels or buttons to look through, so
    // Qt's own dialog is forced.
    window->choose_files = [&window] {
        return QFileDialog::getOpenFileNames(window.get(), QString(), QString(), QString(), nullptr,
                                             QFileDialog::DontUseNativeDialog);
    };
    QStringList texts;
    WhenModalOpens([&texts](QWidget* dialog) {
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            // HasChinese() is false for empty text, so a label that shows nothing would fail the
            // loop below.
            if (!label->text().isEmpty()) {
                texts.push_back(label->text());
            }
        }
        for (QAbstractButton* button :
             dialog->findChild<QDialogButtonBox*>()->findChildren<QAbstractButton*>()) {
            texts.push_back(button->text());
        }
        static_cast<QDialog*>(dialog)->reject();
    });
    window->RunCommand(CUploaderDialog::kCmdAddFile);
    // Had no dialog opened, the loop would have nothing to check and the test would pass.
    ASSERT_FALSE(texts.isEmpty());
    for (const QString& text : texts) {
        EXPECT_TRUE(HasChinese(text)) << text.toStdString();
    }
}

}  // namespace
