// The interface's language: English where the desktop's language is English, the Chinese texts as
// written everywhere else. The texts are read from real windows, dialogs, menus and message boxes
// made after the language was installed the way the program installs it.
#include "about_dialog.h"
#include "job_filter_model.h"
#include "job_format.h"
#include "quilloncloud/status_codes.h"
#include "settings_dialog.h"
#include "upload_list_ctrl.h"
#include "upload_run.h"
#include "uploader_test_support.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <fstream>
#include <map>
#include <utility>

namespace {

using namespace uploader_test;

using Texts = std::map<std::string, QString>;

// What each place shows, by the name the collector gives it.
const std::vector<std::pair<const char*, const char*>> kChinese = {
    {"title", "Quilloncloud 视频上传"},
    {"counters", "0个上传任务|0个上传成功|0个上传失败"},
    {"counters after one", "1个上传任务"},
    {"add folder", "添加目录/把一个目录中的文件加入上传任务列表"},
    {"add file", "添加文件/把一个文件加入上传任务列表"},
    {"run", "开始上传/依次上传列表中等待的文件"},
    {"run tip", "开始上传 (F5)"},
    {"user info", "用户信息/填写 Access Key、Secret Key 和文件属性"},
    {"minimize", "最小化/把窗口最小化"},
    {"close", "关闭/关闭上传工具"},
    {"list", "上传任务列表/每行一个上传任务：文件名、大小、上传进度或结果、上传速度"},
    {"header", "文件名|大小|进度|速度(KB/S)"},
    {"menu",
     "添加目录|添加文件|开始上传|停止上传|全选 (Ctrl+&A)|查找(&F)...|重置状态|重新上传|"
     "重试失败的任务|暂停|继续|上移|下移|移到顶部|移到底部|复制链接|打开所在文件夹|导出成功|"
     "导出全部|"
     "删除 (Ctrl+&D)|移除已完成的任务|设置(&S)..."},
    {"adding", "正在添加文件 %v/%m"},
    {"notice", "无法接收再次启动时转交的文件"},
    {"refused one", "无法添加“PATH”：文件不存在、不可读或不是普通文件。"},
    {"refused two", "有 2 个文件无法添加：文件不存在、不可读或不是普通文件。"},
    {"delete question", "您确定要删除所有选中的上传任务?|取消|确定"},
    {"close question", "有文件正在上传，确定要退出吗?|继续上传|退出"},
    {"key prompt", "用户信息设置"},
    {"failed tip",
     "<b>错误码:</b> 132<br><b>错误信息:</b> MESSAGE<br><b>处理:</b> "
     "请在“用户信息设置”中检查 Access Key 和 Secret Key 是否正确，然后重新上传"},
    {"missing file", "文件不存在、不可读或不是普通文件，可删除此任务"},
    {"empty file advice", "文件为空（0 字节），无法上传：可删除此任务"},
    {"uploading tip", "<b>速度:</b> 2.05 KB/S<br><b>剩余时间:</b> 0:01:05"},
    {"retry cell", "重试 2/3"},
    {"about", "关于 uploader|uploader，1.0 版|确定"},
    {"user info dialog",
     "用户信息设置|Access Key：|Secret "
     "Key：|防重名干扰：|文件属性：|用户信息设置|可不填|回调URL："},
    {"file access", "公有|私有"},
    {"remember", "记住密钥"},
    {"remember tip",
     "把 Access Key 和 Secret Key 保存在桌面的密码库（Secret Service 或 KWallet）中，下次启动时自动"
     "填入；取消勾选并确定即从密码库删除"},
    {"no store tip", "没有可用的密码库（Secret Service 或 KWallet），无法记住密钥"},
    {"settings", "设置|浏览(&B)...|确定|取消"},
    {"settings file", "设置文件：PATH"},
    {"settings problem", "服务地址必须以 http:// 或 https:// 开头。"},
};

// Holds the same places as kChinese, and ExpectTexts also compares the number of entries, so a
// place added to the collectors needs a row in both tables. PATH and MESSAGE are put in by the
// collectors where the real text would depend on the run or on the status library.
const std::vector<std::pair<const char*, const char*>> kEnglish = {
    {"title", "Quilloncloud Uploader"},
    {"counters", "0 upload jobs|0 succeeded|0 failed"},
    {"counters after one", "1 upload job"},
    {"add folder", "Add Folder/Add the files of a folder to the upload job list"},
    {"add file", "Add Files/Add files to the upload job list"},
    {"run", "Start Upload/Upload the waiting files of the list one after another"},
    {"run tip", "Start Upload (F5)"},
    {"user info", "Account/Enter the Access Key, the Secret Key and the file settings"},
    {"minimize", "Minimize/Minimize the window"},
    {"close", "Close/Close the uploader"},
    {"list",
     "Upload job list/One upload job per row: file name, size, upload progress or outcome, "
     "upload speed"},
    {"header", "File Name|Size|Progress|Speed (KB/s)"},
    {"menu",
     "Add Folder|Add Files|Start Upload|Stop Upload|Select &All (Ctrl+A)|&Find...|Reset State|"
     "Upload Again|Retry Failed Jobs|Pause|Resume|Move Up|Move Down|Move to Top|Move to Bottom|"
     "Copy Link|Open Containing Folder|Export Succeeded|Export All|&Delete (Ctrl+D)|"
     "Remove Finished Jobs|&Settings..."},
    {"adding", "Adding files %v/%m"},
    {"notice", "Files handed over by another start of the uploader cannot be received"},
    {"refused one",
     "Cannot add \"PATH\": the file does not exist, cannot be read or is not a regular file."},
    {"refused two",
     "2 files cannot be added: they do not exist, cannot be read or are not regular files."},
    {"delete question", "Are you sure you want to delete all selected upload jobs?|Cancel|OK"},
    {"close question",
     "A file is being uploaded. Are you sure you want to quit?|Keep Uploading|Quit"},
    {"key prompt", "Account Settings"},
    {"failed tip",
     "<b>Error code:</b> 132<br><b>Error message:</b> MESSAGE<br><b>What to do:</b> Check the "
     "Access Key and the Secret Key under &quot;Account Settings&quot;, then upload again"},
    {"missing file",
     "The file does not exist, cannot be read or is not a regular file; this job can be deleted"},
    {"empty file advice",
     "The file is empty (0 bytes) and cannot be uploaded; this job can be deleted"},
    {"uploading tip", "<b>Speed:</b> 2.05 KB/s<br><b>Time left:</b> 0:01:05"},
    {"retry cell", "Retry 2/3"},
    {"about", "About uploader|uploader, version 1.0|OK"},
    {"user info dialog",
     "Account Settings|Access Key:|Secret Key:|File key:|Access:|Account Settings|optional|"
     "Callback URL:"},
    {"file access", "Public|Private"},
    {"remember", "Remember keys"},
    {"remember tip",
     "Keep the Access Key and the Secret Key in the desktop's password store (Secret Service or "
     "KWallet) and fill them in at the next start; untick and confirm with OK to remove them from "
     "the store"},
    {"no store tip",
     "No password store (Secret Service or KWallet) is available, so the keys cannot be "
     "remembered"},
    {"settings", "Settings|&Browse...|OK|Cancel"},
    {"settings file", "Settings file: PATH"},
    {"settings problem", "The service URL must begin with http:// or https://."},
};

// A message box's text and its buttons' texts, in a fixed order.
QString BoxTexts(QWidget* widget) {
    // A widget of another kind gives a fixed text instead of a null dereference, so the mismatch
    // shows up in ExpectTexts beside the name of the place.
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (!box) {
        return QStringLiteral("(not a message box)");
    }
    QStringList buttons;
    for (QAbstractButton* button : box->buttons()) {
        // text() returns a copy, so taking out the mnemonic mark leaves the button itself as it
        // was.
        buttons.push_back(button->text().remove(u'&'));
    }
    // Sorting by text makes the result independent of the order in which the box hands out its
    // buttons. OK and Cancel therefore read "Cancel|OK" in the table, whatever their order on
    // screen.
    buttons.sort();
    return box->text() + u'|' + buttons.join(u'|');
}

// Joins what a screen reader gets for a control, name before the slash and description after it,
// so one table row checks both.
QString Described(const QWidget* widget) {
    return widget->accessibleName() + u'/' + widget->accessibleDescription();
}

// A test installs a language and then calls ExpectTexts, which builds new widgets through Collect
// and compares what they show with one of the tables. The order matters: widgets made before the
// installation are not what these tests are about.
class LanguageTest : public WindowFixture {
  protected:
    // 设置 reads a setting.ini of the test's own.
    void SetUp() override {
        settings_ = dir() / "setting.ini";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before its path is handed over in the next one.
        std::ofstream(settings_) << "retry_count = 2\n";
        quilloncloudpublish::set_settings_file(settings_.string());
    }
    // The rest of the suite reads the texts as written.
    void TearDown() override {
        // Both the settings path and the installed language outlive the fixture object, so they
        // are put back here. TearDown also runs after a failed ASSERT, which keeps one failure
        // from spreading to later tests.
        quilloncloudpublish::set_settings_file("");
        InstallTranslations(QStringLiteral("zh_CN"));
    }

