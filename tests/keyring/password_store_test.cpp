// 记住密钥 against a real Secret Service: gnome-keyring-daemon with an unlocked login keyring, on
// the D-Bus session that in_fresh_session.sh gives each test. Real windows and dialogs offscreen;
// a restart is a new window with a new store and a new process reading the store.
#include "../uploader/uploader_test_support.h"
#include "bitmap_button.h"
#include "key_store.h"
#include "user_info_dialog.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>

#include <qt6keychain/keychain.h>

#include <sys/types.h>
#include <csignal>
#include <map>
#include <memory>
#include <utility>

namespace {

using namespace uploader_test;
namespace fs = std::filesystem;

const QString kAccessKey = QStringLiteral("AK-kept-7f3a91d2");
const QString kSecretKey = QStringLiteral("SK-密钥-5e\"2b0c");

class PasswordStoreTest : public WindowFixture {
  protected:
    void SetUp() override {
        key_store_ = true;
        session_home_ = qEnvironmentVariable("QCP_KEYRING_SESSION");
        ASSERT_FALSE(session_home_.isEmpty())
            << "run through ctest or tests/keyring/in_fresh_session.sh: each test needs a D-Bus "
               "session and a home folder of its own";
        static int tests_in_this_session = 0;
        ASSERT_EQ(++tests_in_this_session, 1)
            << "one test per session: run them one at a time (ctest does)";
    }

    void TearDown() override {
        StopSecretService();
        // Jobs delete themselves once answered, from the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // gnome-keyring-daemon serving the Secret Service, its login keyring created or opened and
    // unlocked with a password on standard input. Skips the test when the daemon cannot run.
    void StartSecretService() {
        daemon_ = std::make_unique<QProcess>();
        daemon_->setProcessChannelMode(QProcess::MergedChannels);
        daemon_->start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                        QStringLiteral("--components=secrets")});
        if (!daemon_->waitForStarted(10000)) {
            GTEST_SKIP() << "gnome-keyring-daemon cannot run ("
                         << daemon_->errorString().toStdString()
                         << "); scripts/install-deps.sh installs it";
        }
        daemon_->write("login keyring password");
        daemon_->closeWriteChannel();
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        ASSERT_NE(bus, nullptr) << "no session bus";
        const bool serving = WaitUntil(
            [&] {
                return daemon_->state() != QProcess::Running ||
                       bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
            },
            std::chrono::seconds(15));
        ASSERT_TRUE(serving && daemon_->state() == QProcess::Running)
            << "gnome-keyring-daemon did not serve the Secret Service within 15 s: "
            << daemon_->readAll().toStdString();
    }

    void StopSecretService() {
        if (daemon_ && daemon_->state() != QProcess::NotRunning) {
            daemon_->kill();
            daemon_->waitForFinished(5000);
        }
        daemon_.reset();
    }

    // Holds the daemon still (SIGSTOP), so that the store's answer comes when the test says.
    void PauseSecretService(bool paused) {
        ASSERT_TRUE(daemon_);
        ::kill(static_cast<pid_t>(daemon_->processId()), paused ? SIGSTOP : SIGCONT);
    }

    static bool WaitForAnswers(const KeyStore& keys) {
        return WaitUntil(
            [&] { return keys.pending() == 0 && keys.state() != KeyStore::State::kReading; },
            std::chrono::seconds(30));
    }

    // A window with its store's first answer in.
    std::unique_ptr<CUploaderDialog> StartWindow() {
        auto window = OpenWindow();
        EXPECT_NE(window->key_store(), nullptr);
        EXPECT_TRUE(window->key_store() && WaitForAnswers(*window->key_store()))
            << "the password store did not answer";
        return window;
    }

    // A click on the box's square, as a user ticks it.
    static void ClickBox(CUserInfoDialog& dialog) {
        QCheckBox* box = dialog.remember_box();
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    }

