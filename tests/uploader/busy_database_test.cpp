// data.db while another program writes to it: the window's writes wait for the other's write
// lock, what cannot be written yet is kept and written later, and the user sees that it is not
// saved yet. The other program is a real process (this test program as --sqlite-writer) holding
// SQLite's write lock 0.2 s per transaction; the uploads go to a real vod-service on loopback.
#include "quilloncloud/engine_settings.h"
#include "upload_record_store.h"
#include "uploader_test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcessEnvironment>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <csignal>
#include <map>
#include <random>

namespace {

using namespace uploader_test;
using qcp_test::VodServiceProcess;

constexpr int kJobs = 200;
constexpr int kHandedOver = 20;
constexpr int kHoldMs = 200;
constexpr int kGapMs = 5;

// path -> state, as another SQLite client reads data.db.
std::map<QString, int> StoredStates(const QString& db) {
    std::map<QString, int> states;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(db).constData(), &conn, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(conn, 10000);
        sqlite3_stmt* select = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT file, state FROM upload_file", -1, &select, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(select) == SQLITE_ROW) {
                states[QString::fromUtf8(reinterpret_cast<const char*>(
                    sqlite3_column_text(select, 0)))] = sqlite3_column_int(select, 1);
            }
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(conn);
    return states;
}

std::vector<QString> MakeFiles(const std::filesystem::path& folder, const std::string& prefix,
                               int count) {
    std::filesystem::create_directories(folder);
    std::vector<QString> paths;
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%03d.mp4", prefix.c_str(), i);
        paths.push_back(Q(WriteFile(folder / name, 1000 + size_t(i))));
    }
    return paths;
}

class BusyDatabaseTest : public WindowFixture {
  protected:
    void TearDown() override { quilloncloudpublish::set_settings_file(""); }

    // The engine's settings for a fresh service.
    std::filesystem::path Settings() {
        service_ = std::make_unique<VodServiceProcess>();
        const auto ini = dir() / "setting.ini";
        std::ofstream(ini) << "upload_request_url = " << service_->upload_url() << "\n";
        return ini;
    }

    // The file names whose upload the service has whole.
    QSet<QString> FinishedOnTheService() const {
        QSet<QString> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(service_->data_dir() / "sessions")) {
            if (entry.path().extension() != ".json") {
                continue;
            }
            QFile file(Q(entry.path()));
            if (!file.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
            const QJsonArray spans = record.value(QStringLiteral("spans")).toArray();
            const qint64 size = record.value(QStringLiteral("size")).toInteger();
            if (spans.size() == 1 && spans[0].toArray()[0].toInteger() == 0 &&
                spans[0].toArray()[1].toInteger() == size - 1) {
                names.insert(record.value(QStringLiteral("filename")).toString());
            }
        }
        return names;
    }

    qcp_test::TempDir runtime_{"uploader-runtime"};
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", QFile::encodeName(Q(runtime_.path()))};
    std::unique_ptr<VodServiceProcess> service_;
};

