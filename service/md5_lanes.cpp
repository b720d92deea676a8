#include "md5_lanes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VOD_SERVICE_AVX2 1
#endif

namespace vod_service::md5 {
namespace {

using Word = std::uint32_t;

// The additive constant of each of the 64 steps: the integer part of 2^32 * |sin(step + 1)|.
constexpr Word kAdd[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int rotation_of(int step) {
    constexpr int kRotations[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    return kRotations[step / 16][step % 4];
}

// Which of the block's sixteen words a step adds: each round walks them in its own order.
constexpr int word_of(int step) {
    switch (step / 16) {
        case 0:
            return step % 16;
        case 1:
            return (5 * step + 1) % 16;
        case 2:
            return (3 * step + 5) % 16;
        default:
            return (7 * step) % 16;
    }
}

template <int Round>
[[gnu::always_inline]] inline Word mix(Word x, Word y, Word z) {
    if constexpr (Round == 0)
        return z ^ (x & (y ^ z));  // x ? y : z
    else if constexpr (Round == 1)
        return y ^ (z & (x ^ y));  // z ? x : y
    else if constexpr (Round == 2)
        return x ^ y ^ z;
    else
        return y ^ (x | ~z);
}

// Little-endian whatever the host; compilers turn it into one load where that is the same thing.
[[gnu::always_inline]] inline Word load_le(const unsigned char* p) {
    return Word{p[0]} | Word{p[1]} << 8 | Word{p[2]} << 16 | Word{p[3]} << 24;
}

// r[k][lane] is register k (a, b, c, d in that order) of one message.
template <std::size_t Lanes>
using Registers = Word[4][Lanes];

// Step `Step` and every later one, for all lanes. Each step changes the register that started as
// a, d, c, b in turn, from the three that follow it; the lanes never meet, so their steps
// interleave freely in the core.
template <int Step, std::size_t Lanes>
[[gnu::always_inline]] inline void steps_from(Registers<Lanes>& r,
                                              const unsigned char* const (&block)[Lanes]) {
    if constexpr (Step < 64) {
        constexpr int w = (4 - Step % 4) % 4;
        constexpr int x = (w + 1) % 4;
        constexpr int y = (w + 2) % 4;
        constexpr int z = (w + 3) % 4;
#pragma GCC unroll 8
        for (std::size_t lane = 0; lane < Lanes; ++lane) {
            const Word sum = r[w][lane] + mix<Step / 16>(r[x][lane], r[y][lane], r[z][lane]) +
                             load_le(block[lane] + 4 * word_of(Step)) + kAdd[Step];
            r[w][lane] = r[x][lane] + std::rotl(sum, rotation_of(Step));
        }
        steps_from<Step + 1>(r, block);
    }
}

template <std::size_t Lanes>
[[gnu::always_inline]] inline void absorb_lanes(State* const (&states)[Lanes],
                                                const unsigned char* const (&data)[Lanes],
                                                std::size_t blocks) {
    Registers<Lanes> r;
    const unsigned char* at[Lanes];
#pragma GCC unroll 8
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        r[0][lane] = states[lane]->a;
        r[1][lane] = states[lane]->b;
        r[2][lane] = states[lane]->c;
        r[3][lane] = states[lane]->d;
        at[lane] = data[lane];
    }
    for (std::size_t n = 0; n < blocks; ++n) {
        // Every loop over lanes or registers is unrolled, so that the arrays stay in registers.
        Registers<Lanes> before;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 8
            for (std::size_t lane = 0; lane < Lanes; ++lane)
                before[k][lane] = r[k][lane];
        }
        steps_from<0>(r, at);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 8
            for (std::size_t lane = 0; lane < Lanes; ++lane)
                r[k][lane] += before[k][lane];
        }
#pragma GCC unroll 8
        for (std::size_t lane = 0; lane < Lanes; ++lane)
            at[lane] += kBlockBytes;
    }
#pragma GCC unroll 8
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        states[lane]->a = r[0][lane];
        states[lane]->b = r[1][lane];
        states[lane]->c = r[2][lane];
        states[lane]->d = r[3][lane];
    }
}