    // Types the keys, sets 记住密钥 and confirms; waits until the store has answered.
    void ConfirmKeys(CUploaderDialog& window, const QString& access_key, const QString& secret_key,
                     bool remember) {
        OpenUserInfoAndDo(window, [&](CUserInfoDialog& dialog) {
            dialog.access_key_edit()->setText(access_key);
            dialog.secret_key_edit()->setText(secret_key);
            if (dialog.remember_box()->isChecked() != remember) {
                ClickBox(dialog);
            }
            EXPECT_EQ(dialog.remember_box()->isChecked(), remember);
            dialog.ok_button()->click();
        });
        EXPECT_TRUE(WaitForAnswers(*window.key_store()));
    }

    // What a later start of the uploader reads from the store: a process of its own.
    static QByteArray ReadInNewProcess() {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--read-keys")});
        if (!child.waitForFinished(30000)) {
            child.kill();
            child.waitForFinished(5000);
            ADD_FAILURE() << "the reading process did not end within 30 s";
        }
        return child.readAllStandardOutput().trimmed();
    }

    // The entry as another program of the desktop finds it in the Secret Service (secret-tool,
    // by its attributes); nullopt when it finds none.
    static std::optional<QString> LookUp(const QString& entry) {
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"),
                   {QStringLiteral("lookup"), QStringLiteral("server"),
                    QString::fromLatin1(KeyStore::kService), QStringLiteral("user"), entry});
        if (!tool.waitForFinished(15000)) {
            tool.kill();
            tool.waitForFinished(5000);
            ADD_FAILURE() << "secret-tool did not answer";
            return std::nullopt;
        }
        if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
            return std::nullopt;
        }
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

    // The names a password manager shows for our entries, by the key each holds (their
    // "user" attribute), as secret-tool lists them: an entry at a time, since its attributes
    // come on another stream than its name.
    static std::map<QString, QString> Labels() {
        std::map<QString, QString> labels;
        for (const QString& entry : {QStringLiteral("access_key"), QStringLiteral("secret_key")}) {
            QProcess tool;
            tool.start(QStringLiteral("secret-tool"),
                       {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"),
                        QString::fromLatin1(KeyStore::kService), QStringLiteral("user"), entry});
            if (!tool.waitForFinished(15000)) {
                tool.kill();
                tool.waitForFinished(5000);
                ADD_FAILURE() << "secret-tool did not answer";
                return {};
            }
            for (const QString& line :
                 QString::fromUtf8(tool.readAllStandardOutput()).split(u'\n')) {
                if (line.startsWith(QLatin1String("label = "))) {
                    labels[entry] += line.mid(8);
                }
            }
        }
        return labels;
    }

    // Files under the roots (the test's data.db folder, the session's home with its
    // configuration and keyring folders, the setting.ini beside the programs) that hold either
    // key as plain text.
    std::vector<std::string> FilesHoldingTheKeys() const {
        std::vector<fs::path> files;
        for (const fs::path& root : {dir(), fs::path(session_home_.toStdString())}) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
                 it.increment(error)) {
                if (it->is_regular_file(error)) {
                    files.push_back(it->path());
                }
            }
        }
        const fs::path beside_programs = fs::path(QCP_BIN_DIR) / "setting.ini";
        if (fs::exists(beside_programs)) {
            files.push_back(beside_programs);
        }
        std::vector<std::string> holding;
        for (const fs::path& file : files) {
            QFile in(Q(file));
            if (!in.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QByteArray bytes = in.readAll();
            if (bytes.contains(kAccessKey.toUtf8()) || bytes.contains(kSecretKey.toUtf8())) {
                holding.push_back(file.string());
            }
        }
        return holding;
    }

    QString session_home_;
    std::unique_ptr<QProcess> daemon_;
};

