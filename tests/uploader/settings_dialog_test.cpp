// The 设置 dialog over a real setting.ini: what it shows, what it refuses and why, what it
// writes, and that the next upload (to a real vod-service) uses what it saved.
#include "settings_dialog.h"
#include "job_format.h"
#include "quilloncloud/engine.h"
#include "quilloncloud/engine_settings.h"
#include "test_certificates.h"
#include "uploader_test_support.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolTip>

#include <fstream>
#include <sstream>

namespace {

using namespace uploader_test;
using qcp_test::VodServiceProcess;
namespace qcp = quilloncloudpublish;
using Field = SettingsDialog::Field;

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class SettingsDialogTest : public WindowFixture {
  protected:
    void TearDown() override {
        qcp::set_upload_rate_limit(-1);
        qcp::set_settings_file("");
        // The upload budget goes back to the default file's too.
        qcp::reload_settings();
    }

    // setting.ini of this test with these bytes, read by the engine from now on.
    std::filesystem::path UseSettings(const std::string& bytes) {
        const auto ini = dir() / "setting.ini";
        std::ofstream(ini, std::ios::binary) << bytes;
        qcp::set_settings_file(ini.string());
        return ini;
    }

    // The URL data.db holds for a job's file.
    std::string StoredUrl(const QString& path) {
        sqlite3* db = nullptr;
        std::string url;
        if (sqlite3_open_v2(QFile::encodeName(db_path()).constData(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db, "SELECT url FROM upload_file WHERE file = ?", -1, &statement,
                               nullptr);
            const QByteArray name = path.toUtf8();
            sqlite3_bind_text(statement, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                url = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return url;
    }
};

TEST_F(SettingsDialogTest, ShowsTheValuesTheEngineUses) {
    qcp_test::TestCertificates ca;
    const auto ini = UseSettings(
        "upload_request_url = https://vod.example:8443/upload\n"
        "connections_per_task = 5\r\n"
        "upload_block_size = 1048576\n"
        "retry_count = 2\n"
        "proxy = http://proxy.example:3128\n"
        "ca_bundle = " +
        ca.ca_file().string() +
        "\n"
        "max_upload_rate = 4096K\n");
    SettingsDialog dialog;
    const std::pair<Field, QString> shown[] = {
        {SettingsDialog::kServiceUrl, "https://vod.example:8443/upload"},
        {SettingsDialog::kConnections, "5"},
        {SettingsDialog::kBlockSize, "1048576"},
        {SettingsDialog::kRetries, "2"},
        {SettingsDialog::kProxy, "http://proxy.example:3128"},
        {SettingsDialog::kCaFile, Q(ca.ca_file())},
        {SettingsDialog::kUploadLimit, "4M"},  // the shortest text of the same rate
    };
    for (const auto& [field, text] : shown) {
        EXPECT_EQ(dialog.edit(field)->text(), text) << SettingsDialog::Key(field);
        EXPECT_TRUE(dialog.message(field)->isHidden()) << SettingsDialog::Key(field);
    }
    EXPECT_TRUE(dialog.file_label()->text().contains(Q(ini)));
    EXPECT_TRUE(dialog.ok_button()->isEnabled());
    EXPECT_TRUE(dialog.Changes().empty());

    // Without the keys: the engine's defaults. The file is read again when the dialog opens.
    UseSettings("");
    std::ofstream(ini, std::ios::binary) << "retry_count=9\n";
    SettingsDialog defaults;
    EXPECT_EQ(defaults.edit(SettingsDialog::kServiceUrl)->text(),
              "http://vod.quilloncloud.example/upload");
    EXPECT_EQ(defaults.edit(SettingsDialog::kConnections)->text(), "3");
    EXPECT_EQ(defaults.edit(SettingsDialog::kBlockSize)->text(), "2097152");
    EXPECT_EQ(defaults.edit(SettingsDialog::kRetries)->text(), "9");
    EXPECT_EQ(defaults.edit(SettingsDialog::kProxy)->text(), "");
    EXPECT_EQ(defaults.edit(SettingsDialog::kCaFile)->text(), "");
    EXPECT_EQ(defaults.edit(SettingsDialog::kUploadLimit)->text(), "0");
}

TEST_F(SettingsDialogTest, EveryFieldIsCheckedOnEntryWithAClearMessage) {
    qcp_test::TestCertificates ca;
    const auto issued = ca.issue("server", "IP:127.0.0.1");
    const auto not_pem = WriteFile(dir() / "random.bin", 3000);
    std::ofstream(dir() / "bundle.pem") << ReadBytes(ca.ca_file()) << ReadBytes(issued.cert);
    std::filesystem::create_directories(dir() / "folder.pem");
    UseSettings("");

    const QString url_scheme = "服务地址必须以 http:// 或 https:// 开头。";
    const QString url_host = "服务地址不是有效的网址：请检查主机名和端口。";
    const QString connections = "每个文件的连接数必须是 1 到 64 之间的整数，或 auto。";
    const QString block = "分块大小必须是 1024 到 4194304 之间的整数（字节）。";
    const QString retries = "失败重试次数必须是 0 到 100 之间的整数。";
    const QString proxy =
        "代理地址无效：请填写 http://主机:端口 这样的地址（也可用 https、socks4、socks4a、"
        "socks5、socks5h）。";
    const QString ca_missing = "找不到 CA 证书文件。";
    const QString ca_unreadable = "CA 证书文件无法读取。";
    const QString ca_not_pem = "CA 证书文件里没有 PEM 格式的证书（-----BEGIN CERTIFICATE-----）。";
    const QString rate =
        "上传限速格式不对：请填写最多 12 位数字，可带单位 K、KB、KiB 或 M、MB、MiB（均按 1024 "
        "计，如 512K、5 MB），0 为不限速。";
    const struct {
        Field field;
        QString text;
        QString problem;  // empty: accepted
    } cases[] = {
        {SettingsDialog::kServiceUrl, "http://127.0.0.1:8080/upload", ""},
        {SettingsDialog::kServiceUrl, "HTTPS://vod.example/upload", ""},
        {SettingsDialog::kServiceUrl, "  http://vod.example/upload  ", ""},
        {SettingsDialog::kServiceUrl, "", "请填写服务地址。"},
        {SettingsDialog::kServiceUrl, "ftp://vod.example/upload", url_scheme},
        {SettingsDialog::kServiceUrl, "vod.example/upload", url_scheme},
        {SettingsDialog::kServiceUrl, "file:///etc/passwd", url_scheme},
        {SettingsDialog::kServiceUrl, "http:///upload", url_host},
        {SettingsDialog::kServiceUrl, "http://vod example/upload", url_host},
        {SettingsDialog::kServiceUrl, "http://vod.example:99999/upload", url_host},
        {SettingsDialog::kConnections, "1", ""},
        {SettingsDialog::kConnections, "64", ""},
        {SettingsDialog::kConnections, "auto", ""},
        {SettingsDialog::kConnections, "Auto", ""},
        {SettingsDialog::kConnections, "autox", connections},
        {SettingsDialog::kConnections, "0", connections},
        {SettingsDialog::kConnections, "65", connections},
        {SettingsDialog::kConnections, "-1", connections},
        {SettingsDialog::kConnections, "3.5", connections},
        {SettingsDialog::kConnections, "", connections},
        {SettingsDialog::kConnections, "99999999999", connections},
        {SettingsDialog::kBlockSize, "1024", ""},
        {SettingsDialog::kBlockSize, "4194304", ""},
        {SettingsDialog::kBlockSize, "1023", block},
        {SettingsDialog::kBlockSize, "4194305", block},
        {SettingsDialog::kBlockSize, "2M", block},
        {SettingsDialog::kRetries, "0", ""},
        {SettingsDialog::kRetries, "100", ""},
        {SettingsDialog::kRetries, "101", retries},
        {SettingsDialog::kRetries, "three", retries},
        // Digits with more after them are no whole number, though a lax reader takes them as one.
        {SettingsDialog::kRetries, "2x", retries},
        {SettingsDialog::kRetries, "9 times", retries},
        {SettingsDialog::kRetries, "1e3", retries},
        {SettingsDialog::kProxy, "", ""},
        {SettingsDialog::kProxy, "http://proxy.example:3128", ""},
        {SettingsDialog::kProxy, "http://user:p%40ss@proxy.example:3128", ""},
        {SettingsDialog::kProxy, "socks5h://127.0.0.1:1080", ""},
        {SettingsDialog::kProxy, "proxy.example:3128", ""},  // libcurl takes HTTP then
        {SettingsDialog::kProxy, "ftp://proxy.example:21", proxy},
        {SettingsDialog::kProxy, "http://", proxy},
        {SettingsDialog::kProxy, "http://proxy example:3128", proxy},
        {SettingsDialog::kCaFile, "", ""},
        {SettingsDialog::kCaFile, Q(ca.ca_file()), ""},
        {SettingsDialog::kCaFile, Q(dir() / "bundle.pem"), ""},
        {SettingsDialog::kCaFile, Q(dir() / "absent.pem"), ca_missing},
        {SettingsDialog::kCaFile, Q(dir() / "folder.pem"), ca_unreadable},
        {SettingsDialog::kCaFile, Q(not_pem), ca_not_pem},
        {SettingsDialog::kCaFile, QString::fromStdString(issued.key), ca_not_pem},
        {SettingsDialog::kUploadLimit, "0", ""},
        {SettingsDialog::kUploadLimit, "1500", ""},
        {SettingsDialog::kUploadLimit, "512k", ""},
        {SettingsDialog::kUploadLimit, "4M", ""},
        {SettingsDialog::kUploadLimit, "5 MB", ""},
        {SettingsDialog::kUploadLimit, "5 MiB", ""},
        {SettingsDialog::kUploadLimit, "5 KB", ""},
        {SettingsDialog::kUploadLimit, "5kib", ""},
        {SettingsDialog::kUploadLimit, "", rate},
        {SettingsDialog::kUploadLimit, "4GB", rate},
        {SettingsDialog::kUploadLimit, "4 Mbit", rate},
        {SettingsDialog::kUploadLimit, "1.5M", rate},
        {SettingsDialog::kUploadLimit, "-1", rate},
        {SettingsDialog::kUploadLimit, "1000000000000", rate},
    };
    SettingsDialog dialog;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(SettingsDialog::Key(c.field)) + " = " + c.text.toStdString());
        EXPECT_EQ(SettingsDialog::Problem(c.field, c.text), c.problem);
        // As typed into the dialog: the message under the field, OK only when all are fine.
        QLineEdit* edit = dialog.edit(c.field);
        edit->setFocus();
        edit->selectAll();
        edit->del();
        QTest::keyClicks(edit, c.text);
        emit edit->editingFinished();  // the CA file is checked once its entry is left
        EXPECT_EQ(dialog.message(c.field)->isHidden(), c.problem.isEmpty());
        EXPECT_EQ(dialog.message(c.field)->text(), c.problem);
        EXPECT_EQ(dialog.ok_button()->isEnabled(), c.problem.isEmpty());
        if (!c.problem.isEmpty()) {
            // OK refuses too, and writes nothing.
            dialog.accept();
            EXPECT_EQ(dialog.result(), QDialog::Rejected);
            EXPECT_EQ(ReadBytes(dir() / "setting.ini"), "");
        }
        // Back to a good value for the next case.
        edit->setText(c.field == SettingsDialog::kServiceUrl    ? "http://127.0.0.1/upload"
                      : c.field == SettingsDialog::kConnections ? "3"
                      : c.field == SettingsDialog::kBlockSize   ? "2097152"
                      : c.field == SettingsDialog::kRetries     ? "3"
                      : c.field == SettingsDialog::kUploadLimit ? "0"
                                                                : "");
        emit edit->editingFinished();
    }
}

// Every message at once, at the width the dialog opens with: each wraps within the dialog and
// gets the height its lines need, none cut at the bottom or the side.
TEST_F(SettingsDialogTest, EveryMessageFitsAtTheDefaultWidth) {
    UseSettings("");
    SettingsDialog dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const int width = dialog.width();
    const struct {
        Field field;
        const char* text;
    } wrong[] = {
        {SettingsDialog::kServiceUrl, "ftp://vod.example/upload"},
        {SettingsDialog::kConnections, "0"},
        {SettingsDialog::kBlockSize, "1"},
        {SettingsDialog::kRetries, "x"},
        {SettingsDialog::kProxy, "ftp://proxy.example:21"},
        {SettingsDialog::kCaFile, "/nonexistent/ca.pem"},
        {SettingsDialog::kUploadLimit, "4GB"},
    };
    for (const auto& w : wrong) {
        dialog.edit(w.field)->setText(QString::fromUtf8(w.text));
        emit dialog.edit(w.field)->editingFinished();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.width(), width);
    for (const auto& w : wrong) {
        SCOPED_TRACE(SettingsDialog::Key(w.field));
        QLabel* message = dialog.message(w.field);
        ASSERT_TRUE(message->isVisible());
        EXPECT_TRUE(message->wordWrap());
        const QRect place(message->mapTo(&dialog, QPoint(0, 0)), message->size());
        EXPECT_TRUE(dialog.rect().contains(place))
            << place.x() << "," << place.y() << " " << place.width() << "x" << place.height();
        EXPECT_GE(message->height(), message->heightForWidth(message->width()));
        EXPECT_LE(message->minimumSizeHint().width(), message->width());
    }
}

TEST_F(SettingsDialogTest, SavingChangesOnlyTheLinesOfChangedKeys) {
    const auto ini = UseSettings(
        "# Quilloncloud uploader\r\n"
        "upload_request_url = http://old.example/upload\r\n"
        "; connections_per_task = 8\n"
        "query_request_url=http://old.example/query\r"
        "something_new = keep me\n\r"
        "\r\n"
        "retry_count=1\r\n"
        "[unknown section]\n"
        "connections_per_task=2");
    SettingsDialog dialog;
    dialog.edit(SettingsDialog::kConnections)->setText("6");
    dialog.edit(SettingsDialog::kUploadLimit)->setText("256K");
    dialog.edit(SettingsDialog::kServiceUrl)->setText(" http://new.example:8080/upload ");
    QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(ReadBytes(ini),
              "# Quilloncloud uploader\r\n"
              "upload_request_url = http://new.example:8080/upload\r\n"
              "; connections_per_task = 8\n"
              "query_request_url=http://old.example/query\r"
              "something_new = keep me\n\r"
              "\r\n"
              "retry_count=1\r\n"
              "[unknown section]\n"
              "connections_per_task=6\r\n"
              "max_upload_rate = 256K\r\n");
    // In force at once: the engine's values and the upload budget.
    const auto now = qcp::current_settings();
    EXPECT_EQ(now.at("upload_request_url"), "http://new.example:8080/upload");
    EXPECT_EQ(now.at("connections_per_task"), "6");
    EXPECT_EQ(qcp::upload_rate_limit(), 256 * 1024);

    // Nothing changed: the file is left as it is.
    const std::string before = ReadBytes(ini);
    SettingsDialog again;
    again.accept();
    EXPECT_EQ(again.result(), QDialog::Accepted);
    EXPECT_EQ(ReadBytes(ini), before);

    // "auto" is written as a value of its own, and shown again as such.
    SettingsDialog automatic;
    automatic.edit(SettingsDialog::kConnections)->setText("auto");
    automatic.accept();
    EXPECT_EQ(automatic.result(), QDialog::Accepted);
    EXPECT_NE(ReadBytes(ini).find("connections_per_task=auto\r\n"), std::string::npos);
    EXPECT_EQ(qcp::current_settings().at("connections_per_task"), "auto");
    EXPECT_EQ(SettingsDialog().edit(SettingsDialog::kConnections)->text(), "auto");
}

TEST_F(SettingsDialogTest, AProxyPasswordIsNeverShownAndKeptUnlessRetyped) {
    const std::string proxy = "http://user:s%40cr:t@proxy.example:3128";
    const auto ini = UseSettings("proxy = " + proxy + "\n");
    using Changes = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* typed;
        Changes saved;
    } cases[] = {
        {"http://user:******@proxy.example:3128", {}},
        {"  http://user:******@proxy.example:3128  ", {}},
        {"http://user:******@proxy.example:8080",
         {{"proxy", "http://user:s%40cr:t@proxy.example:8080"}}},
        {"socks5h://user:******@127.0.0.1:1080/",
         {{"proxy", "socks5h://user:s%40cr:t@127.0.0.1:1080/"}}},
        {"http://user:new@proxy.example:3128", {{"proxy", "http://user:new@proxy.example:3128"}}},
        {"http://other:******@proxy.example:3128",
         {{"proxy", "http://other:s%40cr:t@proxy.example:3128"}}},
        {"http://user@proxy.example:3128", {{"proxy", "http://user@proxy.example:3128"}}},
        {"http://proxy.example:3128", {{"proxy", "http://proxy.example:3128"}}},
        {"", {{"proxy", ""}}},
    };
    SettingsDialog dialog;
    QLineEdit* edit = dialog.edit(SettingsDialog::kProxy);
    EXPECT_EQ(edit->text(), "http://user:******@proxy.example:3128");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        edit->setText(c.typed);
        EXPECT_TRUE(dialog.message(SettingsDialog::kProxy)->isHidden());
        EXPECT_EQ(dialog.Changes(), c.saved);
    }

