// Threads and locks of the engine: a recursive mutex with a scoped guard, a counting semaphore,
// and a thread object whose operating-system work lives in an implementation object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>

#include <pthread.h>
#include <sys/types.h>

#include "base/noncopyable.h"

namespace quilloncloudpublish {

// Recursive: the holder may lock again and must unlock as often.
class mutex {
  public:
    mutex() = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;
    virtual ~mutex() = default;

    void lock() { _m.lock(); }
    void unlock() { _m.unlock(); }

  private:
    std::recursive_mutex _m;
};

// Locks for its lifetime; an empty pointer locks nothing.
class scoped_lock : private noncopyable {
  public:
    explicit scoped_lock(mutex* m) : _m(m) {
        if (_m)
            _m->lock();
    }
    ~scoped_lock() {
        if (_m)
            _m->unlock();
    }

  private:
    mutex* _m;
};

// Starts at 0; waits have no time limit.
class semaphore : private noncopyable {
  public:
    semaphore() : _sem(0) {}
    virtual ~semaphore() = default;

    void post() { _sem.release(); }
    void wait() { _sem.acquire(); }

  private:
    std::counting_semaphore<0x7FFFFFFF> _sem;
};

class thread;

// The thread priority scale of the engine: index 0 (idle) to 6 (time critical) and the
// priority value each index stands for.
int thread_priority_value(int index);
// The niceness we ask Linux for when a priority value is applied (best effort).
int thread_niceness(int priority_value);

class thread_impl : private noncopyable {
  public:
    explicit thread_impl(thread* owner) : _owner(owner) {}
    virtual ~thread_impl() = default;

    virtual void run() = 0;
    // Asks the body to end; the first call runs the owner's on_stop hook. Does not wait.
    virtual void stop();
    virtual uint32_t join() = 0;

    bool stop_requested() const { return _stop_requested.load(std::memory_order_acquire); }
    bool is_started() const { return _is_started; }
    bool is_running() const { return _is_running.load(std::memory_order_acquire); }
    // Kernel thread id of the running thread; 0 until the thread has begun.
    pid_t thread_id() const { return _thread_id.load(std::memory_order_acquire); }
    int priority() const { return _priority; }
    void set_auto_delete(bool value) { _is_auto_delete = value; }
    void set_exit_code(uint32_t code) { _exit_code = code; }

  protected:
    thread* _owner;
    std::atomic<pid_t> _thread_id{0};
    std::atomic<bool> _is_running{false};
    bool _is_started = false;
    bool _is_auto_delete = false;
    std::atomic<bool> _stop_requested{false};
    std::atomic<bool> _stop_hook_done{false};
    uint32_t _exit_code = 0;
    int _priority = 2;
    // Priority value last applied to the running thread, for inspection.
    std::atomic<int> _applied_priority{0};

    friend class thread;
};

class posix_thread_impl : public thread_impl {
  public:
    using thread_impl::thread_impl;
    ~posix_thread_impl() override;

    void run() override;
    uint32_t join() override;
    void set_priority(int index);
    int applied_priority() const { return _applied_priority.load(); }

  private:
    static void* procedure(void* arg);
    void apply_priority(int value);

    friend class thread;
    pthread_t _handle{};
    bool _created = false;
    bool _joined = false;
};

// A thread of the engine. run() starts it once; execute() is the body.
class thread : private noncopyable {
  public:
    thread() : _impl(this) {}
    explicit thread(std::function<void()> func) : _impl(this), _func(std::move(func)) {}
    // Requests a stop and waits for the body when it still runs (unless auto-delete).
    virtual ~thread();

    // Throws simple_exception on a second call or when the system refuses a thread.
    void run() { _impl.run(); }
    void stop() { _impl.stop(); }
    // Waits without limit; returns the exit code. Not for auto-delete threads.
    uint32_t join() { return _impl.join(); }
    // Index 0..6, clamped; applied at once when the thread runs.
    void set_priority(int index) { _impl.set_priority(index); }
    int priority() const { return _impl.priority(); }
    int applied_priority() const { return _impl.applied_priority(); }
    void set_auto_delete(bool value) { _impl.set_auto_delete(value); }
    void set_exit_code(uint32_t code) { _impl.set_exit_code(code); }
    bool stop_requested() const { return _impl.stop_requested(); }
    bool is_running() const { return _impl.is_running(); }
    pid_t thread_id() const { return _impl.thread_id(); }
    // True when called on this thread.
    bool is_current() const;

  protected:
    // For destructors of derived threads: stop and wait while the derived part still exists.
    void stop_and_wait();

    virtual void execute();
    // On the thread itself, after execute returned or threw.
    virtual void on_exit() {}
    // On the stopping thread, once, when the first stop is requested.
    virtual void on_stop() {}

  private:
    friend class thread_impl;
    friend class posix_thread_impl;
    posix_thread_impl _impl;
    std::function<void()> _func;
};

// The network thread: its body is the network loop of the core it serves, handed in by the core
// so that a thread never needs to know what runs on it.
class worker_thread : public thread {
  public:
    using body = std::function<void(worker_thread&)>;
    explicit worker_thread(body loop) : _loop(std::move(loop)) {}
    ~worker_thread() override;

  protected:
    void execute() override;

  private:
    body _loop;
};

}  // namespace quilloncloudpublish