TEST_F(PasswordStoreTest, RememberedKeysComeBackAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(StartSecretService());
    if (IsSkipped()) {
        return;
    }
    {
        auto window = StartWindow();
        EXPECT_EQ(window->key_store()->state(), KeyStore::State::kForgotten);
        OpenUserInfoAndDo(*window, [](CUserInfoDialog& dialog) {
            QCheckBox* box = dialog.remember_box();
            EXPECT_EQ(box->text(), QStringLiteral("记住密钥"));
            EXPECT_TRUE(box->isEnabled());
            EXPECT_FALSE(box->isChecked());
            EXPECT_TRUE(box->toolTip().contains(QStringLiteral("密码库")))
                << box->toolTip().toStdString();
            // A tab stop between the access buttons and OK, inside the dialog, clear of OK.
            dialog.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
            dialog.public_button()->setFocus();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), box);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), dialog.ok_button());
            EXPECT_TRUE(dialog.rect().contains(box->geometry()));
            EXPECT_FALSE(box->geometry().intersects(dialog.ok_button()->geometry()));
            dialog.reject();
        });
        ConfirmKeys(*window, kAccessKey, kSecretKey, true);
        EXPECT_EQ(window->key_store()->state(), KeyStore::State::kRemembered);
        EXPECT_EQ(window->key_store()->problem(), QString());
    }
    // In the Secret Service, as any program of the desktop sees it.
    EXPECT_EQ(LookUp(QStringLiteral("access_key")), kAccessKey);
    EXPECT_EQ(LookUp(QStringLiteral("secret_key")), kSecretKey);

    {
        auto window = StartWindow();
        EXPECT_EQ(window->key_store()->state(), KeyStore::State::kRemembered);
        EXPECT_EQ(window->user_info().access_key, kAccessKey);
        EXPECT_EQ(window->user_info().secret_key, kSecretKey);
        OpenUserInfoAndDo(*window, [](CUserInfoDialog& dialog) {
            EXPECT_EQ(dialog.access_key_edit()->text(), kAccessKey);
            EXPECT_EQ(dialog.secret_key_edit()->text(), kSecretKey);
            EXPECT_TRUE(dialog.remember_box()->isChecked());
            dialog.cancel_button()->click();
        });
    }
    EXPECT_EQ(ReadInNewProcess(),
              ("state=remembered access=" + kAccessKey + " secret=" + kSecretKey).toUtf8());

    // The login keyring on disk keeps them for the next desktop session too.
    StopSecretService();
    ASSERT_NO_FATAL_FAILURE(StartSecretService());
    EXPECT_EQ(ReadInNewProcess(),
              ("state=remembered access=" + kAccessKey + " secret=" + kSecretKey).toUtf8());

    EXPECT_EQ(FilesHoldingTheKeys(), std::vector<std::string>{});
}

TEST_F(PasswordStoreTest, EachEntryIsNamedAfterItsKeyAlsoWhenAnEarlierVersionKeptIt) {
    ASSERT_NO_FATAL_FAILURE(StartSecretService());
    if (IsSkipped()) {
        return;
    }
    // The entries as an earlier version kept them: through QtKeychain alone, which names both
    // after the service.
    for (const auto& [entry, value] : {std::pair{QStringLiteral("access_key"), kAccessKey},
                                       std::pair{QStringLiteral("secret_key"), kSecretKey}}) {
        // Kept by the test: a job deletes itself once its finished signal has been handled.
        auto job =
            std::make_unique<QKeychain::WritePasswordJob>(QString::fromLatin1(KeyStore::kService));
        job->setAutoDelete(false);
        job->setKey(entry);
        job->setTextData(value);
        job->setInsecureFallback(false);
        QSignalSpy done(job.get(), &QKeychain::Job::finished);
        job->start();
        ASSERT_TRUE(WaitUntil([&] { return !done.isEmpty(); }));
        ASSERT_EQ(job->error(), QKeychain::NoError) << job->errorString().toStdString();
    }
    const std::map<QString, QString> alike = {{"access_key", KeyStore::kService},
                                              {"secret_key", KeyStore::kService}};
    ASSERT_EQ(Labels(), alike);

    const std::map<QString, QString> named = {{"access_key", KeyStore::EntryLabel(0)},
                                              {"secret_key", KeyStore::EntryLabel(1)}};
    EXPECT_NE(named.at("access_key"), named.at("secret_key"));
    {
        // A start reads them, as it always found them, and renames them.
        KeyStore keys;
        QSignalSpy read(&keys, &KeyStore::keysRead);
        QSignalSpy renamed(&keys, &KeyStore::entriesNamed);
        keys.Read();
        ASSERT_TRUE(WaitUntil([&] { return !read.isEmpty() && !renamed.isEmpty(); }));
        EXPECT_EQ(read.front().at(0).toString(), kAccessKey);
        EXPECT_EQ(read.front().at(1).toString(), kSecretKey);
        EXPECT_EQ(Labels(), named);

        // Keys saved anew keep their names, and their lookup.
        renamed.clear();
        keys.Save(QStringLiteral("AK-new"), QStringLiteral("SK-new"));
        ASSERT_TRUE(WaitUntil([&] { return !renamed.isEmpty(); }));
        EXPECT_EQ(Labels(), named);
    }
    EXPECT_EQ(LookUp(QStringLiteral("access_key")), QStringLiteral("AK-new"));
    EXPECT_EQ(ReadInNewProcess(), "state=remembered access=AK-new secret=SK-new");
}

