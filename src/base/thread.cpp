/*
 * Runs a thread object's execute() on a pthread and ends it by request. run() starts procedure,
 * which publishes the thread id, applies the priority, runs the body and then calls on_exit.
 * stop() only sets a flag that the body has to poll, and join() collects the exit code. A derived
 * thread whose body uses its own members must call stop_and_wait in its destructor, before they
 * are destroyed.
 */
#include "base/thread.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <exception>
#include <memory>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/exceptions.h"

namespace quilloncloudpublish {

namespace {
constexpr int priority_table[7] = {-15, -2, -1, 0, 1, 2, 15};
}

int thread_priority_value(int index) {
    return priority_table[std::clamp(index, 0, 6)];
}

// Niceness runs the other way: index 6 gives 15, which takes the default branch to -20, while
// index 0 gives -15 and then 19.
int thread_niceness(int priority_value) {
    switch (priority_value) {
        case -15:
            return 19;
        case -2:
            return 10;
        case -1:
            return 5;
        case 0:
            return 0;
        case 1:
            return -5;
        case 2:
            return -10;
        default:
            return priority_value > 2 ? -20 : 19;
    }
}

// The exchange lets one caller through, so on_stop runs once. Inside the hook stop_requested() is
// still false; a body that sees the flag also sees what the hook wrote.
void thread_impl::stop() {
    bool expected = false;
    if (!_stop_hook_done.compare_exchange_strong(expected, true))
        return;
    if (_owner)
        _owner->on_stop();
    _stop_requested.store(true, std::memory_order_release);
}

posix_thread_impl::~posix_thread_impl() {
    if (!_created)
        return;
    if (!stop_requested())
        stop();
    if (!_is_auto_delete && !_joined)
        join();
}

void posix_thread_impl::run() {
    if (_is_started)
        throw_simple_exception("thread::run() can be call only once.");
    _is_started = true;
    const bool auto_delete = _is_auto_delete;
    int rc = pthread_create(&_handle, nullptr, &posix_thread_impl::procedure, this);
    if (rc != 0)
        throw_simple_exception(error_text(rc).c_str());
    _created = true;
    // An auto-delete thread may already be gone here: touch nothing of it but the handle copy.
    if (auto_delete)
        pthread_detach(_handle);
}

void* posix_thread_impl::procedure(void* arg) {
    auto* self = static_cast<posix_thread_impl*>(arg);
    self->_thread_id.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
    // The default index keeps the priority the system gives a new thread.
    if (self->_priority != 2)
        self->apply_priority(thread_priority_value(self->_priority));
    self->_is_running.store(true, std::memory_order_release);
    uint32_t exit_code = 0;
    // A stop requested before this point skips both execute and on_exit.
    if (!self->stop_requested()) {
        thread* owner = self->_owner;
        struct exit_guard {
            thread* owner;
            ~exit_guard() { owner->on_exit(); }
        } guard{owner};
        try {
            owner->execute();
        } catch (const std::exception&) {
            // A failing body ends quietly; the owner learns of it through on_exit.
        }
        // Read before the guard calls on_exit, so a code set in that hook does not reach join().
        exit_code = self->_exit_code;
    }
    const bool auto_delete = self->_is_auto_delete;
    thread* owner = self->_owner;
    self->_is_running.store(false, std::memory_order_release);
    // An auto-delete thread owns itself: the ownership ends with its body.
    if (auto_delete && owner) {
        // This destroys self too, as it is a member of the owner; only the local exit_code is used
        // afterwards.
        const std::unique_ptr<thread> ended(owner);
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(exit_code));
}

uint32_t posix_thread_impl::join() {
    assert(_is_auto_delete == false && "_is_auto_delete == false");
    // Joining a pthread twice is undefined, so later calls return the stored code.
    if (_created && !_joined) {
        void* result = nullptr;
        pthread_join(_handle, &result);
        _joined = true;
        _exit_code = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    }
    return _exit_code;
}

void posix_thread_impl::set_priority(int index) {
    _priority = std::clamp(index, 0, 6);
    if (_created && is_running())
        apply_priority(thread_priority_value(_priority));
}

void posix_thread_impl::apply_priority(int value) {
    _applied_priority.store(value);
    pid_t tid = thread_id();
    // setpriority takes 0 to mean the caller, so an id not yet published must not get through.
    if (tid != 0) {
        // Raising priority needs privileges; a refusal is ignored.
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), thread_niceness(value));
    }
}

thread::~thread() {
    stop_and_wait();
}

void thread::stop_and_wait() {
    // Stop and wait while the members the body may use still exist.
    if (_impl._created && !_impl._is_auto_delete) {
        if (!_impl.stop_requested())
            _impl.stop();
        if (!_impl._joined)
            _impl.join();
    }
}

bool thread::is_current() const {
    pid_t tid = thread_id();
    return tid != 0 && tid == static_cast<pid_t>(syscall(SYS_gettid));
}

void thread::execute() {
    if (_func)
        _func();
}

// _loop is destroyed before ~thread runs, so the wait has to happen here; the call in ~thread then
// finds the thread already joined.
worker_thread::~worker_thread() {
    stop_and_wait();
}

void worker_thread::execute() {
    if (_loop)
        _loop(*this);
}

}  // namespace quilloncloudpublish
