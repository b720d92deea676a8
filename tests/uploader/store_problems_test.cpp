// The window over a data.db it cannot use: damaged, a folder, on a read-only or a full file
// system. It says what is wrong and where, shows what it can read, refuses what it cannot store,
// never writes to a damaged file, asks before a quit loses changes, and reports exports that
// cannot be written. Full and read-only file systems are real: a small tmpfs mounted by the test
// (as root; elsewhere those cases are skipped with a message).
#include "upload_list_ctrl.h"
#include "upload_record_store.h"
#include "uploader_test_support.h"

#include <QLabel>
#include <QProcessEnvironment>

#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

using namespace uploader_test;
using qcp_test::VodServiceProcess;
namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tmpfs of `bytes` on a folder of its own, unmounted (lazily, so that a file still open
// cannot keep it) when it goes, whatever path the test took.
class ScratchMount {
  public:
    ScratchMount(const fs::path& where, size_t bytes) : where_(where) {
        fs::create_directories(where_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            problem_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~ScratchMount() {
        if (mounted_) {
            ::umount2(where_.c_str(), MNT_DETACH);
        }
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& problem() const { return problem_; }
    const fs::path& path() const { return where_; }

    // Root ignores file modes: only a read-only mount refuses it a write.
    bool RemountReadOnly() {
        return ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    // Writes one file until the file system takes no further byte.
    bool Fill() {
        const fs::path filler = where_ / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            return false;
        }
        const std::string chunk(64 * 1024, 'f');
        bool full = false;
        // Bounded by the mount's size: 64 KiB steps, then single bytes into the last page.
        for (size_t step : {chunk.size(), size_t(1)}) {
            for (int i = 0; i < 100000; ++i) {
                if (::write(fd, chunk.data(), step) < 0) {
                    full = errno == ENOSPC;
                    break;
                }
            }
        }
        ::close(fd);
        return full;
    }
    void Unfill() { fs::remove(where_ / "filler"); }

  private:
    fs::path where_;
    bool mounted_ = false;
    std::string problem_;
};

#define REQUIRE_MOUNT(mount)                                                           \
    if (!(mount).mounted()) {                                                          \
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << (mount).problem()        \
                     << "): run as root for the full and read-only file system cases"; \
    }

// A data.db as the window leaves it, with `jobs` finished jobs whose URLs name them.
void MakeStore(const QString& db, int jobs) {
    upload_record_store store;
    ASSERT_TRUE(store.open_store(db));
    QStringList paths;
    for (int i = 0; i < jobs; ++i) {
        paths.push_back(QStringLiteral("/media/card/clip-%1.mp4").arg(i, 4, 10, QChar(u'0')));
    }
    upload_record_store::batch group(store);
    store.add_files(paths);
    for (int i = 0; i < jobs; ++i) {
        store.set_state(
            paths[i], JOB_SUCCEEDED, 0,
            std::string_view(
                QStringLiteral("http://h/url-marker-%1").arg(i, 4, 10, QChar(u'0')).toStdString()));
    }
}

// Overwrites the page that holds the row of this job with bytes no page has.
bool DamagePageOf(const fs::path& db, int job) {
    std::string bytes = ReadBytes(db);
    char marker[32];
    std::snprintf(marker, sizeof marker, "url-marker-%04d", job);
    const size_t at = bytes.find(marker);
    constexpr size_t kPage = 4096;
    if (at == std::string::npos || at < kPage) {
        return false;
    }
    const size_t page = at / kPage * kPage;
    std::fill(bytes.begin() + qsizetype(page), bytes.begin() + qsizetype(page + kPage), '\xa5');
    std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
    return true;
}

class StoreProblemsTest : public ServiceWindowFixture {
  protected:
    fs::path data() const { return dir() / "data"; }
    QString data_db() const { return Q(data() / "data.db"); }

    std::unique_ptr<CUploaderDialog> WindowOverData() {
        auto window = OpenWindow(false, data_db());
        window->inform = [this](const QString& message) { informed_.push_back(message); };
        // The message about data.db is told once the event loop runs.
        QTest::qWait(20);
        return window;
    }
    bool Told(const QString& words) const {
        return std::any_of(told_.begin(), told_.end(),
                           [&](const QString& message) { return message.contains(words); });
    }

    std::vector<QString> informed_;
};

struct StartCase {
    const char* name;
    // Makes data/ and what is in it; false when the case cannot be made here.
    std::function<bool(const fs::path& data, std::unique_ptr<ScratchMount>&)> make;
    QString words;  // what the notice says
    int listed;     // jobs shown (-1: some, fewer than stored)
    bool movable;   // offers to move data.db aside
};

TEST_F(StoreProblemsTest, AtStartTheWindowSaysWhatIsWrongShowsWhatItCanAndRefusesNewFiles) {
    constexpr int kStored = 40;
    // A tmpfs on data/, with a data.db of kStored finished jobs when asked, then made read-only
    // or full.
    const auto on_mount = [this](int stored, bool (ScratchMount::*then)()) {
        return [this, stored, then](const fs::path& d, std::unique_ptr<ScratchMount>& mount) {
            mount = std::make_unique<ScratchMount>(data(), 1024 * 1024);
            if (!mount->mounted()) {
                return false;
            }
            if (stored > 0) {
                MakeStore(Q(d / "data.db"), stored);
            }
            return ((*mount).*then)();
        };
    };
    const StartCase cases[] = {
        {"garbage",
         [](const fs::path& d, auto&) {
             fs::create_directories(d);
             std::ofstream(d / "data.db", std::ios::binary) << std::string(8192, 'Z');
             return true;
         },
         QStringLiteral("任务列表文件已损坏"), 0, true},
        {"one damaged page",
         [](const fs::path& d, auto&) {
             fs::create_directories(d);
             MakeStore(Q(d / "data.db"), 400);
             return DamagePageOf(d / "data.db", 300);
         },
         QStringLiteral("任务列表文件已损坏"), -1, true},
        {"a folder",
         [](const fs::path& d, auto&) { return fs::create_directories(d / "data.db" / "inside"); },
         QStringLiteral("是一个文件夹"), 0, true},
        {"read-only file system", on_mount(kStored, &ScratchMount::RemountReadOnly),
         QStringLiteral("任务列表只能查看"), kStored, false},
        {"read-only file system without data.db", on_mount(0, &ScratchMount::RemountReadOnly),
         QStringLiteral("所在的位置只读"), 0, false},
        {"full file system", on_mount(kStored, &ScratchMount::Fill),
         QStringLiteral("磁盘已满，任务列表只能查看"), kStored, false},
        {"full file system without data.db", on_mount(0, &ScratchMount::Fill),
         QStringLiteral("磁盘已满，无法创建任务列表"), 0, false},
    };
    const QString media = Q(Media("new.mp4", 1000));
    int skipped = 0;
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        told_.clear();
        std::unique_ptr<ScratchMount> mount;
        if (!c.make(data(), mount)) {
            ASSERT_TRUE(mount && !mount->mounted()) << "the case could not be made";
            std::printf("skipped \"%s\": %s\n", c.name, mount->problem().c_str());
            ++skipped;
            continue;
        }
        const std::string before =
            fs::is_regular_file(data() / "data.db") ? ReadBytes(data() / "data.db") : "";
        {
            auto window = WindowOverData();
            window->show();
            SavePicture(window->grab().toImage(),
                        QStringLiteral("uploader-store-%1.png")
                            .arg(QString::fromLatin1(c.name).replace(u' ', u'-')));
            QLabel* notice = window->store_notice();
            EXPECT_FALSE(notice->isHidden());
            EXPECT_TRUE(notice->text().contains(c.words)) << notice->text().toStdString();
            EXPECT_TRUE(notice->text().contains(data_db())) << "where it is";
            EXPECT_FALSE(notice->text().contains(QStringLiteral("被占用"))) << "the wrong reason";
            EXPECT_EQ(notice->text().contains(QStringLiteral("move-aside")), c.movable);
            EXPECT_TRUE(Told(c.words)) << "said once in a message, with what to do";
            if (c.listed >= 0) {
                EXPECT_EQ(window->model()->total_jobs(), c.listed);
                EXPECT_EQ(window->model()->succeeded_jobs(), c.listed);
            } else {
                EXPECT_GT(window->model()->total_jobs(), 0);
                EXPECT_LT(window->model()->total_jobs(), 400);
            }

            // Neither a file added nor one dropped is listed, and the user hears why.
            told_.clear();
            const int listed = window->model()->total_jobs();
            EXPECT_FALSE(window->AddJob(media));
            window->AddDroppedPaths({media});
            EXPECT_EQ(std::count_if(told_.begin(), told_.end(),
                                    [](const QString& m) {
                                        return m.contains(QStringLiteral("未添加")) &&
                                               m.contains(QStringLiteral("new.mp4"));
                                    }),
                      2);
            EXPECT_EQ(window->model()->total_jobs(), listed);
            // A change to a listed job is kept unwritten, and said so: the file is not written.
            if (window->model()->total_jobs() > 0) {
                window->list()->selectRow(0);
                window->RunCommand(CUploaderDialog::kCmdMoveToBottom);
                EXPECT_GT(window->store().pending_writes(), 0u);
                EXPECT_TRUE(
                    window->notice_label()->text().contains(QStringLiteral("项更改无法保存")))
                    << window->notice_label()->text().toStdString();
            }
            // A run whose outcomes could not be written down does not start (the keys are
            // there: nothing else stops it).
            told_.clear();
            window->user_info().access_key = VodServiceProcess::kAccessKey;
            window->user_info().secret_key = VodServiceProcess::kSecretKey;
            window->ToggleRun();
            EXPECT_FALSE(window->is_running());
            EXPECT_TRUE(Told(QStringLiteral("无法开始上传")));
        }
        if (!before.empty()) {
            EXPECT_EQ(ReadBytes(data() / "data.db"), before) << "data.db was written to";
        }
    }
    if (skipped > 0) {
        GTEST_SKIP() << skipped << " case(s) need a tmpfs mount; the others passed";
    }
}

// A damaged data.db, or a folder in its place, is moved aside whole only when the user says so;
// the new job list holds what the window listed, and takes new files again.
TEST_F(StoreProblemsTest, MovingAnUnusableDataDbAsideKeepsItWholeAndCarriesTheListedJobs) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"one damaged page",
         [this] {
             MakeStore(data_db(), 400);
             ASSERT_TRUE(DamagePageOf(data() / "data.db", 300));
         }},
        {"a folder", [this] { fs::create_directories(data() / "data.db" / "inside"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        c.make();
        const bool folder = fs::is_directory(data() / "data.db");
        const std::string before = folder ? "" : ReadBytes(data() / "data.db");
        // Another reader keeps the write-ahead log in place while the window closes its own
        // connection, as after a crash: the log must go aside with the file.
        sqlite3* reader = nullptr;
        if (!folder) {
            ASSERT_EQ(sqlite3_open_v2((data() / "data.db").c_str(), &reader, SQLITE_OPEN_READWRITE,
                                      nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                                   nullptr),
                      SQLITE_OK);
        }
        const std::unique_ptr<sqlite3, int (*)(sqlite3*)> reading(reader, &sqlite3_close_v2);
        auto window = WindowOverData();
        const int listed = window->model()->total_jobs();

        answer_ = false;
        questions_.clear();
        emit window->store_notice()->linkActivated(QStringLiteral("move-aside"));
        ASSERT_EQ(questions_.size(), 1u);
        EXPECT_TRUE(questions_[0].contains(QStringLiteral("移到一旁")));
        EXPECT_EQ(folder ? 0 : 1, fs::is_regular_file(data() / "data.db") ? 1 : 0)
            << "declined: nothing moves";

        answer_ = true;
        emit window->store_notice()->linkActivated(QStringLiteral("move-aside"));
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(data())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("data.db.unusable-", 0) == 0 && name.find("-wal") == std::string::npos &&
                name.find("-shm") == std::string::npos) {
                aside.push_back(entry.path());
            }
        }
        ASSERT_EQ(aside.size(), 1u);
        if (folder) {
            EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
        } else {
            EXPECT_EQ(ReadBytes(aside[0]), before) << "the original is kept whole";
            EXPECT_TRUE(fs::exists(aside[0].string() + "-wal"));
        }
        EXPECT_TRUE(window->store_notice()->isHidden())
            << window->store_notice()->text().toStdString();
        EXPECT_TRUE(window->notice_label()->isHidden())
            << window->notice_label()->text().toStdString();
        ASSERT_EQ(informed_.size(), 1u);
        EXPECT_TRUE(informed_[0].contains(QString::number(listed)));
        EXPECT_TRUE(window->AddJob(Q(Media("after.mp4", 100))));
        window.reset();

        upload_record_store reopened;
        ASSERT_TRUE(reopened.open_store(data_db()));
        int stored = 0;
        int succeeded = 0;
        reopened.load_jobs([&](const upload_record_store::stored_job& job) {
            ++stored;
            succeeded += job.state == JOB_SUCCEEDED && job.url.startsWith("http://h/url-marker-");
        });
        EXPECT_EQ(stored, listed + 1);
        EXPECT_EQ(succeeded, listed);
        informed_.clear();
    }
}

// The measured run of the real program over a damaged data.db fails, and says so.
TEST_F(StoreProblemsTest, QuitAfterRunOverAnUnusableDataDbReportsAFailedOutcome) {
    fs::create_directories(data());
    const std::string garbage(8192, 'Z');
    std::ofstream(data() / "data.db", std::ios::binary) << garbage;
    QProcess uploader;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), Q(dir()));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Q(dir()));
    env.insert(QStringLiteral("UPLOADER_ACCESS_KEY"), VodServiceProcess::kAccessKey);
    env.insert(QStringLiteral("UPLOADER_SECRET_KEY"), VodServiceProcess::kSecretKey);
    uploader.setProcessEnvironment(env);
    uploader.start(QStringLiteral(QCP_BIN_DIR "/uploader"),
                   {QStringLiteral("--data-dir"), Q(data()), QStringLiteral("--quit-after-run"),
                    Q(Media("clip.mp4", 1000))});
    ASSERT_TRUE(uploader.waitForFinished(60000));
    const QByteArray out = uploader.readAllStandardOutput();
    const QByteArray err = uploader.readAllStandardError();
    EXPECT_TRUE(out.contains("outcome=failed")) << out.toStdString();
    EXPECT_EQ(uploader.exitCode(), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QFile::encodeName(data_db()))) << err.toStdString();
    EXPECT_EQ(ReadBytes(data() / "data.db"), garbage);
}

