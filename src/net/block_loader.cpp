#include "net/block_loader.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "base/streams.h"
#include "qcp_common/digest.h"

namespace quilloncloudpublish {

char* new_block_memory(uint32_t capacity) {
    return static_cast<char*>(::operator new[](capacity, block_buffer_alignment));
}

void free_block_memory(char* buffer) noexcept {
    ::operator delete[](buffer, block_buffer_alignment);
}

void block_buffer_delete::operator()(char* buffer) const noexcept {
    if (owner)
        owner->give_back(buffer, capacity);
    else
        free_block_memory(buffer);
}

block_buffer block_buffers::take(uint32_t capacity) {
    {
        std::lock_guard guard(_lock);
        for (auto it = _free.begin(); it != _free.end(); ++it) {
            if (it->first == capacity) {
                char* buffer = it->second.release();
                _free.erase(it);
                return block_buffer(buffer, block_buffer_delete{shared_from_this(), capacity});
            }
        }
        // Buffers of another block size would only linger: make room for this size instead.
        if (!_free.empty())
            _free.erase(_free.begin());
    }
    return block_buffer(new_block_memory(capacity),
                        block_buffer_delete{shared_from_this(), capacity});
}

size_t block_buffers::kept() const {
    std::lock_guard guard(_lock);
    return _free.size();
}

void block_buffers::give_back(char* buffer, uint32_t capacity) noexcept {
    std::unique_ptr<char[], free_memory> owned(buffer);
    try {
        std::lock_guard guard(_lock);
        if (_free.size() < _keep)
            _free.emplace_back(capacity, std::move(owned));
    } catch (...) {
        // Not kept, then: the buffer is simply freed.
    }
}

namespace {
file_identity identity_of(const struct stat& info) {
    file_identity id;
    id.device = static_cast<uint64_t>(info.st_dev);
    id.inode = static_cast<uint64_t>(info.st_ino);
    id.size = static_cast<int64_t>(info.st_size);
    id.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    id.regular = S_ISREG(info.st_mode);
    return id;
}
}  // namespace

std::optional<file_identity> identify_file(const std::string& path) {
    struct stat info {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return identity_of(info);
}

std::optional<file_identity> identify_handle(int handle) {
    struct stat info {};
    if (::fstat(handle, &info) != 0)
        return std::nullopt;
    return identity_of(info);
}

namespace {

// Reads range of the file into a block, undigested: see load_block.
std::shared_ptr<loaded_block> read_block(const std::string& file_path, const byte_range& range,
                                         const std::shared_ptr<block_buffers>& buffers,
                                         const std::optional<file_identity>& expected) {
    auto block = std::make_shared<loaded_block>();
    block->range = range;
    int handle = file_open(file_path, open_read | share_deny_none);
    if (handle == invalid_handle) {
        block->out_of_descriptors = errno == EMFILE || errno == ENFILE;
        return block;
    }
    file_stream file(file_path, handle);
    const auto still_expected = [&] {
        if (!expected || identify_handle(handle) == expected)
            return true;
        block->changed = true;
        block->data.reset();
        return false;
    };
    if (!still_expected())
        return block;
    const auto length = static_cast<uint32_t>(range.length);
    try {
        block->data = buffers ? buffers->take(length)
                              : block_buffer(new_block_memory(length), block_buffer_delete{});
    } catch (const std::bad_alloc&) {
        return block;
    }
    const auto offset = static_cast<int64_t>(range.offset);
    file.seek(offset, from_beginning);
    if (file.seek(0, from_current) != offset) {
        block->data.reset();
        return block;
    }
    // FUSE mounts, NFS and network shares may return less than asked well before the end of
    // the file: keep reading until the block is whole. A block sent short under a full range
    // would leave a hole the service never learns of.
    uint32_t got = 0;
    while (got < length) {
        const int32_t n = file.read(block->data.get() + got, static_cast<int32_t>(length - got));
        if (n <= 0)
            break;
        got += static_cast<uint32_t>(n);
    }
    // Written in place while it was read: the bytes may be half old, half new.
    if (!still_expected())
        return block;
    if (got < length) {
        // The file ended (or failed) inside a range that lay within it when the upload began:
        // it shrank under the upload.
        block->changed = true;
        block->data.reset();
        return block;
    }
    block->size = static_cast<int32_t>(got);
    struct stat info {};
    block->file_size = ::fstat(handle, &info) == 0 ? info.st_size : -1;
    block->ok = true;
    return block;
}

bool wants_digest(const loaded_block& block) {
    return block.ok && block.size > 0;
}

void digest(loaded_block& block) {
    if (wants_digest(block))
        block.md5 = md5_hex(block.data.get(), static_cast<size_t>(block.size));
}

// Blocks read together are digested side by side: eight in the AVX2 lanes where the processor
// has them cost about what two do alone, and a pair on the scalar chains about what one does.
void digest(const std::vector<loaded_block*>& blocks) {
    std::vector<loaded_block*> wanted;
    std::vector<std::string_view> bytes;
    for (loaded_block* block : blocks) {
        if (wants_digest(*block)) {
            wanted.push_back(block);
            bytes.emplace_back(block->data.get(), static_cast<size_t>(block->size));
        }
    }
    auto digests = md5_hex_many(bytes);
    for (size_t i = 0; i < wanted.size(); ++i)
        wanted[i]->md5 = std::move(digests[i]);
}

}  // namespace

std::shared_ptr<loaded_block> load_block(const std::string& file_path, const byte_range& range,
                                         const std::shared_ptr<block_buffers>& buffers,
                                         const std::optional<file_identity>& expected) {
    auto block = read_block(file_path, range, buffers, expected);
    digest(*block);
    return block;
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

size_t block_loader_threads(unsigned cores) {
    if (cores <= 2)
        return 1;
    return std::min<size_t>(cores - 1, 4);
}

block_loader::block_loader(size_t threads)
    : _lanes(md5_best_lanes() == md5_lanes::eight_avx2 ? 8 : 2),
      _most_threads(std::max<size_t>(threads, 1)) {
    _threads.reserve(_most_threads);
    _threads.emplace_back([this] { run(); });
}

block_loader::~block_loader() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(_lock);
        _stopping = true;
        _jobs.clear();
        threads.swap(_threads);
    }
    _wake.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

size_t block_loader::threads() {
    std::lock_guard guard(_lock);
    return _threads.size();
}

void block_loader::grow() {
    if (_idle > 0 || _threads.size() >= _most_threads)
        return;
    try {
        _threads.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
        // The threads already running still take every read, only fewer at a time.
        log_engine_error("block loader", "starting a thread", e.what());
    }
}

void block_loader::load(std::string file_path, byte_range range, std::weak_ptr<void> owner,
                        ready_handler ready, std::optional<file_identity> expected) {
    load_each(std::move(file_path), {range}, std::move(owner), std::move(ready), expected);
}

void block_loader::load_each(std::string file_path, const std::vector<byte_range>& ranges,
                             std::weak_ptr<void> owner, ready_handler ready,
                             std::optional<file_identity> expected) {
    {
        std::lock_guard guard(_lock);
        if (_stopping)
            return;
        for (const byte_range& range : ranges)
            _jobs.push_back(job{file_path, range, owner, ready, expected});
        grow();
    }
    _wake.notify_one();
}

void block_loader::run() {
    for (;;) {
        // As many queued reads at a time as the MD5 has lanes, so that their blocks can be
        // digested side by side; only reads already queued, so none waits for company.
        std::vector<job> batch;
        {
            std::unique_lock guard(_lock);
            ++_idle;
            _wake.wait(guard, [this] { return _stopping || !_jobs.empty(); });
            --_idle;
            if (_stopping)
                return;
            while (!_jobs.empty() && batch.size() < _lanes) {
                batch.push_back(std::move(_jobs.front()));
                _jobs.pop_front();
            }
            // What this pass leaves is for another thread, rather than for this one's next pass.
            if (!_jobs.empty()) {
                grow();
                _wake.notify_one();
            }
        }
        std::vector<std::pair<job*, std::shared_ptr<loaded_block>>> loaded;
        for (job& next : batch) {
            // A connection that is gone, or has moved on, no longer wants its block.
            if (next.owner.expired())
                continue;
            loaded.emplace_back(&next,
                                read_block(next.file_path, next.range, _buffers, next.expected));
        }
        std::vector<loaded_block*> blocks;
        for (auto& [next, block] : loaded)
            blocks.push_back(block.get());
        digest(blocks);
        for (auto& [next, block] : loaded) {
            // The first hand-over may have ended the owner of the second, or the loader itself.
            if (stopping())
                return;
            if (next->owner.expired())
                continue;
            try {
                next->ready(std::move(block));
            } catch (const std::exception& e) {
                // Only allocation can fail while the block is handed over; the thread must
                // outlive it.
                log_engine_error("block loader", "handing over a block", e.what());
            } catch (...) {
                log_engine_error("block loader", "handing over a block",
                                 "an exception of an unknown type");
            }
        }
    }
}

bool block_loader::stopping() {
    std::lock_guard guard(_lock);
    return _stopping;
}

}  // namespace quilloncloudpublish
