#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vod_service {

// The --rate-limit budget: one bucket of bytes for every connection's body reads, so they share
// the rate as connections share a link. A connection reads at most piece() bytes at a time, counts
// them with charge(), and waits until the time it returns before it reads again; the socket's
// buffers fill meanwhile and TCP holds the client back, as a slow link would.
class RatePacer {
  public:
    using clock = std::chrono::steady_clock;

    // `largest_piece`: the most a connection ever reads at once.
    RatePacer(std::uint64_t bytes_per_second, std::size_t largest_piece)
        : seconds_per_byte_(1.0 / static_cast<double>(bytes_per_second)),
          // A hundredth of a second's worth: fine steps, yet few timer wake-ups at high rates.
          piece_(std::clamp<std::uint64_t>(bytes_per_second / 100, 16 * 1024, largest_piece)) {}

    std::size_t piece() const { return piece_; }

    // Counts n bytes just read; returns when the bytes counted so far have passed at the rate.
    // An idle service lets one piece through at once, like a link's queue that has drained.
    clock::time_point charge(std::size_t n) {
        const auto now = clock::now();
        const auto cost = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(seconds_per_byte_ * static_cast<double>(n)));
        const auto burst = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(seconds_per_byte_ * static_cast<double>(piece_)));
        std::lock_guard lock(mutex_);
        passed_at_ = std::max(passed_at_, now - burst) + cost;
        return passed_at_;
    }

  private:
    const double seconds_per_byte_;
    const std::size_t piece_;
    std::mutex mutex_;
    clock::time_point passed_at_{};
};

}  // namespace vod_service
