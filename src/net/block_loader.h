// Reads and digests blocks of files on threads of their own, ahead of their turn. The network
// thread then only moves bytes, and a connection's next block is ready by the time the service
// answers the one before it: the disk and the digest overlap the round trip instead of adding
// to it. On more than two cores a small pool does it, so that a fast link is not held to what one
// core digests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/byte_range.h"

namespace quilloncloudpublish {

class block_buffers;

// Where every block buffer starts: on a page. The kernel copies a read into a buffer that starts
// off a cache line at a third of the speed, and a plain allocation of a block's size is an mmap
// of its own with malloc's 16-byte header in front of the buffer.
inline constexpr std::align_val_t block_buffer_alignment{4096};

// Page-aligned memory for a block, not zero-filled; throws std::bad_alloc. Freed with
// free_block_memory.
char* new_block_memory(uint32_t capacity);
void free_block_memory(char* buffer) noexcept;

// Frees a block buffer, or hands it back to the buffers it came from.
struct block_buffer_delete {
    std::shared_ptr<block_buffers> owner;
    uint32_t capacity = 0;
    void operator()(char* buffer) const noexcept;
};
using block_buffer = std::unique_ptr<char[], block_buffer_delete>;

// Keeps a few freed block buffers for the next blocks. A block is megabytes, and on fresh memory
// the read into it takes a page fault for every page. Any thread.
class block_buffers : public std::enable_shared_from_this<block_buffers> {
  public:
    explicit block_buffers(size_t keep) : _keep(keep) {}

    // A buffer of capacity bytes, not zero-filled; throws std::bad_alloc.
    block_buffer take(uint32_t capacity);
    // Buffers kept for reuse now.
    size_t kept() const;

  private:
    friend struct block_buffer_delete;
    void give_back(char* buffer, uint32_t capacity) noexcept;

    struct free_memory {
        void operator()(char* buffer) const noexcept { free_block_memory(buffer); }
    };

    mutable std::mutex _lock;
    std::vector<std::pair<uint32_t, std::unique_ptr<char[], free_memory>>> _free;
    const size_t _keep;
};

// What a file was when its upload began. Any difference later means its bytes may have changed
// under the upload, and a block read then would mix two versions of the file.
struct file_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t modified_ns = 0;
    bool regular = false;
    bool operator==(const file_identity&) const = default;
};

// The identity of the file at path (following links), or nothing when it cannot be examined.
std::optional<file_identity> identify_file(const std::string& path);
// The same for an open descriptor.
std::optional<file_identity> identify_handle(int handle);

// One block of a file, read into memory once and digested.
struct loaded_block {
    byte_range range;
    // `size` bytes; not zero-filled, so only what the read filled is ever digested or sent.
    block_buffer data;
    // Bytes actually read: less than the range when the file ended earlier.
    int32_t size = 0;
    // MD5 of those bytes in lower-case hexadecimal; empty for an empty block.
    std::string md5;
    // The file's size when the block was read; -1 when it could not be learned.
    int64_t file_size = -1;
    // False when the file could not be opened, positioned or the buffer not allocated, or when
    // it is no longer the file given as expected.
    bool ok = false;
    // The file differed from the expected identity before or after the read.
    bool changed = false;
    // The file could not be opened because the process has no descriptor left.
    bool out_of_descriptors = false;
};

// Reads and digests range of the file, into a buffer from buffers when given. With expected, the
// file must still be that file before and after the read, or the block is refused. Any thread.
std::shared_ptr<loaded_block> load_block(const std::string& file_path, const byte_range& range,
                                         const std::shared_ptr<block_buffers>& buffers = nullptr,
                                         const std::optional<file_identity>& expected = {});

// The processors this process may run on (its affinity mask, so `taskset -c 0,1` counts two),
// at least 1.
unsigned usable_cores();

// How many threads a block loader may read and digest on with `cores` processors. Up to two
// cores, one: the network thread and the service (or the other programs) need the other, and a
// second reader would only take turns with them. Beyond that, one core stays with the network
// thread; four readers digest faster than any link these programs meet, and more would only hold
// memory and stacks.
size_t block_loader_threads(unsigned cores);

class block_loader {
  public:
    // Runs on one of the loader's threads with the block read.
    using ready_handler = std::function<void(std::shared_ptr<loaded_block>)>;

    // A loader that reads on at most `threads` threads (at least one). The first starts at
    // once; each further one only when a read is queued while every running thread is busy, so
    // the pool grows with the connections that keep it busy, not with the cores alone.
    explicit block_loader(size_t threads = block_loader_threads(usable_cores()));
    block_loader(const block_loader&) = delete;
    block_loader& operator=(const block_loader&) = delete;
    // Drops the queued reads without their handlers and waits for the ones in progress.
    ~block_loader();

    // Threads started so far. Any thread.
    size_t threads();

    // Queues a read. It is skipped, handler and all, when owner has expired by its turn. Any
    // thread.
    void load(std::string file_path, byte_range range, std::weak_ptr<void> owner,
              ready_handler ready, std::optional<file_identity> expected = {});
    // Queues reads of several ranges of one file at once, each handed over on its own. Reads
    // queued together are digested side by side (up to eight with AVX2, else two), which costs
    // about what one or two alone do. With several threads, blocks may be handed over in another
    // order than queued.
    void load_each(std::string file_path, const std::vector<byte_range>& ranges,
                   std::weak_ptr<void> owner, ready_handler ready,
                   std::optional<file_identity> expected = {});

    // One read: range of the file, skipped when owner has expired by its turn.
    struct read_request {
        std::string file_path;
        byte_range range;
        std::weak_ptr<void> owner;
        ready_handler ready;
        std::optional<file_identity> expected;
    };
    // Queues reads for several owners at once (the connections of one file), digested side by
    // side as load_each's are. Any thread.
    void load_together(std::vector<read_request> reads);

  private:
    using job = read_request;

    void run();
    bool stopping();
    // Starts one more thread when every running one is busy and the pool may still grow. Under
    // _lock.
    void grow();

    // How many queued reads a thread takes at a time: the lanes of md5_hex_many.
    const size_t _lanes;
    const size_t _most_threads;
    // Enough for one block per connection of a few tasks between a block's release and the
    // next read; more would only hold memory.
    std::shared_ptr<block_buffers> _buffers = std::make_shared<block_buffers>(4);
    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<job> _jobs;
    bool _stopping = false;
    // Threads waiting for reads.
    size_t _idle = 0;
    std::vector<std::thread> _threads;
};

}  // namespace quilloncloudpublish
