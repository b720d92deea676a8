// The AVX2 compression function behind md5_hex_many: eight MD5 chains, one per 32-bit lane of a
// 256-bit register. Private to qcp_common; md5_lanes.cpp decides when to call it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilloncloudpublish::md5_eight {

// Whether this processor (and its operating system) runs AVX2 code.
bool available();

// Folds `chunks` 64-byte chunks starting at each data[i] into lane i of `state` (state[0] holds
// the a words of the eight lanes, state[1] the b words, and so on). Only where available().
void compress(uint32_t (&state)[4][8], const unsigned char* const (&data)[8], size_t chunks);

}  // namespace quilloncloudpublish::md5_eight