    // Starts from an empty map on every call, so a text left from the previous language can never
    // satisfy a check.
    Texts Collect() {
        Texts texts;
        CollectWindow(texts);
        CollectDialogs(texts);
        CollectHelpers(texts);
        return texts;
    }

    void CollectWindow(Texts& texts) {
        // The window's own questions, not the fixture's stand-ins; a data.db of its own each time.
        const QString db = Q(dir() / ("language" + std::to_string(++windows_) + ".db"));
        auto window = std::make_unique<CUploaderDialog>(UploaderOptions{db, false});
        QStringList told;
        // Messages are recorded in the order they come instead of being shown: entry 0 is the
        // refusal from AddJob below, entry 1 the one from AddDroppedPaths. Another message in
        // between would shift these indexes.
        window->tell = [&told](const QString& message) { told.push_back(message); };
        texts["title"] = window->windowTitle();
        texts["counters"] = window->total_label()->text() + u'|' +
                            window->succeeded_label()->text() + u'|' +
                            window->failed_label()->text();
        texts["add folder"] = Described(window->add_folder_button());
        texts["add file"] = Described(window->add_file_button());
        texts["run"] = Described(window->run_button());
        texts["run tip"] = window->run_button()->toolTip();
        texts["user info"] = Described(window->user_info_button());
        texts["minimize"] = Described(window->minimize_button());
        texts["close"] = Described(window->close_button());
        texts["list"] = Described(window->list());
        QStringList header;
        // The columns shown; the path column shows only when asked for.
        for (int column = 0; column < window->shown()->columnCount(); ++column) {
            const QString title =
                window->shown()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
            // A column without a title is left out here, so it does not show up as an empty field
            // in the joined text.
            if (!title.isEmpty()) {
                header.push_back(title);
            }
        }
        texts["header"] = header.join(u'|');
        texts["adding"] = window->add_progress()->format();
        // The reason passed in is not part of the expected notice; the label is checked for its
        // general sentence only.
        window->SetHandOverProblem(QStringLiteral("no socket"));
        texts["notice"] = window->notice_label()->text();

        const QString gone = Q(dir() / "gone.mp4");
        // No file is made under this name, so the job is refused and the refusal is told.
        window->AddJob(gone);
        // value(0) yields an empty string if nothing was told, which fails as a text mismatch
        // instead of reading past the end. The path differs from run to run, hence the
        // replacement.
        texts["refused one"] = told.value(0).replace(gone, QStringLiteral("PATH"));
        // Two missing files together bring out the plural sentence, told once for both. Only the
        // text before the first line break is compared, so whatever follows it does not matter to
        // the table.
        window->AddDroppedPaths({gone, Q(dir() / "gone too.mp4")});
        texts["refused two"] = told.value(1).section(u'\n', 0, 0);

        // This file exists, so the job is accepted. The counter then reads "1 upload job": the
        // singular form is covered, and the three refused paths are shown to have left no job
        // behind.
        EXPECT_TRUE(window->AddJob(Q(Media("a.mp4", 10))));
        texts["counters after one"] = window->total_label()->text();
        // The selection serves the context menu and also DeleteSelected further down, which asks
        // about the selected jobs.
        window->list()->selectRow(0);
        QStringList menu;
        const std::unique_ptr<QMenu> context_menu = window->CreateContextMenu();
        for (QAction* action : context_menu->actions()) {
            // Separators carry no words and would only add empty fields between the bars.
            if (!action->isSeparator()) {
                menu.push_back(action->text());
            }
        }
        texts["menu"] = menu.join(u'|');

        // The handler has to be set before the call that opens the box, because a modal box does
        // not return until it is closed. Rejecting it answers no, so the window can go on being
        // used for the next question.
        WhenModalOpens([&texts](QWidget* box) {
            texts["delete question"] = BoxTexts(box);
            static_cast<QDialog*>(box)->reject();
        });
        window->DeleteSelected();
        WhenModalOpens([&texts](QWidget* box) {
            texts["close question"] = BoxTexts(box);
            static_cast<QDialog*>(box)->reject();
        });
        // Called directly, so the question can be read without a real upload in progress.
        window->confirm_quit();
        // Starting without keys asks for them.
        WhenModalOpens([&texts](QWidget* dialog) {
            texts["key prompt"] = dialog->windowTitle();
            static_cast<QDialog*>(dialog)->reject();
        });
        window->ToggleRun();

        window->AddJobRow(Q(Media("b.mp4", 10)), JOB_FAILED, 132);
        // The new job is in the last row, so its index is the count less one: with two jobs in the
        // list it is row 1.
        const int failed = window->model()->total_jobs() - 1;
        // The library's message for the code is cut out, so the table checks only the interface's
        // own words. The tooltip is rich text, so the message has to be escaped in the same way
        // before it can be found in it.
        texts["failed tip"] =
            window->model()
                ->index(failed, UploadListModel::kProgressColumn)
                .data(Qt::ToolTipRole)
                .toString()
                .replace(
                    QString::fromUtf8(quilloncloudpublish::status_message(132)).toHtmlEscaped(),
                    QStringLiteral("MESSAGE"));
    }