#ifdef VOD_SERVICE_AVX2
// The eight-lane form: element i of each register belongs to message i. Only these functions are
// compiled for AVX2 (a target attribute), so the service as a whole runs on any x86-64, and
// absorb_many calls them where the processor says it can.
#define VOD_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline
using Vec = __m256i;

template <int Round>
VOD_AVX2_INLINE Vec mix8(Vec x, Vec y, Vec z) {
    if constexpr (Round == 0)
        return _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)));
    else if constexpr (Round == 1)
        return _mm256_xor_si256(y, _mm256_and_si256(z, _mm256_xor_si256(x, y)));
    else if constexpr (Round == 2)
        return _mm256_xor_si256(x, _mm256_xor_si256(y, z));
    else
        return _mm256_xor_si256(y,
                                _mm256_or_si256(x, _mm256_andnot_si256(z, _mm256_set1_epi32(-1))));
}

// The same steps as steps_from, each on all eight messages at once. AVX2 has no rotation, so it
// is two shifts and an or.
template <int Step>
VOD_AVX2_INLINE void vector_steps_from(Vec (&r)[4], const Vec (&words)[16]) {
    if constexpr (Step < 64) {
        constexpr int w = (4 - Step % 4) % 4;
        constexpr int x = (w + 1) % 4;
        constexpr int y = (w + 2) % 4;
        constexpr int z = (w + 3) % 4;
        constexpr int s = rotation_of(Step);
        const Vec added =
            _mm256_add_epi32(words[word_of(Step)], _mm256_set1_epi32(static_cast<int>(kAdd[Step])));
        const Vec sum =
            _mm256_add_epi32(_mm256_add_epi32(r[w], added), mix8<Step / 16>(r[x], r[y], r[z]));
        const Vec rotated =
            _mm256_or_si256(_mm256_slli_epi32(sum, s), _mm256_srli_epi32(sum, 32 - s));
        r[w] = _mm256_add_epi32(r[x], rotated);
        vector_steps_from<Step + 1>(r, words);
    }
}

// Words first..first+7 of the eight messages' blocks, one register per word: eight 32-byte rows
// loaded as they lie and turned into columns by unpacking pairs, then quads, then halves.
VOD_AVX2_INLINE void load_columns(const unsigned char* const (&block)[kMaxLanes], int first,
                                  Vec* out) {
    Vec row[8];
    for (int lane = 0; lane < 8; ++lane)
        row[lane] = _mm256_loadu_si256(reinterpret_cast<const Vec*>(block[lane] + 4 * first));
    Vec two[8];
    for (int lane = 0; lane < 8; lane += 2) {
        two[lane] = _mm256_unpacklo_epi32(row[lane], row[lane + 1]);      // words 0,1 | 4,5
        two[lane + 1] = _mm256_unpackhi_epi32(row[lane], row[lane + 1]);  // words 2,3 | 6,7
    }
    Vec four[8];
    for (int group = 0; group < 8; group += 4) {
        four[group] = _mm256_unpacklo_epi64(two[group], two[group + 2]);          // word 0 | 4
        four[group + 1] = _mm256_unpackhi_epi64(two[group], two[group + 2]);      // word 1 | 5
        four[group + 2] = _mm256_unpacklo_epi64(two[group + 1], two[group + 3]);  // word 2 | 6
        four[group + 3] = _mm256_unpackhi_epi64(two[group + 1], two[group + 3]);  // word 3 | 7
    }
    for (int word = 0; word < 4; ++word) {
        out[word] = _mm256_permute2x128_si256(four[word], four[word + 4], 0x20);
        out[word + 4] = _mm256_permute2x128_si256(four[word], four[word + 4], 0x31);
    }
}

