/*
 * Token bucket for uploads: take and wait both read the current rate, bring the budget up to date
 * through refill, then spend from it or work out the pause. A rate of zero or less bypasses the
 * bucket.
 */
#include "net/upload_rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace quilloncloudpublish {

// At 1000000 bytes a second the cap is 100000; below 163840 the floor of 16384 takes over.
double upload_rate_limiter::burst(int64_t rate) {
    return std::max(static_cast<double>(rate) / 10.0, 16384.0);
}

double upload_rate_limiter::resume_bytes(int64_t rate) {
    return std::min(16384.0, burst(rate));
}

void upload_rate_limiter::refill(clock::time_point now, int64_t rate) {
    if (rate != _last_rate || _last == clock::time_point{}) {
        // A new limit starts from an empty budget: what accrued at another rate is not owed.
        _tokens = std::min(_tokens, burst(rate));
        _last_rate = rate;
        _last = now;
        return;
    }
    const double seconds = std::chrono::duration<double>(now - _last).count();
    if (seconds > 0) {
        _tokens = std::min(_tokens + seconds * static_cast<double>(rate), burst(rate));
        // Moves only with a credit, so no interval is counted twice.
        _last = now;
    }
}

size_t upload_rate_limiter::take(size_t wanted, clock::time_point now) {
    const int64_t limit = rate();
    if (limit <= 0)
        return wanted;
    refill(now, limit);
    const auto allowed = static_cast<size_t>(std::max(std::floor(_tokens), 0.0));
    const size_t given = std::min(wanted, allowed);
    _tokens -= static_cast<double>(given);
    return given;
}

std::chrono::milliseconds upload_rate_limiter::wait(clock::time_point now) {
    const int64_t limit = rate();
    if (limit <= 0)
        return std::chrono::milliseconds(0);
    refill(now, limit);
    const double missing = resume_bytes(limit) - _tokens;
    if (missing <= 0)
        return std::chrono::milliseconds(0);
    // At 100000 bytes a second an empty budget gives 163.84, rounded up to 164 ms. Slow rates stop
    // at 1000 ms and ask again.
    const double ms = std::ceil(missing * 1000.0 / static_cast<double>(limit));
    return std::chrono::milliseconds(static_cast<int64_t>(std::clamp(ms, 1.0, 1000.0)));
}

}  // namespace quilloncloudpublish