TEST_F(PasswordStoreTest, UntickedKeysAreGoneAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(StartSecretService());
    if (IsSkipped()) {
        return;
    }
    {
        auto window = StartWindow();
        ConfirmKeys(*window, kAccessKey, kSecretKey, true);
        ASSERT_EQ(window->key_store()->state(), KeyStore::State::kRemembered);
    }
    {
        auto window = StartWindow();
        ASSERT_EQ(window->key_store()->state(), KeyStore::State::kRemembered);
        // Cancelling leaves them; confirming with the box unticked removes them.
        OpenUserInfoAndDo(*window, [](CUserInfoDialog& dialog) {
            ClickBox(dialog);
            dialog.cancel_button()->click();
        });
        EXPECT_EQ(window->key_store()->pending(), 0);
        EXPECT_EQ(LookUp(QStringLiteral("access_key")), kAccessKey);
        ConfirmKeys(*window, kAccessKey, kSecretKey, false);
        EXPECT_EQ(window->key_store()->state(), KeyStore::State::kForgotten);
        // This run keeps the keys it has.
        EXPECT_EQ(window->user_info().access_key, kAccessKey);
    }
    EXPECT_EQ(LookUp(QStringLiteral("access_key")), std::nullopt);
    EXPECT_EQ(LookUp(QStringLiteral("secret_key")), std::nullopt);

    {
        auto window = StartWindow();
        EXPECT_EQ(window->key_store()->state(), KeyStore::State::kForgotten);
        EXPECT_EQ(window->user_info().access_key, QString());
        EXPECT_EQ(window->user_info().secret_key, QString());
        OpenUserInfoAndDo(*window, [](CUserInfoDialog& dialog) {
            EXPECT_EQ(dialog.access_key_edit()->text(), QString());
            EXPECT_TRUE(dialog.remember_box()->isEnabled());
            EXPECT_FALSE(dialog.remember_box()->isChecked());
            dialog.reject();
        });
    }
    EXPECT_EQ(ReadInNewProcess(), "state=forgotten access= secret=");
    EXPECT_EQ(FilesHoldingTheKeys(), std::vector<std::string>{});
}

