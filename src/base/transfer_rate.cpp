/*
 * Estimates transfer speed from a short history of (time, byte count) samples. Adding a sample
 * restarts, thins and trims that history; the rate is then the slope from the window's start to
 * the newest sample, and the time left divides the missing bytes by it.
 */
#include "quilloncloud/transfer_rate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace quilloncloudpublish {

namespace {
constexpr int64_t steps_per_window = 25;
}

transfer_rate::transfer_rate(int64_t window_ms) : _window_ms(std::max<int64_t>(window_ms, 1)) {}

void transfer_rate::add(int64_t now_ms, uint64_t bytes_done) {
    if (!_samples.empty() && (now_ms < _samples.back().ms || bytes_done < _samples.back().bytes)) {
        _samples.clear();
    }
    const int64_t step = std::max<int64_t>(_window_ms / steps_per_window, 1);
    // With the default 5000 ms window a step is 200 ms: after samples at 0 and 150, one at 190
    // replaces 150, while one at 210 is appended.
    if (_samples.size() >= 2 && now_ms - _samples[_samples.size() - 2].ms < step) {
        _samples.back() = {now_ms, bytes_done};
    } else {
        _samples.push_back({now_ms, bytes_done});
    }
    const int64_t window_start = now_ms - _window_ms;
    size_t outdated = 0;
    // Requiring two remaining samples keeps the newest one even after a very long pause.
    while (_samples.size() - outdated >= 2 && _samples[outdated + 1].ms <= window_start) {
        ++outdated;
    }
    _samples.erase(_samples.begin(), _samples.begin() + static_cast<std::ptrdiff_t>(outdated));
}

double transfer_rate::bytes_per_second() const {
    if (_samples.size() < 2) {
        return 0;
    }
    const sample& last = _samples.back();
    sample first = _samples.front();
    const int64_t window_start = last.ms - _window_ms;
    if (first.ms < window_start) {
        // A long gap before the window: count only the part of it inside the window, as if the
        // bytes had arrived evenly over the gap.
        const sample& next = _samples[1];
        const double share =
            static_cast<double>(next.ms - window_start) / static_cast<double>(next.ms - first.ms);
        const double gap_bytes = static_cast<double>(next.bytes - first.bytes);
        // With a 5000 ms window and samples (0 ms, 0), (8000, 8000), (10000, 12000), share is
        // 0.375, so first becomes (5000, 5000) and the rate 1400 bytes a second.
        first = {window_start, next.bytes - static_cast<uint64_t>(std::llround(gap_bytes * share))};
    }
    if (last.ms <= first.ms) {
        return 0;
    }
    return static_cast<double>(last.bytes - first.bytes) * 1000.0 /
           static_cast<double>(last.ms - first.ms);
}

std::optional<int64_t> transfer_rate::seconds_left(uint64_t total) const {
    // Checked first so that the unsigned subtraction below cannot wrap.
    if (!_samples.empty() && _samples.back().bytes >= total) {
        return 0;
    }
    const double rate = bytes_per_second();
    if (_samples.empty() || !(rate > 0)) {
        return std::nullopt;
    }
    const double left = static_cast<double>(total - _samples.back().bytes) / rate;
    // Converting a double beyond int64_t's range is undefined, so huge estimates count as unknown.
    if (left >= static_cast<double>(std::numeric_limits<int64_t>::max() / 2)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(std::ceil(left));
}

}  // namespace quilloncloudpublish
