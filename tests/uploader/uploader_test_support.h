// Helpers shared by the uploader's tests: files on disk, waiting with a time limit, and a window
// over a data.db of its own.
#pragma once

#include "app_setup.h"
#include "bitmap_button.h"
#include "quilloncloud/engine_settings.h"
#include "single_instance.h"
#include "upload_list_model.h"
#include "uploader_dialog.h"
#include "user_info_dialog.h"
#include "vod_service_process.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace uploader_test {

inline QString Q(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// A file of `size` bytes with varying content.
inline std::filesystem::path WriteFile(const std::filesystem::path& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(64 * 1024, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((i * 131 + size) & 0xff);
    }
    size_t left = size;
    while (left > 0) {
        const size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return path;
}

// Processes events until the condition holds; false when `limit` passed first.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}

// Sets an environment variable (or, with nullopt, removes it) for its lifetime.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<QByteArray>& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        if (value) {
            qputenv(name, *value);
        } else {
            qunsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// One line from a child process within the time limit (no event loop needed); empty when none
// came.
inline QByteArray ReadChildLine(QProcess& child, int limit_ms = 20000) {
    QElapsedTimer waited;
    waited.start();
    while (!child.canReadLine() && waited.elapsed() < limit_ms &&
           child.state() == QProcess::Running) {
        child.waitForReadyRead(100);
    }
    return child.canReadLine() ? child.readLine().trimmed() : QByteArray();
}

// Another program writing to data.db meanwhile: this test program as --sqlite-writer, holding
// SQLite's write lock hold_ms per transaction with gap_ms between them. A real process, so that
// its locks are another process's locks.
class ForeignWriter {
  public:
    ForeignWriter(const QString& db, int hold_ms, int gap_ms) {
        process_.start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--sqlite-writer"), db, QString::number(hold_ms),
                        QString::number(gap_ms)});
    }
    ~ForeignWriter() { Stop(); }
    ForeignWriter(const ForeignWriter&) = delete;
    ForeignWriter& operator=(const ForeignWriter&) = delete;

    // Once it holds the lock for the first time.
    bool WaitHolding() {
        return process_.waitForStarted(10000) && ReadChildLine(process_) == "holding";
    }
    // Ends it after its current transaction; the number of transactions it committed.
    int Stop() {
        if (process_.state() == QProcess::NotRunning) {
            return transactions_;
        }
        process_.write("stop\n");
        process_.closeWriteChannel();
        const QByteArray last = ReadChildLine(process_);
        if (!process_.waitForFinished(20000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
        if (last.startsWith("transactions=")) {
            transactions_ = last.mid(13, last.indexOf(' ') - 13).toInt();
        }
        return transactions_;
    }

  private:
    QProcess process_;
    int transactions_ = 0;
};

// A second connection to data.db that holds SQLite's write lock from a thread of its own, until
// released (or for hold_ms). Same process, deterministic timing: for the store's own tests; the
// end-to-end tests use ForeignWriter.
class LockHolder {
  public:
    explicit LockHolder(const QString& db, int hold_ms = -1) {
        std::promise<bool> held;
        auto holding = held.get_future();
        thread_ = std::thread([released = release_.get_future(), name = QFile::encodeName(db),
                               hold_ms, held = std::move(held)]() mutable {
            sqlite3* conn = nullptr;
            bool ok = sqlite3_open_v2(name.constData(), &conn, SQLITE_OPEN_READWRITE, nullptr) ==
                          SQLITE_OK &&
                      sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
            held.set_value(ok);
            if (hold_ms >= 0) {
                released.wait_for(std::chrono::milliseconds(hold_ms));
            } else {
                released.wait();
            }
            sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(conn);
        });
        holding_ = holding.get();
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool holding() const { return holding_; }
    void Release() {
        if (thread_.joinable()) {
            if (!released_) {
                released_ = true;
                release_.set_value();
            }
            thread_.join();
        }
    }

  private:
    std::promise<void> release_;
    std::thread thread_;
    bool holding_ = false;
    bool released_ = false;
};

// SingleInstance::HandOver on a thread of its own, as a later start would from its process,
// while the test's event loop serves the owner.
struct HandOverResult {
    bool handed = false;
    QString problem;
};
inline std::future<HandOverResult> HandOverInThread(const QString& socket, const QStringList& paths,
                                                    int wait_ms = 5000) {
    return std::async(std::launch::async, [socket, paths, wait_ms] {
        HandOverResult result;
        result.handed = SingleInstance::HandOver(socket, paths, wait_ms, &result.problem);
        return result;
    });
}

template <typename T>
bool Ready(std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs `act` on the next modal dialog (or, with popup, the next pop-up menu) that opens, from
// inside its own event loop. Polls, so it also works while a nested exec() is running.
inline void WhenModalOpens(std::function<void(QWidget*)> act, bool popup = false) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    QObject::connect(
        timer, &QTimer::timeout, timer, [timer, act = std::move(act), popup, deadline] {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no dialog opened within 30 s";
                timer->stop();
                timer->deleteLater();
                return;
            }
            QWidget* widget =
                popup ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
            if (!widget || !widget->isVisible()) {
                return;
            }
            timer->stop();
            timer->deleteLater();
            act(widget);
        });
    timer->start();
}

// Opens 用户信息 from the window's button, lets `act` work on the dialog, and returns once it
// has closed.
inline void OpenUserInfoAndDo(CUploaderDialog& window, std::function<void(CUserInfoDialog&)> act) {
    bool acted = false;
    WhenModalOpens([&](QWidget* widget) {
        auto* dialog = qobject_cast<CUserInfoDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        act(*dialog);
        acted = true;
    });
    window.user_info_button()->click();
    EXPECT_TRUE(acted);
}

// main() of a suite of widget tests: offscreen unless a platform is chosen, in the program's look.
inline int RunWidgetTests(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ApplyApplicationLook(app);
    // The texts as written, whatever the machine's language; language_test.cpp switches.
    InstallTranslations(QStringLiteral("zh_CN"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Saves the picture as `name` in $UPLOADER_SCREENSHOT_DIR when set (scripts/screenshot.sh).
inline void SavePicture(const QImage& picture, const QString& name) {
    const QByteArray out_dir = qgetenv("UPLOADER_SCREENSHOT_DIR");
    if (!out_dir.isEmpty()) {
        const QString path = QDir(QString::fromLocal8Bit(out_dir)).filePath(name);
        EXPECT_TRUE(picture.save(path, "PNG")) << path.toStdString();
    }
}

// Distance of the pixel nearest to `color` inside `rect` of the image.
inline int NearestColorDistance(const QImage& image, const QRect& rect, const QColor& color) {
    int best = 1 << 30;
    const QRect area = rect.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const int d = std::abs(pixel.red() - color.red()) +
                          std::abs(pixel.green() - color.green()) +
                          std::abs(pixel.blue() - color.blue());
            best = std::min(best, d);
        }
    }
    return best;
}

inline QString CellText(const CUploaderDialog& dialog, int row, int column) {
    return dialog.model()->index(row, column).data(Qt::DisplayRole).toString();
}

inline int StateOf(const CUploaderDialog& dialog, int row) {
    const UploadJob* job = dialog.model()->job(row);
    return job ? job->state : -1;
}

// What the progress cell shows for a row, as the delegate paints it.
inline QString ProgressCellText(const CUploaderDialog& dialog, int row) {
    const UploadJob* job = dialog.model()->job(row);
    if (!job)
        return {};
    if (job->held)
        return QStringLiteral("已暂停");
    switch (job->state) {
        case JOB_UPLOADING:
            return QStringLiteral("%1%").arg(job->progress);
        case JOB_STOPPED:
            return QStringLiteral("已停止");
        case JOB_SUCCEEDED:
            return QStringLiteral("上传完成");
        case JOB_FAILED:
            return QStringLiteral("上传失败: %1").arg(job->error);
        default:
            return {};
    }
}

// A temporary working folder holding data.db and the media files of one test.
class WindowFixture : public ::testing::Test {
  protected:
    std::filesystem::path dir() const { return work_.path(); }
    QString db_path() const { return Q(work_.path() / "data.db"); }
    std::filesystem::path Media(const std::string& name, size_t size) {
        std::filesystem::create_directories(work_.path() / "media");
        return WriteFile(work_.path() / "media" / name, size);
    }

    // A window over this test's data.db; the engine runs only when asked for.
    std::unique_ptr<CUploaderDialog> OpenWindow(bool with_engine = false,
                                                const QString& db = QString()) {
        UploaderOptions options;
        options.db_path = db.isEmpty() ? db_path() : db;
        options.manage_engine = with_engine;
        options.key_store = key_store_;
        auto window = std::make_unique<CUploaderDialog>(options);
        window->confirm = [this](const QString& question) {
            questions_.push_back(question);
            return answer_;
        };
        window->tell = [this](const QString& message) { told_.push_back(message); };
        return window;
    }

    // A window over this test's data.db, shown and active.
    std::unique_ptr<CUploaderDialog> ShownWindow() {
        auto window = OpenWindow();
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return window;
    }

    qcp_test::TempDir work_{"uploader-test"};
    std::vector<QString> questions_;
    std::vector<QString> told_;
    bool answer_ = true;
    // Windows offer 记住密钥 through the password store: only inside a session of the test's own
    // (tests/keyring), never the desktop's.
    bool key_store_ = false;
};

// A real vod-service on loopback and windows whose engine uploads to it, with both keys set.
class ServiceWindowFixture : public WindowFixture {
  protected:
    void TearDown() override { quilloncloudpublish::set_settings_file(""); }

    // The service starts with the first window, with these fault options and retries (by
    // default one attempt per job: most tests look at what a single failure shows); later
    // windows of the test use the same service.
    std::unique_ptr<CUploaderDialog> WindowOnService(
        std::vector<std::string> service_args = {},
        const std::string& retries = "retry_count = 0\n") {
        if (!service_) {
            service_ = std::make_unique<qcp_test::VodServiceProcess>(std::move(service_args));
            const auto ini = dir() / "setting.ini";
            std::ofstream(ini) << "upload_request_url = " << service_->upload_url() << "\n"
                               << retries;
            quilloncloudpublish::set_settings_file(ini.string());
        }
        auto window = OpenWindow(/*with_engine=*/true);
        window->user_info().access_key = qcp_test::VodServiceProcess::kAccessKey;
        window->user_info().secret_key = qcp_test::VodServiceProcess::kSecretKey;
        return window;
    }

    // New media files of these sizes, each added to the window's list.
    std::vector<QString> AddMedia(CUploaderDialog& window, const std::vector<size_t>& sizes) {
        std::vector<QString> paths;
        for (size_t size : sizes) {
            paths.push_back(Q(Media("clip" + std::to_string(next_media_++) + ".mp4", size)));
            EXPECT_TRUE(window.AddJob(paths.back()));
        }
        return paths;
    }

    std::unique_ptr<qcp_test::VodServiceProcess> service_;
    int next_media_ = 0;
};

}  // namespace uploader_test
