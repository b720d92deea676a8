// A process-wide object created on first use: double-checked under a lock of its own, handed
// out without locking once published, and destroyed explicitly at engine shutdown.
#pragma once

#include <atomic>
#include <mutex>

namespace quilloncloudpublish {

template <typename T>
class lazy_instance {
  public:
    // make() builds the object; it runs at most once per creation, under the lock.
    template <typename Make>
    T& get(Make make) {
        T* current = _pointer.load(std::memory_order_acquire);
        if (!current) {
            std::lock_guard<std::mutex> guard(_lock);
            current = _pointer.load(std::memory_order_relaxed);
            if (!current) {
                current = make();
                _pointer.store(current, std::memory_order_release);
            }
        }
        return *current;
    }
    T& get() {
        return get([] { return new T(); });
    }
    void destroy() {
        std::lock_guard<std::mutex> guard(_lock);
        delete _pointer.exchange(nullptr, std::memory_order_acq_rel);
    }
    // Runs fn under the creation lock (for settings that shape the next creation).
    template <typename Fn>
    void with_lock(Fn fn) {
        std::lock_guard<std::mutex> guard(_lock);
        fn();
    }

  private:
    std::atomic<T*> _pointer{nullptr};
    std::mutex _lock;
};

}  // namespace quilloncloudpublish
