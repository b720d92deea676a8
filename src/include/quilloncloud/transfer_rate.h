// The transfer rate over a sliding window of the last few seconds, and the time left at that
// rate. A rate counted from one progress step to the next swings by an order of magnitude when
// several connections confirm their blocks in bursts; a few seconds of history smooth the bursts
// and still follow a real change of speed quickly. A value type: one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quilloncloudpublish {

class transfer_rate {
  public:
    static constexpr int64_t default_window_ms = 5000;

    explicit transfer_rate(int64_t window_ms = default_window_ms);

    // One observation: bytes_done at now_ms of a monotonic clock. Repeating the last count as
    // time passes lets a stalled transfer's rate fall to 0. A count or a time below the last
    // one (the transfer started again) begins a new history at this sample.
    void add(int64_t now_ms, uint64_t bytes_done);

    // Bytes per second over the window that ends at the last sample; 0 until two samples lie
    // apart in time.
    double bytes_per_second() const;

    // Whole seconds, rounded up, to reach total at the current rate; 0 once total is reached,
    // and nothing while the rate is unknown or 0.
    std::optional<int64_t> seconds_left(uint64_t total) const;

    void reset() { _samples.clear(); }

  private:
    struct sample {
        int64_t ms;
        uint64_t bytes;
    };

    int64_t _window_ms;
    // Oldest first. The front is the last sample at or before the window's start, so the window
    // is covered whole; samples closer together than a small step are merged, which bounds the
    // history to a few dozen entries however often progress is reported. A vector: it allocates
    // nothing until the first sample (a deque allocates on construction), and a front of a few
    // dozen entries is cheap to drop; a list of many waiting jobs holds one rate per job.
    std::vector<sample> _samples;
};

}  // namespace quilloncloudpublish
