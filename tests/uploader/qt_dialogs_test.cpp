// Qt's own dialogs speak the interface's language: the file dialog and the message boxes that
// the window opens, driven as the user meets them.
#include "settings_dialog.h"
#include "upload_list_ctrl.h"
#include "uploader_test_support.h"
#include "user_info_dialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <functional>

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
    QString title;
    WhenModalOpens([&buttons, &title](QWidget* box) {
        title = box->windowTitle();
        for (QAbstractButton* button : box->findChildren<QAbstractButton*>()) {
            buttons.push_back(button->text());
        }
        static_cast<QMessageBox*>(box)->reject();
    });
    window->AddJob(Q(Media("a.mp4", 10)));
    window->list()->selectRow(0);
    window->DeleteSelected();
    EXPECT_EQ(title, CUploaderDialog::ProgramTitle());
    EXPECT_TRUE(buttons.contains(QStringLiteral("确定"))) << buttons.join(',').toStdString();
    EXPECT_TRUE(buttons.contains(QStringLiteral("取消"))) << buttons.join(',').toStdString();
    EXPECT_EQ(window->model()->total_jobs(), 1);  // cancelled
}

// Return, pressed by habit in either question asked at quitting, keeps the window and what it
// does; quitting must be chosen.
TEST_F(QtDialogsTest, ReturnInAQuitQuestionKeepsGoing) {
    auto window = std::make_unique<CUploaderDialog>(UploaderOptions{db_path(), false});
    const struct {
        const char* keep;
        std::function<bool()> ask;
    } questions[] = {
        {"继续上传", [&window] { return window->confirm_quit(); }},
        {"继续重试", [&window] { return window->confirm_unsaved_quit(QStringLiteral("?")); }},
    };
    for (const auto& question : questions) {
        SCOPED_TRACE(question.keep);
        QString default_text;
        QString title;
        WhenModalOpens([&default_text, &title](QWidget* widget) {
            auto* box = static_cast<QMessageBox*>(widget);
            title = box->windowTitle();
            if (box->defaultButton()) {
                default_text = box->defaultButton()->text();
            }
            QTest::keyClick(box, Qt::Key_Return);
            if (box->isVisible()) {
                box->reject();  // Return did nothing: the test goes on
            }
        });
        EXPECT_FALSE(question.ask());
        EXPECT_EQ(default_text, QString::fromUtf8(question.keep));
        EXPECT_EQ(title, CUploaderDialog::ProgramTitle());
    }
}

// 开始上传 with nothing the run would start says so, and asks for no keys; with a job to upload
// and no keys, the keys are asked for as before.
TEST_F(QtDialogsTest, ARunWithNothingToUploadSaysSoWithoutAskingForKeys) {
    struct Case {
        const char* name;
        std::function<void(CUploaderDialog&)> prepare;
        bool says;
    };
    const Case cases[] = {
        {"empty list", [](CUploaderDialog&) {}, true},
        {"only finished",
         [this](CUploaderDialog& window) {
             ASSERT_TRUE(window.AddJob(Q(Media("done.mp4", 10))));
             window.model()->SetState(0, JOB_SUCCEEDED, 0);
         },
         true},
        {"only held",
         [this](CUploaderDialog& window) {
             ASSERT_TRUE(window.AddJob(Q(Media("held.mp4", 10))));
             window.list()->selectRow(0);
             window.RunCommand(CUploaderDialog::kCmdHold);
         },
         true},
        {"one waiting",
         [this](CUploaderDialog& window) {
             ASSERT_TRUE(window.AddJob(Q(Media("waiting.mp4", 10))));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = OpenWindow(false, Q(dir() / (std::string(c.name) + ".db")));
        QStringList informed;
        window->inform = [&informed](const QString& message) { informed.push_back(message); };
        c.prepare(*window);
        // Any dialog that opens is the key prompt: noted and cancelled, so nothing waits on it.
        QStringList opened;
        QTimer watch;
        watch.setInterval(10);
        QObject::connect(&watch, &QTimer::timeout, [&opened] {
            if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) {
                opened.push_back(QString::fromUtf8(modal->metaObject()->className()));
                static_cast<QDialog*>(modal)->reject();
            }
        });
        watch.start();
        window->RunCommand(CUploaderDialog::kCmdStartUpload);
        watch.stop();
        EXPECT_EQ(informed.size(), c.says ? 1 : 0) << informed.join('|').toStdString();
        EXPECT_EQ(opened, c.says ? QStringList() : QStringList{QStringLiteral("CUserInfoDialog")});
        EXPECT_FALSE(window->run().busy());
    }
}

// Both dialogs that hold keys and settings come with the window system's frame: moved, closed
// and listed by the desktop alike.
TEST_F(QtDialogsTest, BothKeyDialogsAreFramedAlike) {
    CUserInfoDialog user_info{UserInfo()};
    SettingsDialog settings;
    for (QDialog* dialog : {static_cast<QDialog*>(&user_info), static_cast<QDialog*>(&settings)}) {
        SCOPED_TRACE(dialog->metaObject()->className());
        EXPECT_FALSE(dialog->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_EQ(dialog->windowType(), Qt::Dialog);
    }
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
