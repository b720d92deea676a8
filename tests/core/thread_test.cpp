/*
 * Exercises the thread wrapper through a probe that counts its hooks, then the semaphore and the
 * recursive mutex. A test chooses what the probe's body does, calls run(), and reads the hook
 * counters only after join(), when the thread can no longer change them. Bodies that wait for a
 * stop keep the thread alive for as long as a test needs it, so those tests have to call stop()
 * before they join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/exceptions.h"
#include "base/thread.h"

using namespace quilloncloudpublish;
using namespace std::chrono_literals;

namespace {

// A thread that records which hooks ran, and whose body waits for a stop when asked to.
class probe_thread : public thread {
  public:
    enum class body { returns, throws, waits_for_stop };
    explicit probe_thread(body kind) : _kind(kind) {}
    // The wait belongs in this destructor: the body and the hooks use the counters and _kind,
    // which are gone by the time the base class destructor runs.
    ~probe_thread() override { stop_and_wait(); }

    std::atomic<int> executed{0}, exited{0}, stopped{0};

  protected:
    void execute() override {
        ++executed;
        if (_kind == body::throws)
            throw std::runtime_error("body failed");
        if (_kind == body::waits_for_stop) {
            while (!stop_requested())
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(50ms);  // still busy a while after the request
        }
    }
    void on_exit() override { ++exited; }
    void on_stop() override { ++stopped; }

  private:
    body _kind;
};

}  // namespace

TEST(Thread, SecondRunThrowsWithFixedText) {
    probe_thread t(probe_thread::body::returns);
    t.run();
    try {
        t.run();
        FAIL() << "second run did not throw";
    } catch (const simple_exception& e) {
        EXPECT_STREQ(e.what(), "thread::run() can be call only once.");
    }
    EXPECT_EQ(t.join(), 0u);
    EXPECT_EQ(t.executed.load(), 1);
}

TEST(Thread, StopBeforeRunSkipsBodyAndExitHook) {
    probe_thread t(probe_thread::body::returns);
    t.stop();
    t.run();
    EXPECT_EQ(t.join(), 0u);
    EXPECT_EQ(t.executed.load(), 0);
    EXPECT_EQ(t.exited.load(), 0);
}

TEST(Thread, StopTwiceCallsOnStopOnce) {
    probe_thread t(probe_thread::body::waits_for_stop);
    t.run();
    t.stop();
    t.stop();
    t.join();
    EXPECT_EQ(t.stopped.load(), 1);
}

TEST(Thread, ThrowingBodyStillRunsExitHookAndEndsWithZero) {
    probe_thread t(probe_thread::body::throws);
    t.set_exit_code(0);
    t.run();
    EXPECT_EQ(t.join(), 0u);
    EXPECT_EQ(t.exited.load(), 1);
}

TEST(Thread, ExitCodeSetByBodyIsReturnedByJoin) {
    probe_thread p(probe_thread::body::returns);
    p.set_exit_code(7);
    p.run();
    EXPECT_EQ(p.join(), 7u);
}

TEST(Thread, PriorityIndexIsClampedAndMapped) {
    struct row {
        int index, stored, applied;
    };
    // Index 9 is stored as 6 and applied as 15; -3 is stored as 0 and applied as -15. Between the
    // ends the applied value is the index minus 3, so 2 gives -1.
    for (row r : {row{9, 6, 15}, row{-3, 0, -15}, row{2, 2, -1}, row{3, 3, 0}, row{1, 1, -2}}) {
        probe_thread t(probe_thread::body::waits_for_stop);
        t.run();
        // The body ends only on a stop, so once the thread is seen running it stays alive while
        // the priority is set and read back.
        while (!t.is_running())
            std::this_thread::sleep_for(1ms);
        t.set_priority(r.index);
        EXPECT_EQ(t.priority(), r.stored) << r.index;
        EXPECT_EQ(t.applied_priority(), r.applied) << r.index;
        t.stop();
        t.join();
    }
}

TEST(Thread, DestroyingARunningThreadWaitsForItsBody) {
    std::atomic<bool> body_started{false};
    std::atomic<bool> body_done{false};
    {
        thread t([&] {
            body_started = true;
            std::this_thread::sleep_for(100ms);
            body_done = true;
        });
        t.run();
        // Only a body that has begun is waited for (a stop before it begins skips it), and a
        // loaded machine may take a while to start the thread.
        for (int i = 0; i < 500 && !body_started; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(body_started.load());
    }
    EXPECT_TRUE(body_done.load());
}

TEST(Semaphore, PostsWakeWaiters) {
    semaphore s;
    std::atomic<int> woken{0};
    std::thread a([&] {
        s.wait();
        ++woken;
    });
    std::thread b([&] {
        s.wait();
        ++woken;
    });
    // Either post may come before its waiter has reached wait(). Both threads still have to get
    // through, so posts must be counted and not lost when nobody is waiting.
    s.post();
    s.post();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(Mutex, IsRecursive) {
    mutex m;
    scoped_lock outer(&m);
    scoped_lock inner(&m);  // would deadlock if not recursive
    scoped_lock none(nullptr);
    SUCCEED();
}
