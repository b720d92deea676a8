// Eight MD5 chains in the eight 32-bit lanes of AVX2 registers, as the multi-buffer hashing of
// storage and IPsec stacks does it. MD5 has no parallelism inside one message, but the blocks of
// an upload are independent messages: one vector instruction then advances eight of them by the
// same step. AVX2 has no rotate, so each rotation costs two shifts and an or; eight lanes still
// leave the scalar chains far behind.
//
// Only this function is compiled for AVX2 (a target attribute), so the rest of the build keeps
// its flags and runs on any x86-64; md5_lanes.cpp calls it where the processor says it can.
#include "md5_eight.h"

#include "md5_steps.h"

#include <cstdlib>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace quilloncloudpublish::md5_eight {

namespace {

#define QCP_AVX2 __attribute__((target("avx2"), always_inline)) inline

QCP_AVX2 __m256i add(__m256i x, __m256i y) {
    return _mm256_add_epi32(x, y);
}
QCP_AVX2 __m256i f_mix(__m256i x, __m256i y, __m256i z) {
    return _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)));
}
QCP_AVX2 __m256i g_mix(__m256i x, __m256i y, __m256i z) {
    return _mm256_xor_si256(y, _mm256_and_si256(z, _mm256_xor_si256(x, y)));
}
QCP_AVX2 __m256i h_mix(__m256i x, __m256i y, __m256i z) {
    return _mm256_xor_si256(_mm256_xor_si256(x, y), z);
}
QCP_AVX2 __m256i i_mix(__m256i x, __m256i y, __m256i z) {
    return _mm256_xor_si256(y, _mm256_or_si256(x, _mm256_xor_si256(z, _mm256_set1_epi32(-1))));
}
template <int S>
QCP_AVX2 __m256i rotl(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
}

// Eight rows of eight words (one row per lane) into eight columns: out[w] holds word w of every
// lane, lane i in element i.
QCP_AVX2 void transpose(const __m256i (&row)[8], __m256i* out) {
    __m256i pairs[8], quads[8];
    for (int i = 0; i < 8; i += 2) {
        pairs[i] = _mm256_unpacklo_epi32(row[i], row[i + 1]);
        pairs[i + 1] = _mm256_unpackhi_epi32(row[i], row[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        quads[i] = _mm256_unpacklo_epi64(pairs[i], pairs[i + 2]);
        quads[i + 1] = _mm256_unpackhi_epi64(pairs[i], pairs[i + 2]);
        quads[i + 2] = _mm256_unpacklo_epi64(pairs[i + 1], pairs[i + 3]);
        quads[i + 3] = _mm256_unpackhi_epi64(pairs[i + 1], pairs[i + 3]);
    }
    // quads[0..3] hold words 0..3 of lanes 0-3 in their low halves and words 4..7 in their high
    // halves; quads[4..7] the same for lanes 4-7.
    for (int w = 0; w < 4; ++w) {
        out[w] = _mm256_permute2x128_si256(quads[w], quads[w + 4], 0x20);
        out[w + 4] = _mm256_permute2x128_si256(quads[w], quads[w + 4], 0x31);
    }
}

}  // namespace

bool available() {
    static const bool has_avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has_avx2;
}

__attribute__((target("avx2"))) void compress(uint32_t (&state)[4][8],
                                              const unsigned char* const (&data)[8],
                                              size_t chunks) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[0]));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[1]));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[2]));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[3]));
    for (size_t n = 0; n < chunks; ++n) {
        __m256i m[16];
        for (int half = 0; half < 2; ++half) {
            __m256i row[8];
            for (int i = 0; i < 8; ++i)
                row[i] = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(data[i] + 64 * n + 32 * half));
            transpose(row, m + 8 * half);
        }
        const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
#define QCP_MD5_STEP(mix, w, x, y, z, word, k, s)                               \
    w = add(w, add(m[word], _mm256_set1_epi32(static_cast<int>(uint32_t(k))))); \
    w = add(rotl<s>(add(w, mix(x, y, z))), x);
        QCP_MD5_ALL_STEPS(QCP_MD5_STEP);
#undef QCP_MD5_STEP
        a = add(a, a0);
        b = add(b, b0);
        c = add(c, c0);
        d = add(d, d0);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[0]), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[1]), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[2]), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[3]), d);
}

#undef QCP_AVX2

}  // namespace quilloncloudpublish::md5_eight

#else

namespace quilloncloudpublish::md5_eight {

bool available() {
    return false;
}

void compress(uint32_t (&)[4][8], const unsigned char* const (&)[8], size_t) {
    std::abort();  // never called: available() is false on processors without AVX2
}

}  // namespace quilloncloudpublish::md5_eight

#endif
