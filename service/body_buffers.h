// The request bodies' memory: every body buffer, held or pooled, counted against --body-memory.
#pragma once

#include "session_store.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace vod_service {

// Block buffers outlive their bodies in a small pool, so a busy service does not fault in fresh
// pages for every block while an idle connection holds none. The buffers a TLS connection reads a
// body ahead into are pooled the same way. Any thread.
class BodyBuffers {
  public:
    // `kept`: how many buffers of each kind the pools keep; `read_ahead_size`: the size of a
    // read-ahead buffer.
    BodyBuffers(std::size_t memory, std::size_t kept, std::size_t read_ahead_size)
        : budget_(memory), kept_(kept), read_ahead_size_(read_ahead_size) {}
    BodyBuffers(const BodyBuffers&) = delete;
    BodyBuffers& operator=(const BodyBuffers&) = delete;

    BodyBudget& budget() { return budget_; }

    // A pooled block buffer, or an empty one when none is pooled.
    BlockBuffer take_block();
    void give_back_block(BlockBuffer buffer);
    // A read-ahead buffer; an empty buffer when none is free and the budget has no room for
    // another.
    BlockBuffer take_read_ahead();
    void give_back_read_ahead(BlockBuffer buffer);

  private:
    BodyBudget budget_;
    const std::size_t kept_;
    const std::size_t read_ahead_size_;
    std::mutex mutex_;
    std::vector<BlockBuffer> blocks_;
    std::vector<BlockBuffer> read_ahead_;
};

}  // namespace vod_service