// The data folder fills up during a run: the outcomes wait unsaved, new files are refused, and
// closing the window asks before it loses them.
TEST_F(StoreProblemsTest, ClosingWithChangesThatCannotBeSavedAsksFirst) {
    constexpr int kJobs = 5;
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit and lose them" : "keep trying");
        fs::remove_all(data());
        ScratchMount mount(data(), 1024 * 1024);
        REQUIRE_MOUNT(mount);
        WindowOnService().reset();  // the service and the engine's settings
        auto window = OpenWindow(/*with_engine=*/true, data_db());
        window->user_info().access_key = VodServiceProcess::kAccessKey;
        window->user_info().secret_key = VodServiceProcess::kSecretKey;
        std::vector<QString> questions;
        window->confirm_unsaved_quit = [&](const QString& question) {
            questions.push_back(question);
            return quit;
        };
        const std::vector<QString> paths = AddMedia(*window, std::vector<size_t>(kJobs, 3000));
        ASSERT_TRUE(mount.Fill());
        window->show();
        // The disk filled up since the last write: the insert fails, and is refused, not kept in
        // memory to vanish at the quit.
        EXPECT_FALSE(window->AddJob(Q(Media("late.mp4", 100))));
        EXPECT_EQ(window->store().pending_writes(), 0u);
        EXPECT_TRUE(!told_.empty() && told_.back().contains(QStringLiteral("late.mp4")) &&
                    told_.back().contains(QStringLiteral("磁盘已满")));

        window->ToggleRun();
        ASSERT_TRUE(WaitUntil([&] { return !window->is_running(); }, std::chrono::seconds(60)));
        EXPECT_EQ(window->model()->succeeded_jobs(), kJobs);
        // At least each job's outcome waits (a job may also have written when it began).
        const size_t waiting = window->store().pending_writes();
        EXPECT_GE(waiting, size_t(kJobs));
        EXPECT_TRUE(window->notice_label()->text().contains(QStringLiteral("磁盘已满")))
            << window->notice_label()->text().toStdString();
        told_.clear();
        EXPECT_FALSE(window->AddJob(Q(Media("later.mp4", 100))));
        EXPECT_TRUE(!told_.empty() && told_.back().contains(QStringLiteral("磁盘已满")));

        window->close();
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_TRUE(questions[0].contains(QStringLiteral("%1 项更改").arg(waiting)))
            << questions[0].toStdString();
        EXPECT_TRUE(questions[0].contains(QStringLiteral("磁盘已满")));
        EXPECT_EQ(window->isVisible(), !quit);
        if (quit) {
            continue;
        }
        mount.Unfill();
        ASSERT_TRUE(WaitUntil([&] { return window->store().pending_writes() == 0; },
                              std::chrono::seconds(10)));
        window->close();
        EXPECT_EQ(questions.size(), 1u) << "nothing left to lose";
        EXPECT_FALSE(window->isVisible());
        window.reset();
        upload_record_store reopened;
        ASSERT_TRUE(reopened.open_store(data_db()));
        int saved = 0;
        reopened.load_jobs([&](const upload_record_store::stored_job& job) {
            saved += job.state == JOB_SUCCEEDED && job.url.startsWith("http://") ? 1 : 0;
        });
        EXPECT_EQ(saved, kJobs);
    }
}