    void CollectDialogs(Texts& texts) const {
        CAboutDlg about;
        QStringList about_texts{about.windowTitle()};
        // The parts follow the order in which findChildren returns them, so rearranging the
        // dialog's children changes the expected string. Labels without text are skipped.
        for (const QLabel* label : about.findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) {
                about_texts.push_back(label->text());
            }
        }
        for (const QPushButton* button : about.findChildren<QPushButton*>()) {
            about_texts.push_back(button->text());
        }
        texts["about"] = about_texts.join(u'|');

        CUserInfoDialog user_info(UserInfo{});
        QStringList labels{user_info.windowTitle()};
        // Every label counts here, even an empty one. The dialog's name stands twice in the
        // expected text because it is both the window title and a label.
        for (const QLabel* label : user_info.findChildren<QLabel*>()) {
            labels.push_back(label->text());
        }
        texts["user info dialog"] = labels.join(u'|');
        QStringList radios;
        for (const QRadioButton* radio : user_info.findChildren<QRadioButton*>()) {
            radios.push_back(radio->text());
        }
        texts["file access"] = radios.join(u'|');
        auto* remember = user_info.findChild<QCheckBox*>();
        texts["remember"] = remember->text();
        // The same check box gives two different tooltips depending on the first argument, so each
        // has to be read before the next call replaces it.
        user_info.ShowKeyMemory(true, false);
        texts["remember tip"] = remember->toolTip();
        user_info.ShowKeyMemory(false, false);
        texts["no store tip"] = remember->toolTip();

