// MD5 (RFC 1321) of several byte strings in one pass. One MD5 is a single chain of dependent
// steps: each waits for the one before, and most of a core's execution units sit idle. Two
// independent chains interleaved step by step fill them, so a pair costs little more than one
// string alone; with AVX2, eight chains share each vector instruction (md5_eight.cpp). OpenSSL
// offers no such interface, hence our own compression functions.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "md5_eight.h"
#include "md5_steps.h"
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
        uint32_t a0[Lanes], b0[Lanes], c0[Lanes], d0[Lanes];
        for (int i = 0; i < Lanes; ++i) {
            a0[i] = a[i];
            b0[i] = b[i];
            c0[i] = c[i];
            d0[i] = d[i];
        }
#define QCP_MD5_STEP(mix, w, x, y, z, word, k, s)                                            \
    _Pragma("GCC unroll 4") for (int i = 0; i < Lanes; ++i) {                                \
        w[i] += mix(x[i], y[i], z[i]) + little_endian_word(p[i] + 4 * (word)) + uint32_t(k); \
        w[i] = std::rotl(w[i], s) + x[i];                                                    \
    }
        QCP_MD5_ALL_STEPS(QCP_MD5_STEP);
#undef QCP_MD5_STEP
        for (int i = 0; i < Lanes; ++i) {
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

// One message on its way through the lanes: its whole 64-byte chunks are read where they lie,
// and the rest, the padding and the bit length are copied into one or two chunks of its own.
// Never moved once made, since at() may point into it.
struct message_cursor {
    const unsigned char* data = nullptr;
    size_t whole = 0;  // chunks read from data
    size_t total = 0;  // whole plus the one or two of tail
    size_t next = 0;   // chunks folded in so far
    md5_state state = md5_initial;
    unsigned char tail[128] = {};

    void start(std::string_view message) {
        data = reinterpret_cast<const unsigned char*>(message.data());
        whole = message.size() / 64;
        const size_t rest = message.size() % 64;
        if (rest > 0)
            std::memcpy(tail, data + whole * 64, rest);
        tail[rest] = 0x80;
        const size_t tail_chunks = rest < 56 ? 1 : 2;
        const uint64_t bits = uint64_t(message.size()) * 8;
        for (int i = 0; i < 8; ++i)
            tail[tail_chunks * 64 - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
        total = whole + tail_chunks;
    }
    const unsigned char* at() const {
        return next < whole ? data + next * 64 : tail + (next - whole) * 64;
    }
    // How many chunks follow at() in one piece of memory.
    size_t run() const { return next < whole ? whole - next : total - next; }
    bool done() const { return next == total; }

    std::string hex() const {
        static const char digits[] = "0123456789abcdef";
        std::string text(32, '0');
        for (int i = 0; i < 16; ++i) {
            const auto byte = static_cast<unsigned char>(state[i / 4] >> (8 * (i % 4)));
            text[i * 2] = digits[byte >> 4];
            text[i * 2 + 1] = digits[byte & 0x0F];
        }
        return text;
    }
};

// Folds `chunks` chunks of each of the `count` messages (at most two) with the scalar chains.
void compress_scalar(message_cursor* const* lanes, size_t count, size_t chunks) {
    if (count == 1) {
        const unsigned char* from = lanes[0]->at();
        compress<1>(&lanes[0]->state, &from, chunks);
        return;
    }
    md5_state states[2] = {lanes[0]->state, lanes[1]->state};
    const unsigned char* from[2] = {lanes[0]->at(), lanes[1]->at()};
    compress<2>(states, from, chunks);
    lanes[0]->state = states[0];
    lanes[1]->state = states[1];
}

// The same for up to eight messages in the AVX2 lanes. A lane with no message of its own reads
// the first lane's bytes again, and what it computes is dropped.
void compress_vector(message_cursor* const* lanes, size_t count, size_t chunks) {
    uint32_t state[4][8];
    const unsigned char* from[8];
    for (size_t i = 0; i < 8; ++i) {
        const message_cursor& lane = *lanes[i < count ? i : 0];
        for (int k = 0; k < 4; ++k)
            state[k][i] = lane.state[k];
        from[i] = lane.at();
    }
    md5_eight::compress(state, from, chunks);
    for (size_t i = 0; i < count; ++i)
        for (int k = 0; k < 4; ++k)
            lanes[i]->state[k] = state[k][i];
}

// Every message through as many lanes as `lanes` allows, a freed lane taking the next message.
// Each pass runs every lane as far as the lane nearest a change (a message's end, or its tail
// chunks after its whole ones) can go.
std::vector<std::string> digest_all(std::span<const std::string_view> messages, md5_lanes lanes) {
    std::vector<message_cursor> cursors(messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        cursors[i].start(messages[i]);
    std::vector<std::string> digests(messages.size());
    size_t width = lanes == md5_lanes::eight_avx2 ? 8 : 2;
    message_cursor* busy[8];
    size_t busy_count = 0;
    size_t queued = 0;
    for (;;) {
        while (busy_count < width && queued < cursors.size())
            busy[busy_count++] = &cursors[queued++];
        if (busy_count == 0)
            break;
        // Two messages left: the scalar pair digests them for less than eight lanes a quarter
        // full would.
        if (width == 8 && busy_count <= 2 && queued == cursors.size())
            width = 2;
        size_t chunks = busy[0]->run();
        for (size_t i = 1; i < busy_count; ++i)
            chunks = std::min(chunks, busy[i]->run());
        if (width == 8)
            compress_vector(busy, busy_count, chunks);
        else
            compress_scalar(busy, busy_count, chunks);
        for (size_t i = 0; i < busy_count;) {
            busy[i]->next += chunks;
            if (busy[i]->done()) {
                digests[static_cast<size_t>(busy[i] - cursors.data())] = busy[i]->hex();
                busy[i] = busy[--busy_count];
            } else {
                ++i;
            }
        }
    }
    return digests;
}

}  // namespace

std::pair<std::string, std::string> md5_hex_pair(const void* first, size_t first_count,
                                                 const void* second, size_t second_count) {
    const std::string_view messages[2] = {
        std::string_view(static_cast<const char*>(first), first_count),
        std::string_view(static_cast<const char*>(second), second_count)};
    auto digests = digest_all(messages, md5_lanes::two_scalar);
    return {std::move(digests[0]), std::move(digests[1])};
}

md5_lanes md5_best_lanes() {
    return md5_eight::available() ? md5_lanes::eight_avx2 : md5_lanes::two_scalar;
}

std::vector<std::string> md5_hex_many(std::span<const std::string_view> messages, md5_lanes lanes) {
    return digest_all(messages, lanes == md5_lanes::eight_avx2 ? md5_best_lanes() : lanes);
}

}  // namespace quilloncloudpublish