// Without a Secret Service on the bus (nor anything to start one), the box cannot be ticked, its
// tip says why, and keys confirmed go nowhere but into this run.
TEST_F(PasswordStoreTest, WithoutAStoreTheBoxIsDisabledAndSaysWhy) {
    auto window = StartWindow();
    KeyStore& keys = *window->key_store();
    EXPECT_EQ(keys.state(), KeyStore::State::kUnavailable);
    EXPECT_FALSE(keys.problem().isEmpty());
    OpenUserInfoAndDo(*window, [&](CUserInfoDialog& dialog) {
        QCheckBox* box = dialog.remember_box();
        EXPECT_FALSE(box->isEnabled());
        EXPECT_FALSE(box->isChecked());
        EXPECT_TRUE(box->toolTip().startsWith(
            QStringLiteral("没有可用的密码库（Secret Service 或 KWallet），无法记住密钥")))
            << box->toolTip().toStdString();
        EXPECT_TRUE(box->toolTip().contains(keys.problem()));
        ClickBox(dialog);
        EXPECT_FALSE(box->isChecked());
        dialog.access_key_edit()->setText(kAccessKey);
        dialog.secret_key_edit()->setText(kSecretKey);
        EXPECT_FALSE(dialog.RemembersKeys());
        dialog.ok_button()->click();
    });
    EXPECT_EQ(keys.pending(), 0);
    EXPECT_EQ(window->user_info().access_key, kAccessKey);
    EXPECT_EQ(window->user_info().secret_key, kSecretKey);
    window.reset();
    EXPECT_EQ(ReadInNewProcess(), "state=unavailable access= secret=");
    EXPECT_EQ(FilesHoldingTheKeys(), std::vector<std::string>{});
}

// The window never waits for the store: until it answers, the user types and the dialog opens;
// its answer then fills only keys nobody typed, in the window and in an open dialog.
TEST_F(PasswordStoreTest, ALateAnswerFillsOnlyKeysNobodyTyped) {
    ASSERT_NO_FATAL_FAILURE(StartSecretService());
    if (IsSkipped()) {
        return;
    }
    {
        KeyStore keys;
        keys.Save(kAccessKey, kSecretKey);
        ASSERT_TRUE(WaitForAnswers(keys));
        ASSERT_EQ(keys.state(), KeyStore::State::kRemembered);
    }
    const QString typed_access = QStringLiteral("AK-typed");
    const QString typed_secret = QStringLiteral("SK-typed");
    const struct {
        const char* name;
        bool in_dialog;  // typed into an open dialog, else straight into the window's keys
        bool types;
    } cases[] = {
        {"dialog open, nothing typed", true, false},
        {"dialog open, keys typed", true, true},
        {"keys set in the window", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(PauseSecretService(true));
        auto window = OpenWindow();
        KeyStore& keys = *window->key_store();
        const QString want_access = c.types ? typed_access : kAccessKey;
        const QString want_secret = c.types ? typed_secret : kSecretKey;
        if (c.in_dialog) {
            OpenUserInfoAndDo(*window, [&](CUserInfoDialog& dialog) {
                EXPECT_EQ(keys.state(), KeyStore::State::kReading);
                EXPECT_TRUE(dialog.remember_box()->isEnabled());
                EXPECT_FALSE(dialog.remember_box()->isChecked());
                if (c.types) {
                    dialog.access_key_edit()->setText(typed_access);
                    dialog.secret_key_edit()->setText(typed_secret);
                }
                PauseSecretService(false);
                EXPECT_TRUE(WaitForAnswers(keys));
                EXPECT_EQ(dialog.access_key_edit()->text(), want_access);
                EXPECT_EQ(dialog.secret_key_edit()->text(), want_secret);
                EXPECT_TRUE(dialog.remember_box()->isChecked());
                dialog.cancel_button()->click();
            });
            // The window had none: it took the remembered ones, whatever the dialog showed.
            EXPECT_EQ(window->user_info().access_key, kAccessKey);
        } else {
            window->user_info().access_key = typed_access;
            window->user_info().secret_key = typed_secret;
            PauseSecretService(false);
            EXPECT_TRUE(WaitForAnswers(keys));
            EXPECT_EQ(window->user_info().access_key, typed_access);
            EXPECT_EQ(window->user_info().secret_key, typed_secret);
        }
        EXPECT_EQ(keys.state(), KeyStore::State::kRemembered);
    }
}

}  // namespace