        SettingsDialog settings;
        auto* buttons = settings.findChild<QDialogButtonBox*>();
        // The buttons are looked up by their standard role and not by position, so the order Qt
        // gives them on a desktop does not matter.
        texts["settings"] = QStringList{settings.windowTitle(), settings.browse_button()->text(),
                                        buttons->button(QDialogButtonBox::Ok)->text(),
                                        buttons->button(QDialogButtonBox::Cancel)->text()}
                                .join(u'|');
        texts["settings file"] =
            settings.file_label()->text().replace(Q(settings_), QStringLiteral("PATH"));
        // The address has a scheme other than http or https, which is what brings out this
        // message. No dialog object is needed for it.
        texts["settings problem"] =
            SettingsDialog::Problem(SettingsDialog::kServiceUrl, QStringLiteral("ftp://host/up"));
    }

    static void CollectHelpers(Texts& texts) {
        texts["missing file"] = UploadListModel::MissingFileText();
        texts["empty file advice"] = UploadListModel::FailureAdvice(
            quilloncloudpublish::status_local_file_not_found, QStringLiteral("file is empty"));
        // The expected text follows from these numbers: 2048 divided by 1000 is 2.048, shown as
        // 2.05 KB/s, and 65 seconds are shown as 0:01:05.
        texts["uploading tip"] = UploadingToolTip(2048.0, 65);
        UploadJob waiting;
        waiting.state = JOB_UPLOADING;
        waiting.retry_attempt = 2;
        waiting.retry_attempts = 3;
        // The retry is set a minute ahead, so it is still to come when the clock is read again for
        // SpeedText, even on a slow machine. Attempt 2 of 3 then reads "Retry 2/3".
        waiting.retry_at = MonotonicMilliseconds() + 60000;
        texts["retry cell"] = UploadListModel::SpeedText(waiting, MonotonicMilliseconds());
    }

