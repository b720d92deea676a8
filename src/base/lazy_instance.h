// A process-wide object created on first use: double-checked under a lock of its own, handed
// out without locking once published, and destroyed explicitly at engine shutdown.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace quilloncloudpublish {

template <typename T>
class lazy_instance {
  public:
    lazy_instance() = default;
    lazy_instance(const lazy_instance&) = delete;
    lazy_instance& operator=(const lazy_instance&) = delete;
    // At exit, statics of other files may still look for the object (a task manager that was
    // never shut down asks whether the network core runs): they find none, never a freed one,
    // whatever order the statics go in.
    ~lazy_instance() { destroy(); }

    // make() builds the object and hands it over; it runs at most once per creation, under the
    // lock.
    template <typename Make>
    T& get(Make make) {
        T* current = _published.load(std::memory_order_acquire);
        if (!current) {
            std::lock_guard<std::mutex> guard(_lock);
            current = _published.load(std::memory_order_relaxed);
            if (!current) {
                _owner = make();
                current = _owner.get();
                _published.store(current, std::memory_order_release);
            }
        }
        return *current;
    }
    T& get() {
        return get([] { return std::make_unique<T>(); });
    }
    // The object when it exists, else null; never creates it. Any thread.
    T* peek() const { return _published.load(std::memory_order_acquire); }
    // Destroyed under the lock: a thread asking for the object meanwhile waits for a new one
    // instead of getting the one on its way out.
    void destroy() {
        std::lock_guard<std::mutex> guard(_lock);
        _published.store(nullptr, std::memory_order_release);
        _owner.reset();
    }
    // Runs fn under the creation lock (for settings that shape the next creation).
    template <typename Fn>
    void with_lock(Fn fn) {
        std::lock_guard<std::mutex> guard(_lock);
        fn();
    }

  private:
    // The owner; _published is the same object for the readers that take no lock.
    std::unique_ptr<T> _owner;
    std::atomic<T*> _published{nullptr};
    std::mutex _lock;
};

}  // namespace quilloncloudpublish
