// MD5 (RFC 1321) of two byte strings in one pass. One MD5 is a single chain of dependent steps:
// each waits for the one before, and most of a core's execution units sit idle. Two independent
// chains interleaved step by step fill them, so a pair costs little more than one string alone.
// OpenSSL offers no such interface, hence this plain C++ compression function.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "qcp_common/digest.h"

namespace quilloncloudpublish {

namespace {

using md5_state = std::array<uint32_t, 4>;
// Starting state of the digest, low byte first when seen as bytes: 0x67452301 stands for 01 23 45
// 67. Each lane gets its own copy, as compress updates a state in place.
constexpr md5_state md5_initial = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// MD5 reads its input as little-endian words whatever the machine: bytes 01 02 03 04 give
// 0x04030201 on either branch. The copy through memcpy is needed because p may have any alignment,
// the caller's strings being free to start anywhere.
inline uint32_t little_endian_word(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        return word;
    } else {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
}

// Picks bit by bit: where x is 1 the z terms cancel and y is left, where x is 0 the result is z.
// This form needs no complement of x.
inline uint32_t f_mix(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
// The same choice with z as the selector: x where z is 1, y where it is 0.
inline uint32_t g_mix(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline uint32_t h_mix(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t i_mix(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// Folds `chunks` 64-byte chunks of each of Lanes strings into their states, the lanes in lockstep.
// Every step is written out, and its lanes unrolled, so that each lane's state stays in registers.
template <int Lanes>
void compress(md5_state* states, const unsigned char* const* data, size_t chunks) {
    // The running state is held in locals, one element per lane, and goes back to `states` only
    // after the last chunk. Each lane has its own read pointer, so the strings need not be
    // adjacent or aligned alike.
    uint32_t a[Lanes], b[Lanes], c[Lanes], d[Lanes];
    const unsigned char* p[Lanes];
    for (int i = 0; i < Lanes; ++i) {
        a[i] = states[i][0];
        b[i] = states[i][1];
        c[i] = states[i][2];
        d[i] = states[i][3];
        p[i] = data[i];
    }
    for (size_t n = 0; n < chunks; ++n) {
        // The state as it was before this chunk, kept because MD5 adds it to the outcome of the 64
        // steps.
        uint32_t a0[Lanes], b0[Lanes], c0[Lanes], d0[Lanes];
        for (int i = 0; i < Lanes; ++i) {
            a0[i] = a[i];
            b0[i] = b[i];
            c0[i] = c[i];
            d0[i] = d[i];
        }
// One step for all lanes. `w` is the register being replaced, and the calls below rotate the roles
// (a, d, c, b) so that the register just written is the next step's `x`; this is the dependency
// within a lane, so the order of the calls is fixed. `word` picks one of the chunk's 16 words, so
// the reads stay within 64 bytes of p[i]. Sums wrap modulo 2^32, as MD5 requires, thanks to the
// unsigned type.
#define QCP_MD5_STEP(mix, w, x, y, z, word, k, s)                                            \
    _Pragma("GCC unroll 4") for (int i = 0; i < Lanes; ++i) {                                \
        w[i] += mix(x[i], y[i], z[i]) + little_endian_word(p[i] + 4 * (word)) + uint32_t(k); \
        w[i] = std::rotl(w[i], s) + x[i];                                                    \
    }
        // clang-format off
        QCP_MD5_STEP(f_mix, a, b, c, d, 0, 0xd76aa478, 7)   QCP_MD5_STEP(f_mix, d, a, b, c, 1, 0xe8c7b756, 12)
        QCP_MD5_STEP(f_mix, c, d, a, b, 2, 0x242070db, 17)  QCP_MD5_STEP(f_mix, b, c, d, a, 3, 0xc1bdceee, 22)
        QCP_MD5_STEP(f_mix, a, b, c, d, 4, 0xf57c0faf, 7)   QCP_MD5_STEP(f_mix, d, a, b, c, 5, 0x4787c62a, 12)
        QCP_MD5_STEP(f_mix, c, d, a, b, 6, 0xa8304613, 17)  QCP_MD5_STEP(f_mix, b, c, d, a, 7, 0xfd469501, 22)
        QCP_MD5_STEP(f_mix, a, b, c, d, 8, 0x698098d8, 7)   QCP_MD5_STEP(f_mix, d, a, b, c, 9, 0x8b44f7af, 12)
        QCP_MD5_STEP(f_mix, c, d, a, b, 10, 0xffff5bb1, 17) QCP_MD5_STEP(f_mix, b, c, d, a, 11, 0x895cd7be, 22)
        QCP_MD5_STEP(f_mix, a, b, c, d, 12, 0x6b901122, 7)  QCP_MD5_STEP(f_mix, d, a, b, c, 13, 0xfd987193, 12)
        QCP_MD5_STEP(f_mix, c, d, a, b, 14, 0xa679438e, 17) QCP_MD5_STEP(f_mix, b, c, d, a, 15, 0x49b40821, 22)
        QCP_MD5_STEP(g_mix, a, b, c, d, 1, 0xf61e2562, 5)   QCP_MD5_STEP(g_mix, d, a, b, c, 6, 0xc040b340, 9)
        QCP_MD5_STEP(g_mix, c, d, a, b, 11, 0x265e5a51, 14) QCP_MD5_STEP(g_mix, b, c, d, a, 0, 0xe9b6c7aa, 20)
        QCP_MD5_STEP(g_mix, a, b, c, d, 5, 0xd62f105d, 5)   QCP_MD5_STEP(g_mix, d, a, b, c, 10, 0x02441453, 9)
        QCP_MD5_STEP(g_mix, c, d, a, b, 15, 0xd8a1e681, 14) QCP_MD5_STEP(g_mix, b, c, d, a, 4, 0xe7d3fbc8, 20)
        QCP_MD5_STEP(g_mix, a, b, c, d, 9, 0x21e1cde6, 5)   QCP_MD5_STEP(g_mix, d, a, b, c, 14, 0xc33707d6, 9)
        QCP_MD5_STEP(g_mix, c, d, a, b, 3, 0xf4d50d87, 14)  QCP_MD5_STEP(g_mix, b, c, d, a, 8, 0x455a14ed, 20)
        QCP_MD5_STEP(g_mix, a, b, c, d, 13, 0xa9e3e905, 5)  QCP_MD5_STEP(g_mix, d, a, b, c, 2, 0xfcefa3f8, 9)
        QCP_MD5_STEP(g_mix, c, d, a, b, 7, 0x676f02d9, 14)  QCP_MD5_STEP(g_mix, b, c, d, a, 12, 0x8d2a4c8a, 20)
        QCP_MD5_STEP(h_mix, a, b, c, d, 5, 0xfffa3942, 4)   QCP_MD5_STEP(h_mix, d, a, b, c, 8, 0x8771f681, 11)
        QCP_MD5_STEP(h_mix, c, d, a, b, 11, 0x6d9d6122, 16) QCP_MD5_STEP(h_mix, b, c, d, a, 14, 0xfde5380c, 23)
        QCP_MD5_STEP(h_mix, a, b, c, d, 1, 0xa4beea44, 4)   QCP_MD5_STEP(h_mix, d, a, b, c, 4, 0x4bdecfa9, 11)
        QCP_MD5_STEP(h_mix, c, d, a, b, 7, 0xf6bb4b60, 16)  QCP_MD5_STEP(h_mix, b, c, d, a, 10, 0xbebfbc70, 23)
        QCP_MD5_STEP(h_mix, a, b, c, d, 13, 0x289b7ec6, 4)  QCP_MD5_STEP(h_mix, d, a, b, c, 0, 0xeaa127fa, 11)
        QCP_MD5_STEP(h_mix, c, d, a, b, 3, 0xd4ef3085, 16)  QCP_MD5_STEP(h_mix, b, c, d, a, 6, 0x04881d05, 23)
        QCP_MD5_STEP(h_mix, a, b, c, d, 9, 0xd9d4d039, 4)   QCP_MD5_STEP(h_mix, d, a, b, c, 12, 0xe6db99e5, 11)
        QCP_MD5_STEP(h_mix, c, d, a, b, 15, 0x1fa27cf8, 16) QCP_MD5_STEP(h_mix, b, c, d, a, 2, 0xc4ac5665, 23)
        QCP_MD5_STEP(i_mix, a, b, c, d, 0, 0xf4292244, 6)   QCP_MD5_STEP(i_mix, d, a, b, c, 7, 0x432aff97, 10)
        QCP_MD5_STEP(i_mix, c, d, a, b, 14, 0xab9423a7, 15) QCP_MD5_STEP(i_mix, b, c, d, a, 5, 0xfc93a039, 21)
        QCP_MD5_STEP(i_mix, a, b, c, d, 12, 0x655b59c3, 6)  QCP_MD5_STEP(i_mix, d, a, b, c, 3, 0x8f0ccc92, 10)
        QCP_MD5_STEP(i_mix, c, d, a, b, 10, 0xffeff47d, 15) QCP_MD5_STEP(i_mix, b, c, d, a, 1, 0x85845dd1, 21)
        QCP_MD5_STEP(i_mix, a, b, c, d, 8, 0x6fa87e4f, 6)   QCP_MD5_STEP(i_mix, d, a, b, c, 15, 0xfe2ce6e0, 10)
        QCP_MD5_STEP(i_mix, c, d, a, b, 6, 0xa3014314, 15)  QCP_MD5_STEP(i_mix, b, c, d, a, 13, 0x4e0811a1, 21)
        QCP_MD5_STEP(i_mix, a, b, c, d, 4, 0xf7537e82, 6)   QCP_MD5_STEP(i_mix, d, a, b, c, 11, 0xbd3af235, 10)
        QCP_MD5_STEP(i_mix, c, d, a, b, 2, 0x2ad7d2bb, 15)  QCP_MD5_STEP(i_mix, b, c, d, a, 9, 0xeb86d391, 21)
        // clang-format on
#undef QCP_MD5_STEP
                                                                                                        for (
                                                                                                            int i =
                                                                                                                0;
                                                                                                            i <
                                                                                                            Lanes;
                                                                                                            ++i) {
            // Adds the saved state only once all 64 steps are done, then moves each lane to its
            // next chunk. With `chunks` at 0 none of this runs and the states come back as they
            // were.
            a[i] += a0[i];
            b[i] += b0[i];
            c[i] += c0[i];
            d[i] += d0[i];
            p[i] += 64;
        }
    }
    for (int i = 0; i < Lanes; ++i)
        states[i] = {a[i], b[i], c[i], d[i]};
}

// Folds in what is left after the whole chunks (fewer than 64 bytes), the padding and the bit
// length, and spells the digest in hexadecimal.
std::string finish(md5_state state, const unsigned char* rest, size_t rest_count,
                   uint64_t total_count) {
    // Two chunks long, as the padding can spill into a second one. The zeros are part of the
    // padding: what lies between the 0x80 mark and the length must be zero.
    unsigned char tail[128] = {};
    // An empty string may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (rest_count > 0)
        std::memcpy(tail, rest, rest_count);
    tail[rest_count] = 0x80;
    // The mark and the 8 length bytes need 9 bytes after the rest: 55 bytes left over fill one
    // chunk exactly (55 + 1 + 8 = 64), 56 need a second.
    const size_t tail_size = rest_count < 56 ? 64 : 128;
    // Length of the whole string, not of the rest, in bits and modulo 2^64. A string of 3 bytes
    // gives 24, stored low byte first as 0x18 and seven zeros.
    const uint64_t bits = total_count * 8;
    for (int i = 0; i < 8; ++i)
        tail[tail_size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    const unsigned char* from = tail;
    // Works on this function's own copy of the state, with `from` serving as an array of one lane.
    compress<1>(&state, &from, tail_size / 64);
    static const char hex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        // Takes the state words in order, each from its low byte up: i = 5 is bits 8 to 15 of word
        // 1.
        const auto byte = static_cast<unsigned char>(state[i / 4] >> (8 * (i % 4)));
        text[i * 2] = hex[byte >> 4];
        text[i * 2 + 1] = hex[byte & 0x0F];
    }
    return text;
}

}  // namespace

// Runs both strings together for as many whole chunks as the shorter one has, then finishes each
// alone. With 200 and 1000 bytes, 3 chunks go in pairs, the second string has 12 more by itself,
// and 8 and 40 bytes are left for finish.
std::pair<std::string, std::string> md5_hex_pair(const void* first, size_t first_count,
                                                 const void* second, size_t second_count) {
    md5_state states[2] = {md5_initial, md5_initial};
    const unsigned char* data[2] = {static_cast<const unsigned char*>(first),
                                    static_cast<const unsigned char*>(second)};
    const size_t counts[2] = {first_count, second_count};
    // Bounded by the shorter string, as lockstep lanes both read every chunk and a larger count
    // would run past its end.
    const size_t together = std::min(first_count, second_count) / 64;
    compress<2>(states, data, together);
    std::string digests[2];
    for (int i = 0; i < 2; ++i) {
        const unsigned char* at = data[i] + together * 64;
        const size_t alone = counts[i] / 64 - together;
        // Does nothing for the string that has no further whole chunks, so equal chunk counts cost
        // no extra pass. It goes on from the state the paired pass left, so it must come after it.
        compress<1>(&states[i], &at, alone);
        at += alone * 64;
        digests[i] = finish(states[i], at, counts[i] % 64, counts[i]);
    }
    // Array elements are not moved implicitly on return, so the moves are spelled out to spare
    // copies.
    return {std::move(digests[0]), std::move(digests[1])};
}

}  // namespace quilloncloudpublish
