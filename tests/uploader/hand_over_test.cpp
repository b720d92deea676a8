// Files a later start hands over to the window: the add command's checks before anything is
// stored, and the window's turns while a long list goes in.
#include "single_instance.h"
#include "uploader_test_support.h"

#include <QEventLoop>

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace uploader_test;

// Nanoseconds this thread has spent ready to run but waiting for a processor (the machine busy
// with other work), from the kernel's scheduler statistics; 0 where the kernel keeps none.
int64_t RunQueueWaitNs() {
    std::ifstream stats("/proc/thread-self/schedstat");
    int64_t on_cpu = 0;
    int64_t waiting = 0;
    return stats >> on_cpu >> waiting ? waiting : 0;
}

class HandOverTest : public WindowFixture {
  protected:
    std::vector<QString> StoredPaths(CUploaderDialog& window) {
        std::vector<QString> paths;
        window.store().load_all([&paths](const QString& path, int, int) { paths.push_back(path); });
        return paths;
    }
    std::vector<QString> ListedPaths(const CUploaderDialog& window) {
        std::vector<QString> paths;
        for (int row = 0; row < window.model()->rowCount(); ++row) {
            if (const UploadJob* job = window.model()->job(row)) {
                paths.push_back(job->path);
            }
        }
        return paths;
    }
};

TEST_F(HandOverTest, HandedOverPathsPassTheAddChecksBeforeAnythingIsStored) {
    auto window = OpenWindow();
    const QString first = Q(Media("first.mp4", 10));
    const QString last = Q(Media("last.mp4", 10));
    const auto folder = dir() / "folder";
    std::filesystem::create_directories(folder);
    WriteFile(folder / "b.mp4", 10);
    WriteFile(folder / "a.mp4", 10);
    const auto fifo = dir() / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder / "c-pipe.mp4").c_str(), 0600), 0);  // not a file of the folder

    // As found: a FIFO and 200,000 missing paths among the good ones.
    constexpr int kMissing = 200000;
    QStringList paths = {first, Q(fifo), Q(folder), first};
    for (int i = 0; i < kMissing; ++i) {
        paths.push_back(QStringLiteral("/nowhere/missing-%1.mp4").arg(i));
    }
    paths.push_back(last);
    window->AddHandedOverPaths(paths);
    EXPECT_GT(window->handed_over_backlog(), 0u) << "added in steps, not at once";
    ASSERT_TRUE(WaitUntil([&] { return window->handed_over_backlog() == 0 && !told_.empty(); },
                          std::chrono::seconds(120)));

    const std::vector<QString> expected = {first, Q(folder / "a.mp4"), Q(folder / "b.mp4"), last};
    EXPECT_EQ(StoredPaths(*window), expected);
    EXPECT_EQ(ListedPaths(*window), expected);
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_TRUE(told_[0].startsWith(QStringLiteral("有 %1 个文件无法添加").arg(kMissing + 1)))
        << told_[0].left(200).toStdString();
    EXPECT_TRUE(told_[0].contains(Q(fifo)));
}

// 100,000 files handed over through the socket by a later start go in over many turns of the
// event loop, never in one long hold. How long the longest hold is, is a speed goal measured by
// bench.sh's ui_stall row on a quiet machine; here, beside other tests, it is only printed (time
// the thread spent waiting for a processor is taken out of each gap; the plain gap is printed
// beside it).
TEST_F(HandOverTest, AHundredThousandHandedOverFilesGoInOverManyTurnsOfTheEventLoop) {
    constexpr int kFiles = 100000;
    qcp_test::TempDir runtime("uploader-runtime");
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", QFile::encodeName(Q(runtime.path())));
    const auto folder = dir() / "many";
    std::filesystem::create_directories(folder);
    QStringList paths;
    paths.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "clip-%06d.mp4", i);
        std::ofstream(folder / name).put('x');
        paths.push_back(Q(folder / name));
    }

    auto window = OpenWindow();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    SingleInstance owner(Q(dir()));
    ASSERT_TRUE(owner.Claim());
    ConnectHandOver(owner, *window);
    QString problem;
    const QString socket = SingleInstance::SocketPath(Q(dir()), &problem);

    qint64 longest = 0;
    qint64 longest_wall = 0;
    int turns_with_backlog = 0;
    QElapsedTimer since_turn;
    int64_t waited_before = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 gap = since_turn.restart();
        const int64_t waited = RunQueueWaitNs();
        longest_wall = std::max(longest_wall, gap);
        if (window->handed_over_backlog() > 0) {
            ++turns_with_backlog;
        }
        longest = std::max(longest, gap - (waited - waited_before) / 1000000);
        waited_before = waited;
    });
    auto handing = HandOverInThread(socket, paths, 5000);
    QEventLoop loop;
    QTimer done;
    done.setInterval(20);
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (Ready(handing) && window->handed_over_backlog() == 0 &&
            window->model()->total_jobs() == kFiles) {
            loop.quit();
        }
    });
    QTimer::singleShot(180000, &loop, &QEventLoop::quit);
    done.start();
    since_turn.start();
    waited_before = RunQueueWaitNs();
    probe.start();
    loop.exec();
    probe.stop();

    ASSERT_TRUE(Ready(handing));
    const HandOverResult result = handing.get();
    EXPECT_TRUE(result.handed) << result.problem.toStdString();
    EXPECT_EQ(window->model()->total_jobs(), kFiles);
    EXPECT_EQ(StoredPaths(*window).size(), size_t(kFiles));
    EXPECT_TRUE(told_.empty());
    std::printf(
        "longest time between two event loop turns: %lld ms (%lld ms with the waits for "
        "a processor)\n",
        static_cast<long long>(longest), static_cast<long long>(longest_wall));
    // At most a few tens of milliseconds a step: 100,000 files take many.
    EXPECT_GE(turns_with_backlog, 5);
}

}  // namespace
