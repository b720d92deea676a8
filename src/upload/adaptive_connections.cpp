#include "upload/adaptive_connections.h"

#include <algorithm>

namespace quilloncloudpublish {

void adaptive_connections::restart(int32_t count, int64_t confirmed, clock::time_point now) {
    _count = std::clamp(count, 1, most);
    _window_bytes = confirmed;
    _window_start = now;
    _window_answers = 0;
    // A window cut short by a failure says nothing about the step: measure this count afresh.
    _step = 0;
    _last_rate = 0;
}

int32_t adaptive_connections::on_block(int64_t confirmed, clock::time_point now) {
    if (_settled)
        return _count;
    ++_window_answers;
    const auto elapsed = now - _window_start;
    if (_window_answers < _count || elapsed < shortest_window)
        return _count;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(confirmed - _window_bytes) / seconds;
    int32_t grow = 1;
    if (_step > 0 && _last_rate > 0) {
        // Were the link idle between answers, the rate would rise in proportion to the
        // connections. A third of that is still worth the memory; less is a link that is full
        // (or a machine that is), and the count stays where it is.
        const int32_t before = _count - _step;
        const double proportional = static_cast<double>(_step) / before;
        const double gain = rate / _last_rate - 1;
        if (gain < proportional / 3) {
            _settled = true;
            return _count;
        }
        // Nearly in proportion: the link is far from full, and doubling reaches it sooner.
        if (gain >= proportional * 0.7)
            grow = _count;
    }
    _last_rate = rate;
    _step = std::min(grow, most - _count);
    if (_step <= 0) {
        _settled = true;
        return _count;
    }
    _count += _step;
    _window_bytes = confirmed;
    _window_start = now;
    _window_answers = 0;
    return _count;
}

}  // namespace quilloncloudpublish
