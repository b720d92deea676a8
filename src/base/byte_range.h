// Byte ranges of a file and a set of them with union and difference: the upload task's record
// of which bytes still have to reach the service.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quilloncloudpublish {

struct byte_range {
    uint64_t offset = 0;
    uint64_t length = 0;

    // One past the last byte.
    uint64_t end() const { return offset + length; }

    // Ordered by offset, then by length.
    friend auto operator<=>(const byte_range&, const byte_range&) = default;
    friend bool operator==(const byte_range&, const byte_range&) = default;
};

// Sorted, disjoint, non-touching ranges of non-zero length in one contiguous array. A value
// type: copy it freely; one thread at a time.
class range_set {
  public:
    using const_iterator = std::vector<byte_range>::const_iterator;

    // Union with r; a zero-length r changes nothing.
    void add(const byte_range& r);
    // Difference with r; a zero-length r changes nothing.
    void subtract(const byte_range& r);

    uint64_t total_length() const;
    // The shortest range, the lowest one among equals; {0, 2^64-1} for an empty set.
    byte_range shortest() const;

    void clear() { _ranges.clear(); }
    bool empty() const { return _ranges.empty(); }
    size_t size() const { return _ranges.size(); }
    const_iterator begin() const { return _ranges.begin(); }
    const_iterator end() const { return _ranges.end(); }
    const byte_range& operator[](size_t index) const { return _ranges[index]; }

    friend bool operator==(const range_set&, const range_set&) = default;

  private:
    // Index of the first element not less than r, by bisection.
    size_t position_of(const byte_range& r) const;

    std::vector<byte_range> _ranges;
};

}  // namespace quilloncloudpublish
