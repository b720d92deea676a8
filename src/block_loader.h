// Reads and digests blocks of files on a thread of its own, ahead of their turn. The network
// thread then only moves bytes, and a connection's next block is ready by the time the service
// answers the one before it: the disk and the digest overlap the round trip instead of adding
// to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "byte_range.h"

namespace quilloncloudpublish {

// One block of a file, read into memory once and digested.
struct loaded_block {
    byte_range range;
    // `size` bytes; not zero-filled, so only what the read filled is ever digested or sent.
    std::unique_ptr<char[]> data;
    // Bytes actually read: less than the range when the file ended earlier.
    int32_t size = 0;
    // MD5 of those bytes in lower-case hexadecimal; empty for an empty block.
    std::string md5;
    // The file's size when the block was read; -1 when it could not be learned.
    int64_t file_size = -1;
    // False when the file could not be opened, positioned or the buffer not allocated.
    bool ok = false;
};

// Reads and digests range of the file. Any thread.
std::shared_ptr<loaded_block> load_block(const std::string& file_path, const byte_range& range);

class block_loader {
  public:
    // Runs on the loader's thread with the block read.
    using ready_handler = std::function<void(std::shared_ptr<loaded_block>)>;

    block_loader();
    block_loader(const block_loader&) = delete;
    block_loader& operator=(const block_loader&) = delete;
    // Drops the queued reads without their handlers and waits for the one in progress.
    ~block_loader();

    // Queues a read. It is skipped, handler and all, when owner has expired by its turn. Any
    // thread.
    void load(std::string file_path, byte_range range, std::weak_ptr<void> owner,
              ready_handler ready);

  private:
    struct job {
        std::string file_path;
        byte_range range;
        std::weak_ptr<void> owner;
        ready_handler ready;
    };

    void run();

    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<job> _jobs;
    bool _stopping = false;
    std::thread _thread;
};

}  // namespace quilloncloudpublish