    void ExpectTexts(const std::vector<std::pair<const char*, const char*>>& expected,
                     const QString& language) {
        // Everything is collected once, before the comparison, so one run reports all differing
        // texts of a language together.
        const Texts texts = Collect();
        for (const auto& [place, text] : expected) {
            const auto found = texts.find(place);
            // A missing place stops this helper, since the iterator could not be read. An ASSERT
            // leaves only the function it stands in, so the calling test goes on with its next
            // language.
            ASSERT_NE(found, texts.end()) << place;
            EXPECT_EQ(found->second.toStdString(), text)
                << place << " under " << language.toStdString();
        }
        // The loop finds places that are expected but not collected; this finds the reverse, a
        // collected place without a row in the table.
        EXPECT_EQ(texts.size(), expected.size());
    }

    // Counts across all Collect calls of a test, so four languages use language1.db to
    // language4.db. Each window has to start without jobs, as the counters are expected to read 0.
    int windows_ = 0;
    std::filesystem::path settings_;
};

TEST_F(LanguageTest, EnglishDesktopsGetTheEnglishInterface) {
    for (const char* language : {"en_US", "en-GB", "en_US.UTF-8", "en"}) {
        SCOPED_TRACE(language);
        EXPECT_TRUE(InstallTranslations(QString::fromLatin1(language)));
        ExpectTexts(kEnglish, QString::fromLatin1(language));
    }
    // For a look (scripts/screenshot.sh): the places of 用户信息设置 were sized for Chinese words,
    // and 设置 lays out its longer English labels.
    CUserInfoDialog user_info(UserInfo{});
    // The loop ended with an English language installed, so both pictures show the English texts.
    SavePicture(user_info.grab().toImage(), QStringLiteral("user-info-en.png"));
    SettingsDialog settings;
    settings.show();
    SavePicture(settings.grab().toImage(), QStringLiteral("settings-en.png"));
}

TEST_F(LanguageTest, EveryOtherLanguageKeepsTheChineseTexts) {
    // English first: switching away must leave nothing of it behind.
    for (const char* language : {"en_US", "zh_CN", "en_US", "zh-TW", "de_DE", "C", ""}) {
        SCOPED_TRACE(language);
        const bool english = InstallTranslations(QString::fromLatin1(language));
        // The std::string makes this a comparison of characters; two const char pointers would be
        // compared by address. The check is fatal because the result decides whether the Chinese
        // table applies.
        ASSERT_EQ(english, language == std::string("en_US"));
        if (!english) {
            ExpectTexts(kChinese, QString::fromLatin1(language));
        }
    }
}