    // Saved with another port: the file has the password, the dialog still hides it.
    edit->setText("http://user:******@proxy.example:8080");
    dialog.accept();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(ReadBytes(ini), "proxy = http://user:s%40cr:t@proxy.example:8080\n");
    SettingsDialog again;
    EXPECT_EQ(again.edit(SettingsDialog::kProxy)->text(), "http://user:******@proxy.example:8080");
    // Without a password nothing is hidden.
    UseSettings("proxy = proxy.example:3128\n");
    SettingsDialog plain;
    EXPECT_EQ(plain.edit(SettingsDialog::kProxy)->text(), "proxy.example:3128");
}

TEST_F(SettingsDialogTest, AFileThatCannotBeWrittenKeepsTheDialogOpenAndSaysWhy) {
    // A folder where setting.ini should be: nothing can replace it.
    std::filesystem::create_directories(dir() / "setting.ini");
    qcp::set_settings_file((dir() / "setting.ini").string());
    SettingsDialog dialog;
    dialog.edit(SettingsDialog::kRetries)->setText("5");
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.save_error_label()->isHidden());
    EXPECT_TRUE(dialog.save_error_label()->text().startsWith("无法保存设置："))
        << dialog.save_error_label()->text().toStdString();
    EXPECT_EQ(qcp::current_settings().at("retry_count"), "3");
}

