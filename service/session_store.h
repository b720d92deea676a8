// Upload sessions and their files under the data folder.
//
// Layout of the data folder:
//   server.key              random key that makes session ids unguessable (created on first run)
//   sessions/<id>.json      who may upload what, and the spans already held
//   sessions/<id>.data      the file's bytes, written at their offsets
// <id> is 40 lower-case hex digits computed by the service; nothing a client names is ever used as
// a path, and ids from URLs are checked for that exact shape before they touch the file system.
//
// Thread safety: every member function may be called from any thread at any time.
#pragma once

#include "protocol.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vod_service {

struct SessionInfo {
    std::string access_key;
    std::string filename;
    std::string filekey;
    std::uint64_t size = 0;
};

// Owns a POSIX file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The memory every body in progress may take at once, over the whole service: each BlockBuffer
// allocation is counted here until it is freed.
class BodyBudget {
  public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Counts `bytes` more, or nothing and false when they would go over the limit.
    bool take(std::size_t bytes) {
        std::size_t held = held_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ || held > limit_ - bytes)
                return false;
        } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

  private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// Frees a BlockBuffer's memory and gives it back to its budget.
struct BlockRelease {
    std::size_t size = 0;
    BodyBudget* budget = nullptr;
    void operator()(char* p) const;
};

// A block body laid out in memory so that each byte sits at the same offset within a page as it
// will in the data file: the whole pages inside the block can then be written around the page
// cache. Meant to be reused, so a busy service does not fault in fresh pages for every block.
// Bytes arrive straight into it: tail() and room() name the free space, commit() takes it.
// A large buffer is a mapping of its own, so its pages go back to the system the moment it is
// freed: heap memory freed by a burst of bodies would stay with the process.
class BlockBuffer {
  public:
    static constexpr std::size_t kAlignment = 4096;
    // From this size on a buffer is mapped rather than taken from the heap.
    static constexpr std::size_t kMappedFrom = 64 * 1024;

    BlockBuffer() = default;
    // A moved-from buffer is empty and owns nothing.
    BlockBuffer(BlockBuffer&& other) noexcept { *this = std::move(other); }
    BlockBuffer& operator=(BlockBuffer&& other) noexcept {
        data_ = std::move(other.data_);
        start_ = std::exchange(other.start_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    // Empties the buffer for a block that starts at `file_offset` (call before reserve).
    void place_at(std::uint64_t file_offset);
    // Makes room for `capacity` bytes and empties the buffer. A new allocation is counted in
    // `budget` (when given) until it is freed; false, and the buffer left empty, when the budget
    // has no room for it. Throws std::bad_alloc when the memory cannot be had.
    bool reserve(std::size_t capacity, BodyBudget* budget = nullptr);
    char* tail() { return data_.get() + start_ + size_; }
    std::size_t room() const { return capacity_ - size_; }
    // Counts `size` more bytes written at tail(); at most room().
    void commit(std::size_t size) { size_ += std::min(size, room()); }
    std::size_t size() const { return size_; }
    std::size_t allocated() const { return data_ ? data_.get_deleter().size : 0; }
    std::string_view view() const { return {data_.get() + start_, size_}; }

  private:
    std::unique_ptr<char[], BlockRelease> data_;
    std::size_t start_ = 0;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

enum class BlockOutcome {
    kTaken,          // recorded; the file is still missing bytes
    kCompleted,      // the file is whole (this block or an earlier one finished it)
    kTooManySpans,   // refused: the session would hold more separate spans than allowed
    kStorageFailed,  // refused: the bytes or the record could not be written
    // refused: part of the block is held already and the block's bytes there differ (another
    // version of the file, or another file under the same name, size and file key)
    kDiffersFromHeld,
};

// Holds no descriptor: the data file is opened for each block written and each download, so the
// number of sessions a service has seen never counts against its descriptor limit.
class Session {
  public:
    Session(std::string id, SessionInfo info, std::filesystem::path meta_path,
            std::filesystem::path data_path, SpanSet held, std::size_t max_spans);

    const std::string& id() const { return id_; }
    const SessionInfo& info() const { return info_; }
    const std::filesystem::path& data_path() const { return data_path_; }
    SpanSet held() const;
    bool complete() const;

    // Takes the block of `bytes` at `first`: writes the parts of it not held yet and records its
    // span. Bytes already held are never written again; a block whose bytes differ from them is
    // refused whole, so that no session ever ends as a mix of two files. The
    // bytes reach the data file before the span reaches the record, so a restart never claims
    // bytes that were not written. The whole pages of a block laid out as BlockBuffer does go
    // straight to the disk.
    BlockOutcome write_block(std::uint64_t first, std::string_view bytes);

  private:
    friend class SessionStore;
    bool save_locked(const SpanSet& held) const;
    bool complete_locked() const;
    // `direct` is opened on first use and kept for the rest of the block.
    bool write_direct(int data, UniqueFd& direct, std::uint64_t first, std::string_view bytes);
    // Whether the parts of the block outside `gaps` equal the bytes the data file holds there;
    // nullopt when the file cannot be read.
    std::optional<bool> matches_held(std::uint64_t first, std::string_view bytes,
                                     const std::vector<Span>& gaps) const;

    const std::string id_;
    const SessionInfo info_;
    const std::filesystem::path meta_path_;
    const std::filesystem::path data_path_;
    // Set when the file system turned a direct write down; later blocks take the page cache.
    std::atomic<bool> direct_refused_{false};
    const std::size_t max_spans_;
    // Blocks of one file are written one at a time: what is missing is decided and written under
    // one hold, so two blocks never fill the same gap and a span recorded once is never written
    // again. Blocks of different files are written in parallel.
    std::mutex write_mutex_;
    mutable std::mutex mutex_;  // held_; never waited for while a block is being written
    SpanSet held_;
};

class SessionStore {
  public:
    // Creates the folders and the server key when missing; throws std::runtime_error on failure.
    SessionStore(std::filesystem::path data_dir, std::size_t max_spans);

    // The session of this file, created when new; the same info always gives the same session.
    // nullptr when its files cannot be created.
    std::shared_ptr<Session> open(const SessionInfo& info);

    // The session with this id, loaded from disk after a restart; nullptr when there is none.
    std::shared_ptr<Session> find(std::string_view id);

    static bool well_formed_id(std::string_view id);

  private:
    std::string id_for(const SessionInfo& info) const;
    std::shared_ptr<Session> make_session(const std::string& id, SessionInfo info, SpanSet held);
    std::shared_ptr<Session> load_locked(const std::string& id);

    const std::filesystem::path sessions_dir_;
    const std::size_t max_spans_;
    std::string server_key_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace vod_service
