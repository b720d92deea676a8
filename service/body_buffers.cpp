/*
 * Keeps spare buffers in two pools behind one mutex, reusing the most recently returned first and
 * letting go of any beyond the kept count.
 */
#include "body_buffers.h"

#include <new>
#include <utility>

namespace vod_service {

BlockBuffer BodyBuffers::take_block() {
    std::lock_guard lock(mutex_);
    if (blocks_.empty())
        return {};
    BlockBuffer buffer = std::move(blocks_.back());
    blocks_.pop_back();
    return buffer;
}

void BodyBuffers::give_back_block(BlockBuffer buffer) {
    std::lock_guard lock(mutex_);
    // A buffer without memory is not pooled, as it would take a useful one's place.
    if (buffer.allocated() > 0 && blocks_.size() < kept_)
        blocks_.push_back(std::move(buffer));
}

BlockBuffer BodyBuffers::take_read_ahead() {
    {
        std::lock_guard lock(mutex_);
        if (!read_ahead_.empty()) {
            BlockBuffer buffer = std::move(read_ahead_.back());
            read_ahead_.pop_back();
            return buffer;
        }
    }
    // The lock is released by now, so a slow allocation does not hold up threads using the pools.
    BlockBuffer buffer;
    try {
        if (!buffer.reserve(read_ahead_size_, &budget_))
            return {};
    } catch (const std::bad_alloc&) {
        // Same result as a full budget: the connection then reads without read-ahead.
        return {};
    }
    return buffer;
}

void BodyBuffers::give_back_read_ahead(BlockBuffer buffer) {
    std::lock_guard lock(mutex_);
    if (buffer.allocated() > 0 && read_ahead_.size() < kept_)
        read_ahead_.push_back(std::move(buffer));
}

}  // namespace vod_service