TEST_F(SettingsDialogTest, TheWindowsMenusOpenIt) {
    UseSettings("");
    auto window = OpenWindow();
    const std::unique_ptr<QMenu> menu = window->CreateContextMenu();
    QAction* item = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->data().toInt() == CUploaderDialog::kCmdSettings) {
            item = action;
        }
    }
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), "设置(&S)...");
    EXPECT_TRUE(item->isEnabled());
    // The keys are shown beside the item and in its tip.
    EXPECT_EQ(item->shortcut(), QKeySequence("Ctrl+,"));
    EXPECT_TRUE(item->isShortcutVisibleInContextMenu());
    EXPECT_EQ(item->toolTip(), "设置 (Ctrl+,)");
    EXPECT_TRUE(menu->toolTipsVisible());

    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    bool opened = false;
    WhenModalOpens([&](QWidget* widget) {
        auto* dialog = qobject_cast<SettingsDialog*>(widget);
        opened = dialog != nullptr;
        widget->close();
    });
    QTest::keyClick(window.get(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(opened) << "Ctrl+, opens 设置";
}

TEST_F(SettingsDialogTest, TheNextJobUsesWhatWasSavedWithoutARestart) {
    VodServiceProcess first;
    VodServiceProcess second;
    UseSettings("upload_request_url = " + first.upload_url() + "\nretry_count = 0\n");
    auto window = OpenWindow(/*with_engine=*/true);
    window->user_info().access_key = VodServiceProcess::kAccessKey;
    window->user_info().secret_key = VodServiceProcess::kSecretKey;

    const QString one = Q(Media("one.mp4", 300 * 1024));
    ASSERT_TRUE(window->AddJob(one));
    window->ToggleRun();
    ASSERT_TRUE(WaitUntil([&] { return !window->is_running(); }, std::chrono::seconds(60)));
    EXPECT_EQ(StateOf(*window, 0), JOB_SUCCEEDED);
    EXPECT_EQ(StoredUrl(one).rfind(first.base_url(), 0), 0u) << StoredUrl(one);

    // Through the window's own command, as a user would.
    WhenModalOpens([&](QWidget* widget) {
        auto* dialog = qobject_cast<SettingsDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        dialog->edit(SettingsDialog::kServiceUrl)->setText(Q(second.upload_url()));
        dialog->edit(SettingsDialog::kConnections)->setText("1");
        QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
    });
    window->RunCommand(CUploaderDialog::kCmdSettings);

    const QString two = Q(Media("two.mp4", 300 * 1024));
    ASSERT_TRUE(window->AddJob(two));
    window->ToggleRun();
    ASSERT_TRUE(WaitUntil([&] { return !window->is_running(); }, std::chrono::seconds(60)));
    EXPECT_EQ(StateOf(*window, 1), JOB_SUCCEEDED);
    EXPECT_EQ(StoredUrl(two).rfind(second.base_url(), 0), 0u) << StoredUrl(two);
    EXPECT_EQ(qcp::current_settings().at("connections_per_task"), "1");
}

TEST_F(SettingsDialogTest, TheSpeedTipSaysWhichLimitApplies) {
    UseSettings("max_upload_rate = 4M\n");
    auto window = OpenWindow();
    window->AddJobRow(Q(Media("clip.mp4", 1000)), JOB_UPLOADING, 0);
    const UploadListModel& model = *window->model();
    const int speed = UploadListModel::kSpeedColumn;
    EXPECT_EQ(model.ToolTipText(0, speed), "<b>速度:</b> 0.00 KB/S<br><b>上传限速:</b> 4.00 MB/s");

    // The tip follows the rate in force: saved in the dialog, or set live by a front end.
    SettingsDialog dialog;
    dialog.edit(SettingsDialog::kUploadLimit)->setText("512K");
    dialog.accept();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(model.ToolTipText(0, speed).endsWith("<b>上传限速:</b> 512.00 KB/s"));
    qcp::set_upload_rate_limit(1000);
    EXPECT_TRUE(model.ToolTipText(0, speed).endsWith("<b>上传限速:</b> 1000 B/s"));
    qcp::set_upload_rate_limit(0);
    EXPECT_EQ(model.ToolTipText(0, speed), "<b>速度:</b> 0.00 KB/S") << "no limit, no line";
    qcp::set_upload_rate_limit(-1);
    EXPECT_TRUE(model.ToolTipText(0, speed).endsWith("512.00 KB/s"));

    // Only an upload has a speed to limit.
    window->model()->SetState(0, JOB_SUCCEEDED, 0);
    EXPECT_EQ(model.ToolTipText(0, speed), "");

    const std::pair<int64_t, const char*> formats[] = {
        {1, "1 B/s"},
        {1023, "1023 B/s"},
        {1024, "1.00 KB/s"},
        {1536, "1.50 KB/s"},
        {4 * 1024 * 1024, "4.00 MB/s"},
        {100LL * 1024 * 1024 * 1024, "102400.00 MB/s"},
    };
    for (const auto& [rate, text] : formats) {
        EXPECT_EQ(FormatRateLimit(rate), text) << rate;
    }
}

TEST_F(SettingsDialogTest, ReachedAndReadWithoutAMouse) {
    UseSettings("");
    SettingsDialog dialog;
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));

    // Tab walks the fields top down, the CA file's 浏览 after its field, then the buttons.
    EXPECT_EQ(QApplication::focusWidget(), dialog.edit(SettingsDialog::kServiceUrl));
    const std::vector<QWidget*> order = {
        dialog.edit(SettingsDialog::kConnections), dialog.edit(SettingsDialog::kBlockSize),
        dialog.edit(SettingsDialog::kRetries),     dialog.edit(SettingsDialog::kProxy),
        dialog.edit(SettingsDialog::kCaFile),      dialog.browse_button(),
        dialog.edit(SettingsDialog::kUploadLimit), dialog.ok_button()};
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next)
            << QApplication::focusWidget()->accessibleName().toStdString();
    }

    // Each field has an Alt key, a Chinese name, and says what it takes, or what is wrong.
    const struct {
        Field field;
        Qt::Key alt;
        const char* name;
    } fields[] = {
        {SettingsDialog::kServiceUrl, Qt::Key_U, "服务地址"},
        {SettingsDialog::kConnections, Qt::Key_N, "每个文件的连接数"},
        {SettingsDialog::kBlockSize, Qt::Key_K, "分块大小（字节）"},
        {SettingsDialog::kRetries, Qt::Key_R, "失败重试次数"},
        {SettingsDialog::kProxy, Qt::Key_P, "代理"},
        {SettingsDialog::kCaFile, Qt::Key_A, "CA 证书文件"},
        {SettingsDialog::kUploadLimit, Qt::Key_L, "上传限速（字节/秒）"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        QLineEdit* edit = dialog.edit(f.field);
        QTest::keyClick(&dialog, f.alt, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), edit);
        QAccessibleInterface* said = QAccessible::queryAccessibleInterface(edit);
        ASSERT_NE(said, nullptr);
        EXPECT_EQ(said->text(QAccessible::Name), QString::fromUtf8(f.name));
        EXPECT_EQ(said->text(QAccessible::Description), edit->placeholderText());
    }
    dialog.edit(SettingsDialog::kRetries)->setText("1000");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog.edit(SettingsDialog::kRetries))
                  ->text(QAccessible::Description),
              "失败重试次数必须是 0 到 100 之间的整数。");
    EXPECT_EQ(dialog.browse_button()->accessibleName(), "选择 CA 证书文件");

    // Enter is OK, refused while a field is wrong; Escape cancels and writes nothing.
    QTest::keyClick(dialog.edit(SettingsDialog::kRetries), Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    dialog.edit(SettingsDialog::kRetries)->setText("4");
    QTest::keyClick(dialog.edit(SettingsDialog::kRetries), Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(ReadBytes(dir() / "setting.ini"), "");
}

// With UPLOADER_SCREENSHOT_DIR set (scripts/screenshot.sh), pictures of the dialog with one
// problem shown and the keyboard's focus in a field, of the same on the screen, and of the
// list's menu with 设置's keys and tip.
TEST_F(SettingsDialogTest, Picture) {
    UseSettings("upload_request_url = http://127.0.0.1:8080/upload\nmax_upload_rate = 4M\n");
    auto window = ShownWindow();
    SettingsDialog dialog(window.get());
    dialog.edit(SettingsDialog::kProxy)->setText("ftp://proxy.example:21");
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialog.edit(SettingsDialog::kConnections)->setFocus(Qt::TabFocusReason);
    EXPECT_FALSE(dialog.message(SettingsDialog::kProxy)->isHidden());
    // Every text fits: no field or message is squeezed below its own height, and the whole
    // dialog, frame included, is on the screen's free area, also at twice the scale.
    for (int i = 0; i < SettingsDialog::kFieldCount; ++i) {
        QLineEdit* edit = dialog.edit(static_cast<Field>(i));
        EXPECT_GE(edit->height(), edit->sizeHint().height()) << i;
    }
    QLabel* problem = dialog.message(SettingsDialog::kProxy);
    EXPECT_GE(problem->height(), problem->heightForWidth(problem->width()));
    const bool pictures = !qEnvironmentVariableIsEmpty("UPLOADER_SCREENSHOT_DIR");
    if (pictures) {
        // A window manager frames the dialog in its own time.
        WaitUntil([&] { return dialog.frameGeometry() != dialog.geometry(); },
                  std::chrono::seconds(2));
        QTest::qWait(300);  // and paints it again inside the frame
    }
    EXPECT_TRUE(dialog.screen()->availableGeometry().contains(dialog.frameGeometry()));
    SavePicture(dialog.grab().toImage(), "settings-dialog.png");
    if (pictures) {
        const QRect area = dialog.frameGeometry().adjusted(-8, -8, 8, 8);
        SavePicture(dialog.screen()
                        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                        .toImage(),
                    "settings-dialog-screen.png");
    }
    dialog.close();

    const std::unique_ptr<QMenu> menu = window->CreateContextMenu();
    menu->popup(window->mapToGlobal(QPoint(200, 200)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    QAction* item = menu->actions().back();
    ASSERT_EQ(item->data().toInt(), CUploaderDialog::kCmdSettings);
    menu->setActiveAction(item);
    const QPoint at = menu->actionGeometry(item).center();
    QTest::mouseMove(menu.get(), at - QPoint(5, 0));
    QTest::mouseMove(menu.get(), at);
    if (pictures) {
        EXPECT_TRUE(WaitUntil([] { return QToolTip::isVisible(); }, std::chrono::seconds(5)));
        EXPECT_EQ(QToolTip::text(), "设置 (Ctrl+,)");
        QTest::qWait(300);  // the tip's fade-in
        const QRect area = menu->frameGeometry()
                               .united(QRect(QCursor::pos(), QSize(200, 60)))
                               .adjusted(0, 0, 8, 8);
        SavePicture(menu->screen()
                        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                        .toImage(),
                    "settings-menu.png");
    }
    menu->close();
}

}  // namespace