// The user sees that the job list is not saved while it is not, and the notice goes once the
// kept writes are in data.db.
TEST_F(BusyDatabaseTest, KeptWritesShowInTheNoticeUntilTheyAreWritten) {
    auto window = OpenWindow();
    const QString path = Q(Media("clip.mp4", 10));
    std::vector<std::pair<QString, int>> recorded;
    QObject::connect(window.get(), &CUploaderDialog::stateRecorded,
                     [&](const QString& p, int state) { recorded.emplace_back(p, state); });
    {
        LockHolder holder(db_path());
        ASSERT_TRUE(holder.holding());
        EXPECT_TRUE(window->AddJob(path)) << "listed although not written yet";
        EXPECT_EQ(window->model()->total_jobs(), 1);
        window->store().set_state(path, JOB_FAILED, -1009, std::string_view(""));
        EXPECT_EQ(window->store().pending_writes(), 2u);
        EXPECT_FALSE(window->notice_label()->isHidden());
        EXPECT_TRUE(window->notice_label()->text().contains(QStringLiteral("2 项更改尚未保存")))
            << window->notice_label()->text().toStdString();
        EXPECT_FALSE(window->notice_label()->toolTip().isEmpty());
        SavePicture(window->grab().toImage(), QStringLiteral("uploader-unsaved-notice.png"));
        QTest::qWait(1500);  // a retry while the lock is still held changes nothing
        EXPECT_FALSE(window->notice_label()->isHidden());
        EXPECT_TRUE(StoredStates(db_path()).empty());
        EXPECT_TRUE(recorded.empty());
    }
    ASSERT_TRUE(
        WaitUntil([&] { return window->notice_label()->isHidden(); }, std::chrono::seconds(10)));
    EXPECT_EQ(StoredStates(db_path()), (std::map<QString, int>{{path, JOB_FAILED}}));
    EXPECT_EQ(recorded, (std::vector<std::pair<QString, int>>{{path, JOB_FAILED}}));
}

// 200 jobs finish and 20 files are handed over while the other program holds the write lock
// 0.2 s per transaction: every state and every handed-over file ends up in data.db.
TEST_F(BusyDatabaseTest, NoWriteIsDroppedWhileAnotherProgramWritesToTheDatabase) {
    quilloncloudpublish::set_settings_file(Settings().string());
    auto window = OpenWindow(/*with_engine=*/true);
    window->user_info().access_key = VodServiceProcess::kAccessKey;
    window->user_info().secret_key = VodServiceProcess::kSecretKey;
    SingleInstance owner(Q(dir()));
    ASSERT_TRUE(owner.Claim());
    ConnectHandOver(owner, *window);
    QString problem;
    const QString socket = SingleInstance::SocketPath(Q(dir()), &problem);

    MakeFiles(dir() / "media", "job", kJobs);
    const std::vector<QString> handed = MakeFiles(dir() / "handed", "handed", kHandedOver);
    window->AddFolder(Q(dir() / "media"));
    ASSERT_EQ(window->model()->total_jobs(), kJobs);

    ForeignWriter writer(db_path(), kHoldMs, kGapMs);
    ASSERT_TRUE(writer.WaitHolding());
    size_t most_kept = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout,
                     [&] { most_kept = std::max(most_kept, window->store().pending_writes()); });
    watch.start(10);
    window->ToggleRun();
    // Later starts hand files over one by one while the run goes on.
    auto handing = std::async(std::launch::async, [&socket, &handed] {
        int taken = 0;
        for (const QString& path : handed) {
            QString why;
            taken += SingleInstance::HandOver(socket, {path}, 5000, &why) ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        return taken;
    });
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !window->is_running() && Ready(handing) && window->handed_over_backlog() == 0;
        },
        std::chrono::seconds(240)));
    EXPECT_EQ(handing.get(), kHandedOver);
    const int transactions = writer.Stop();
    EXPECT_GT(transactions, 10) << "the other program wrote throughout";
    ASSERT_TRUE(
        WaitUntil([&] { return window->store().pending_writes() == 0; }, std::chrono::seconds(10)));
    std::printf("the other program committed %d transactions; at most %zu writes were kept\n",
                transactions, most_kept);

    const std::map<QString, int> stored = StoredStates(db_path());
    EXPECT_EQ(stored.size(), size_t(kJobs + kHandedOver));
    int succeeded = 0;
    for (int row = 0; row < window->model()->rowCount(); ++row) {
        const UploadJob* job = window->model()->job(row);
        if (!job) {
            continue;
        }
        const auto found = stored.find(job->path);
        ASSERT_NE(found, stored.end()) << job->path.toStdString();
        EXPECT_EQ(found->second, job->state) << job->path.toStdString();
        succeeded += found->second == JOB_SUCCEEDED ? 1 : 0;
    }
    EXPECT_GE(succeeded, kJobs);
    for (const QString& path : handed) {
        EXPECT_EQ(stored.count(path), 1u) << path.toStdString();
    }
}

