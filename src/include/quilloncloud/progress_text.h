// The arithmetic of a progress display, shared by the front ends so that each shows the same
// numbers for the same counts. Pure: any thread.
#pragma once

#include <cstdint>

namespace quilloncloudpublish {

// done / total in units of scale (a percent: 100; a bar of 30 cells: 30), truncated; 0 for a
// total of 0, scale once done reaches total. The product is taken in 128 bits, so it never
// wraps, however close to 2^64 the counts come.
uint64_t progress_share(uint64_t done, uint64_t total, uint64_t scale);

// Whole percent of done over total, as progress_share with scale 100.
int progress_percent(uint64_t done, uint64_t total);

}  // namespace quilloncloudpublish