[[gnu::target("avx2")]] void absorb_eight(State* const (&states)[kMaxLanes],
                                          const unsigned char* const (&data)[kMaxLanes],
                                          std::size_t blocks) {
    alignas(32) Word columns[4][kMaxLanes];
    for (std::size_t lane = 0; lane < kMaxLanes; ++lane) {
        columns[0][lane] = states[lane]->a;
        columns[1][lane] = states[lane]->b;
        columns[2][lane] = states[lane]->c;
        columns[3][lane] = states[lane]->d;
    }
    Vec r[4];
    for (int k = 0; k < 4; ++k)
        r[k] = _mm256_load_si256(reinterpret_cast<const Vec*>(columns[k]));
    const unsigned char* at[kMaxLanes];
    std::copy(std::begin(data), std::end(data), at);
    for (std::size_t n = 0; n < blocks; ++n) {
        Vec words[16];
        load_columns(at, 0, words);
        load_columns(at, 8, words + 8);
        const Vec before[4] = {r[0], r[1], r[2], r[3]};
        vector_steps_from<0>(r, words);
        for (int k = 0; k < 4; ++k)
            r[k] = _mm256_add_epi32(r[k], before[k]);
        for (auto& p : at)
            p += kBlockBytes;
    }
    for (int k = 0; k < 4; ++k)
        _mm256_store_si256(reinterpret_cast<Vec*>(columns[k]), r[k]);
    for (std::size_t lane = 0; lane < kMaxLanes; ++lane)
        *states[lane] =
            State{columns[0][lane], columns[1][lane], columns[2][lane], columns[3][lane]};
}
#endif

void put_le(unsigned char* out, Word value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

void absorb(State& state, const unsigned char* data, std::size_t blocks) {
    State* const states[1] = {&state};
    const unsigned char* const from[1] = {data};
    absorb_lanes<1>(states, from, blocks);
}

void absorb_pair(State& first, const unsigned char* first_data, State& second,
                 const unsigned char* second_data, std::size_t blocks) {
    State* const states[2] = {&first, &second};
    const unsigned char* const from[2] = {first_data, second_data};
    absorb_lanes<2>(states, from, blocks);
}

Lanes best_lanes() {
#ifdef VOD_SERVICE_AVX2
    static const Lanes best = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? Lanes::kAvx2Eight : Lanes::kScalarPairs;
    }();
    return best;
#else
    return Lanes::kScalarPairs;
#endif
}

void absorb_many(State* const* states, const unsigned char* const* data, std::size_t count,
                 std::size_t blocks, [[maybe_unused]] Lanes lanes) {
    for (std::size_t first = 0; first < count; first += kMaxLanes) {
        const std::size_t here = std::min(count - first, kMaxLanes);
        State* const* my_states = states + first;
        const unsigned char* const* my_data = data + first;
#ifdef VOD_SERVICE_AVX2
        if (here >= 3 && lanes == Lanes::kAvx2Eight && best_lanes() == Lanes::kAvx2Eight) {
            // Lanes without a message of their own read the first one's bytes into spare states.
            State spare[kMaxLanes];
            State* lane_states[kMaxLanes];
            const unsigned char* lane_data[kMaxLanes];
            for (std::size_t lane = 0; lane < kMaxLanes; ++lane) {
                lane_states[lane] = lane < here ? my_states[lane] : &spare[lane];
                lane_data[lane] = lane < here ? my_data[lane] : my_data[0];
            }
            absorb_eight(lane_states, lane_data, blocks);
            continue;
        }
#endif
        std::size_t lane = 0;
        for (; lane + 1 < here; lane += 2)
            absorb_pair(*my_states[lane], my_data[lane], *my_states[lane + 1], my_data[lane + 1],
                        blocks);
        if (lane < here)
            absorb(*my_states[lane], my_data[lane], blocks);
    }
}

std::string finish_hex(State state, const unsigned char* tail, std::size_t tail_size,
                       std::uint64_t message_size) {
    const std::size_t whole = tail_size / kBlockBytes;
    absorb(state, tail, whole);
    tail += whole * kBlockBytes;
    tail_size -= whole * kBlockBytes;
    // What is left, a 1 bit, zeros up to 8 bytes short of a block's end, then the length in
    // bits: one block, or two when the rest leaves no room for the length.
    unsigned char last[2 * kBlockBytes] = {};
    if (tail_size > 0)
        std::memcpy(last, tail, tail_size);
    last[tail_size] = 0x80;
    const std::size_t blocks = tail_size < kBlockBytes - 8 ? 1 : 2;
    const std::uint64_t bits = message_size * 8;
    for (int i = 0; i < 8; ++i)
        last[blocks * kBlockBytes - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    absorb(state, last, blocks);

    unsigned char digest[16];
    put_le(digest, state.a);
    put_le(digest + 4, state.b);
    put_le(digest + 8, state.c);
    put_le(digest + 12, state.d);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
}

}  // namespace vod_service::md5