// The same with the real program, killed (SIGKILL) at a random moment of its run: every job
// that it reported as written, and that the service had finished, is in data.db as succeeded.
TEST_F(BusyDatabaseTest, AKilledUploaderLosesNoStateItReported) {
    const auto ini = Settings();
    const auto data = dir() / "data";
    std::filesystem::create_directories(data);
    const QString db = Q(data / "data.db");
    {
        upload_record_store store;  // data.db as the program leaves it, for the writer to open
        ASSERT_TRUE(store.open_store(db));
    }
    const std::vector<QString> files = MakeFiles(dir() / "media", "kill", kJobs);
    ForeignWriter writer(db, kHoldMs, kGapMs);
    ASSERT_TRUE(writer.WaitHolding());

    std::random_device entropy;
    const unsigned seed = entropy();
    std::mt19937 random(seed);
    const int kill_after = std::uniform_int_distribution<int>(10, kJobs - 50)(random);
    const int extra_ms = std::uniform_int_distribution<int>(0, 300)(random);
    std::printf("seed %u: kill after %d reported jobs and %d ms more\n", seed, kill_after,
                extra_ms);

    QProcess uploader;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), Q(dir()));
    env.insert(QStringLiteral("UPLOADER_ACCESS_KEY"), VodServiceProcess::kAccessKey);
    env.insert(QStringLiteral("UPLOADER_SECRET_KEY"), VodServiceProcess::kSecretKey);
    uploader.setProcessEnvironment(env);
    QStringList args = {QStringLiteral("--data-dir"),       Q(data),
                        QStringLiteral("--settings"),       Q(ini),
                        QStringLiteral("--quit-after-run"), QStringLiteral("--print-recorded")};
    for (const QString& file : files) {
        args.push_back(file);
    }
    uploader.start(QStringLiteral(QCP_BIN_DIR "/uploader"), args);
    ASSERT_TRUE(uploader.waitForStarted(10000));

    QSet<QString> reported;
    auto take = [&reported](const QByteArray& line) {
        const QByteArray prefix = "recorded state=3 ";
        if (line.startsWith(prefix)) {
            reported.insert(QUrl::fromPercentEncoding(line.mid(prefix.size())));
        }
    };
    QElapsedTimer running;
    running.start();
    while (reported.size() < kill_after && uploader.state() == QProcess::Running &&
           running.elapsed() < 180000) {
        take(ReadChildLine(uploader, 1000));
    }
    ASSERT_EQ(reported.size(), kill_after) << uploader.readAllStandardError().toStdString();
    QThread::msleep(static_cast<unsigned long>(extra_ms));
    ::kill(static_cast<pid_t>(uploader.processId()), SIGKILL);
    ASSERT_TRUE(uploader.waitForFinished(10000));
    // What it printed before it died was reported before it died.
    for (const QByteArray& line : uploader.readAllStandardOutput().split('\n')) {
        take(line.trimmed());
    }
    writer.Stop();

    const std::map<QString, int> stored = StoredStates(db);
    const QSet<QString> finished = FinishedOnTheService();
    int recorded = 0;
    for (const auto& [path, state] : stored) {
        recorded += state == JOB_SUCCEEDED ? 1 : 0;
    }
    std::printf("reported %lld, recorded %d, finished on the service %lld\n",
                static_cast<long long>(reported.size()), recorded,
                static_cast<long long>(finished.size()));
    EXPECT_EQ(stored.size(), size_t(kJobs));
    for (const QString& path : reported) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(finished.contains(QFileInfo(path).fileName()))
            << "reported, but the service does not have it";
        const auto found = stored.find(path);
        ASSERT_NE(found, stored.end());
        EXPECT_EQ(found->second, JOB_SUCCEEDED);
    }
}

}  // namespace
