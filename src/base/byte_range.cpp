/*
 * Edits a sorted array of byte ranges in place and answers simple questions about it. Adding and
 * subtracting both bisect to the insertion point, handle the one earlier range that can reach into
 * the argument, then walk forward over later ones. Both rely on the array being sorted with gaps
 * between neighbours, and leave it so.
 */
#include "base/byte_range.h"

#include <algorithm>
#include <limits>

namespace quilloncloudpublish {

size_t range_set::position_of(const byte_range& r) const {
    // Ties on offset are ordered by length, so a stored range that starts with r but is shorter
    // lies just before this index.
    return static_cast<size_t>(std::lower_bound(_ranges.begin(), _ranges.end(), r) -
                               _ranges.begin());
}

void range_set::add(const byte_range& r) {
    if (r.length == 0)
        return;
    size_t p = position_of(r);
    uint64_t start = r.offset;
    uint64_t end = r.end();

    if (p > 0) {
        const byte_range& previous = _ranges[p - 1];
        // Touching counts as overlap: adding {10,10} to {0,10},{20,5} gives the single range
        // {0,25}.
        if (r.offset <= previous.end()) {
            if (end <= previous.end())
                return;
            start = previous.offset;
            --p;
            _ranges.erase(_ranges.begin() + static_cast<std::ptrdiff_t>(p));
        }
    }
    // Swallow every following range that overlaps or touches the growing union.
    while (p < _ranges.size() && _ranges[p].offset <= end) {
        end = std::max(end, _ranges[p].end());
        _ranges.erase(_ranges.begin() + static_cast<std::ptrdiff_t>(p));
    }
    _ranges.insert(_ranges.begin() + static_cast<std::ptrdiff_t>(p),
                   byte_range{start, end - start});
}

void range_set::subtract(const byte_range& r) {
    if (r.length == 0)
        return;
    size_t p = position_of(r);
    const uint64_t cut_end = r.end();

    if (p > 0) {
        byte_range& previous = _ranges[p - 1];
        if (r.offset < previous.end()) {
            // Saved before the trim, since the tail past the cut is computed from it: {0,100}
            // minus {40,20} leaves {0,40} and {60,40}.
            const uint64_t old_end = previous.end();
            previous.length = r.offset - previous.offset;
            // Happens when previous starts exactly at r.offset.
            if (previous.length == 0) {
                --p;
                _ranges.erase(_ranges.begin() + static_cast<std::ptrdiff_t>(p));
            }
            if (cut_end < old_end) {
                _ranges.insert(_ranges.begin() + static_cast<std::ptrdiff_t>(p),
                               byte_range{cut_end, old_end - cut_end});
                return;
            }
        }
    }
    while (p < _ranges.size() && _ranges[p].offset < cut_end) {
        byte_range& current = _ranges[p];
        if (current.end() <= cut_end) {
            _ranges.erase(_ranges.begin() + static_cast<std::ptrdiff_t>(p));
        } else {
            const uint64_t old_end = current.end();
            current = byte_range{cut_end, old_end - cut_end};
            ++p;
        }
    }
}

uint64_t range_set::total_length() const {
    uint64_t total = 0;
    for (const byte_range& r : _ranges)
        total += r.length;
    return total;
}

byte_range range_set::shortest() const {
    byte_range best{0, std::numeric_limits<uint64_t>::max()};
    bool found = false;
    for (const byte_range& r : _ranges) {
        // Strict comparison keeps the earliest of equals; found lets even a range of maximal
        // length replace the placeholder.
        if (!found || r.length < best.length) {
            best = r;
            found = true;
        }
    }
    return best;
}

}  // namespace quilloncloudpublish