TEST_F(LanguageTest, TheToolbarsWordsAreInTheLanguageInOneTypeSizeAndFit) {
    // The window's four buttons write their words over a picture without any, in one size
    // whatever the language and whichever words the run button shows.
    struct Case {
        const char* language;
        // The first four words are in the order of the buttons vector below, and index 4 is the
        // run button's other label. The two lists have to be changed together.
        std::vector<const char*> words;  // add folder, add files, start, account; then stop
    };
    for (const Case& c :
         {Case{"zh_CN", {"添加目录", "添加文件", "开始上传", "用户信息", "停止上传"}},
          Case{"en_US", {"Add Folder", "Add Files", "Start Upload", "Account", "Stop Upload"}}}) {
        SCOPED_TRACE(c.language);
        InstallTranslations(QString::fromLatin1(c.language));
        // Made anew for each language, after it was installed, so the buttons are built with its
        // words.
        auto window = ShownWindow();
        const std::vector<BitmapButton*> buttons = {window->add_folder_button(),
                                                    window->add_file_button(), window->run_button(),
                                                    window->user_info_button()};
        for (size_t i = 0; i < buttons.size(); ++i) {
            SCOPED_TRACE(c.words[i]);
            EXPECT_EQ(buttons[i]->text(), QString::fromUtf8(c.words[i]));
            EXPECT_EQ(buttons[i]->font(), buttons.front()->font());
            // pixelSize() is -1 for a font sized in points, so this also demands a size given in
            // pixels, beside keeping the words from being shrunk below 9 to make them fit.
            EXPECT_GE(buttons[i]->font().pixelSize(), 9);
            EXPECT_LE(QFontMetrics(buttons[i]->font()).horizontalAdvance(buttons[i]->text()),
                      buttons[i]->WordsPlace().width());
        }
        // The stop label is only measured with the run button's font, so no upload has to be
        // started to know that it would fit.
        const QString stop = QString::fromUtf8(c.words[4]);
        EXPECT_LE(QFontMetrics(window->run_button()->font()).horizontalAdvance(stop),
                  window->run_button()->WordsPlace().width());
        // The words are painted: white pixels right of the glyph, none on the bare picture.
        const QImage painted = window->add_folder_button()->grab().toImage();
        const QImage bare = LoadArtwork(window->add_folder_button()->idle_bitmap()).toImage();
        // The two limits lie well apart on purpose: smoothed strokes need not reach pure white, so
        // the painted words may be up to 40 away, while the bare picture has to stay more than 100
        // away.
        EXPECT_GT(NearestColorDistance(bare, window->add_folder_button()->WordsPlace(), Qt::white),
                  100);
        EXPECT_LT(
            NearestColorDistance(painted, window->add_folder_button()->WordsPlace(), Qt::white),
            40);
    }
}

TEST_F(LanguageTest, EnglishButtonsAndBandsAreDrawnInEnglish) {
    // The pictures with words: the dialogs' OK and Cancel, the title band and the list's band.
    const std::vector<int> worded = {131, 140, 145, 146, 147, 148};
    InstallTranslations(QStringLiteral("zh_CN"));
    std::vector<QImage> chinese;
    for (int id : worded) {
        chinese.push_back(LoadArtwork(id).toImage());
    }
    // This picture is not among the worded ones and serves as the counterpart: it has to come out
    // identical in both languages.
    const QImage window_icon = LoadArtwork(128).toImage();
    InstallTranslations(QStringLiteral("en_US"));
    for (size_t i = 0; i < worded.size(); ++i) {
        const QImage english = LoadArtwork(worded[i]).toImage();
        // An equal size lets either picture take the other's place. The next check only proves
        // that the pixels differ, not that the words are right.
        EXPECT_EQ(english.size(), chinese[i].size()) << worded[i];
        EXPECT_NE(english, chinese[i]) << worded[i];
    }
    EXPECT_EQ(LoadArtwork(128).toImage(), window_icon);
    InstallTranslations(QStringLiteral("zh_CN"));
    // Index 4 of the list is picture 147. Loading it once more after switching back shows that the
    // English picture does not stay in use.
    EXPECT_EQ(LoadArtwork(147).toImage(), chinese[4]);
}