// An export says how many lines it wrote, or that it failed and why, leaving no cut file and an
// earlier file of the name as it was.
TEST_F(StoreProblemsTest, AnExportSaysHowManyLinesOrWhyItFailed) {
    auto window = OpenWindow();
    window->inform = [this](const QString& message) { informed_.push_back(message); };
    const std::vector<QString> paths = {Q(Media("a.mp4", 10)), Q(Media("b.mp4", 10)),
                                        Q(Media("c.mp4", 10))};
    for (const QString& path : paths) {
        ASSERT_TRUE(window->AddJob(path));
    }
    window->store().set_state(paths[0], JOB_SUCCEEDED, 0, std::string_view("http://h/a"));
    ScratchMount mount(dir() / "full", 256 * 1024);

    struct Case {
        const char* name;
        fs::path out;
        QString words;  // in the message
        bool written;
    };
    std::vector<Case> cases = {
        {"written", dir() / "export.txt", QStringLiteral("已导出 3 行"), true},
        {"missing folder", dir() / "no-such-folder" / "export.txt",
         QStringLiteral("所选的文件夹不存在"), false},
    };
    if (mount.mounted()) {
        cases.push_back(
            {"full disk", mount.path() / "export.txt", QStringLiteral("磁盘已满"), false});
        std::ofstream(mount.path() / "export.txt") << "an earlier export\n";
        ASSERT_TRUE(mount.Fill());
    } else {
        std::printf("the full disk case needs a tmpfs mount: %s\n", mount.problem().c_str());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        told_.clear();
        informed_.clear();
        const std::string earlier = fs::exists(c.out) ? ReadBytes(c.out) : "";
        window->choose_export_file = [&] { return Q(c.out); };
        bool finished = false;
        QObject::connect(
            window.get(), &CUploaderDialog::listWorkFinished, window.get(),
            [&] { finished = true; }, Qt::SingleShotConnection);
        window->RunCommand(CUploaderDialog::kCmdExportAll);
        ASSERT_TRUE(WaitUntil([&] { return finished; }, std::chrono::seconds(20)));
        const std::vector<QString>& said = c.written ? informed_ : told_;
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(said[0].contains(c.words)) << said[0].toStdString();
        EXPECT_TRUE((c.written ? told_ : informed_).empty());
        if (c.written) {
            EXPECT_EQ(ReadBytes(c.out), paths[0].toStdString() + ",http://h/a,3,0\r\n" +
                                            paths[1].toStdString() + ",,0,0\r\n" +
                                            paths[2].toStdString() + ",,0,0\r\n");
        } else {
            EXPECT_EQ(fs::exists(c.out) ? ReadBytes(c.out) : "", earlier);
            if (fs::exists(c.out.parent_path())) {
                for (const auto& entry : fs::directory_iterator(c.out.parent_path())) {
                    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos)
                        << "a partial file is left: " << entry.path();
                }
            }
        }
    }
}

}  // namespace