// The program's own start: this test program as --interface-language, which installs the
// language the environment asks for as main() does and prints the program's title.
TEST_F(LanguageTest, TheDesktopsLanguageComesFromTheEnvironment) {
    struct Case {
        std::vector<std::pair<QString, QString>> env;
        // A short tag, "en" or "zh", which the comparison at the end of the loop turns into the
        // full title.
        const char* title;
    };
    const QString english = QStringLiteral("Quilloncloud Uploader");
    const QString chinese = QStringLiteral("Quilloncloud 视频上传");
    const std::vector<Case> cases = {
        {{{"LANG", "en_US.UTF-8"}}, "en"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh"},
        {{{"LANG", "C"}}, "zh"},
        {{}, "zh"},
        {{{"LANG", "de_DE.UTF-8"}}, "zh"},
        // LANGUAGE, the list of preferred languages, comes first; its first entry wins.
        {{{"LANGUAGE", "en_GB:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
        {{{"LANGUAGE", "zh_CN:en_US"}, {"LANG", "en_US.UTF-8"}}, "zh"},
        // LC_ALL over LC_MESSAGES over LANG.
        {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
        {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh"},
    };
    for (const Case& one : cases) {
        // The child keeps the rest of the environment, which it may need to start at all. The four
        // language variables are taken out first, so the machine's own settings cannot decide a
        // case that leaves one of them unset.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            env.remove(QString::fromLatin1(name));
        }
        QStringList described;
        for (const auto& [name, value] : one.env) {
            env.insert(name, value);
            // Gathers the variables set for this case, so a failure names them, for example
            // "LC_ALL=en_US.UTF-8 LANG=zh_CN.UTF-8".
            described.push_back(name + u'=' + value);
        }
        SCOPED_TRACE(described.join(u' ').toStdString());
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--interface-language")});
        // Also false if the program could not be started. The test stops here then, since there
        // would be no output to judge.
        ASSERT_TRUE(child.waitForFinished(30000));
        EXPECT_EQ(child.exitCode(), 0);
        // The output is trimmed because the printed title may end in a line break, which is not
        // part of it.
        EXPECT_EQ(QString::fromUtf8(child.readAllStandardOutput().trimmed()).toStdString(),
                  (one.title == std::string("en") ? english : chinese).toStdString());
    }
}

// The .ts as Qt Linguist keeps it: every entry finished, and each translation keeps its source's
// place markers, mnemonics and markup, which a sentence written anew easily loses.
TEST(EnglishTranslation, KeepsEveryMarkerOfItsSource) {
    QFile file(QStringLiteral(QCP_SOURCE_DIR "/uploader/translations/uploader_en.ts"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    // Matches place markers such as %1, %L1, %n, %v and %m, whole tags, and an ampersand before a
    // word character. The lookahead leaves the letter out of the match, so "全选 (Ctrl+&A)" and
    // "Select &All (Ctrl+A)" both yield a single "&", though the mnemonic sits elsewhere.
    const QRegularExpression markers(QStringLiteral(R"(%(?:L?\d|n|v|m)|<[^>]*>|&(?=\w))"));
    const auto marks = [&markers](const QString& text) {
        QStringList found;
        for (const auto& match : markers.globalMatch(text)) {
            found.push_back(match.captured());
        }
        // A translation may put its markers in another order, so they are compared sorted.
        // Repeated ones stay in the list, so losing one of two equal markers is still noticed.
        found.sort();
        return found;
    };
    // These variables carry one message through the loop: its start tag and children fill them,
    // and its end tag is where they are checked.
    int messages = 0;
    bool numerus = false;
    QString source;
    QString translation_type;
    QStringList forms;
    QString language;
    while (!xml.atEnd()) {
        xml.readNext();
        // Lets through every start tag and, of the end tags, only that of a message, by which time
        // its source and all its forms have been read.
        if (!xml.isStartElement() && !(xml.isEndElement() && xml.name() == u"message")) {
            continue;
        }
        if (xml.isEndElement()) {
            ++messages;
            SCOPED_TRACE(source.toStdString());
            // Qt Linguist marks a translation that is not finished, or no longer in use, with a
            // type attribute; a finished one has none.
            EXPECT_TRUE(translation_type.isEmpty()) << translation_type.toStdString();
            // English has two plural forms, singular and plural, so a counted message needs
            // exactly two texts and any other message one.
            ASSERT_EQ(forms.size(), numerus ? 2 : 1);
            for (const QString& form : forms) {
                EXPECT_FALSE(form.trimmed().isEmpty());
                // Both forms of a counted message are held against the same source, so the
                // singular has to keep %n too and cannot spell out a "1".
                EXPECT_EQ(marks(form), marks(source)) << form.toStdString();
            }
            // The other variables are overwritten by the next message, but forms is only appended
            // to and would otherwise carry these texts over.
            forms.clear();
        } else if (xml.name() == u"TS") {
            language = xml.attributes().value(QLatin1String("language")).toString();
        } else if (xml.name() == u"message") {
            numerus = xml.attributes().value(QLatin1String("numerus")) == u"yes";
        } else if (xml.name() == u"source") {
            source = xml.readElementText();
        } else if (xml.name() == u"translation") {
            translation_type = xml.attributes().value(QLatin1String("type")).toString();
            // In a counted message this element holds numerusform children, on which
            // readElementText would raise an error. They are left to the loop, which collects them
            // one by one in the last branch.
            if (!numerus) {
                forms.push_back(xml.readElementText());
            }
        } else if (xml.name() == u"numerusform") {
            forms.push_back(xml.readElementText());
        }
    }
    // atEnd() is also true after a parse error, so without this check a broken file would just end
    // the loop early.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(language, QStringLiteral("en"));
    // Guards against passing on nothing: if the element names no longer matched, no message would
    // be checked and no other expectation on the messages would fail.
    EXPECT_GT(messages, 80);
}

}  // namespace
