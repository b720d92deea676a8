// MD5 written out in the service, able to digest two independent messages in one pass, or eight
// in the lanes of AVX2 registers where the processor has them.
//
// One MD5 is a single chain of dependent additions and rotations, so a core runs it at a fraction
// of what its execution units could do. Two messages stepped side by side give the core two chains
// to overlap, and a byte then costs about half of what it costs alone. The service receives
// several block bodies at once, which is exactly that supply of independent messages. With AVX2
// a 256-bit register holds the same word of eight messages, and each instruction advances all
// eight by one step.
//
// Pure functions on caller-owned state: any thread, no locks, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vod_service::md5 {

inline constexpr std::size_t kBlockBytes = 64;

// The running digest of a message after some whole 64-byte blocks of it.
struct State {
    std::uint32_t a = 0x67452301;
    std::uint32_t b = 0xefcdab89;
    std::uint32_t c = 0x98badcfe;
    std::uint32_t d = 0x10325476;
};

// Folds `blocks` 64-byte blocks starting at `data` into `state`.
void absorb(State& state, const unsigned char* data, std::size_t blocks);

// Folds `blocks` blocks of each of two messages into their states, in lockstep. The two states
// must be different objects; the data may be anywhere (even the same bytes).
void absorb_pair(State& first, const unsigned char* first_data, State& second,
                 const unsigned char* second_data, std::size_t blocks);

// How many chains one pass of absorb_many runs: the eight 32-bit lanes of AVX2 registers, or
// scalar chains two at a time.
enum class Lanes { kScalarPairs, kAvx2Eight };

// kAvx2Eight where this processor runs AVX2, kScalarPairs elsewhere.
Lanes best_lanes();

inline constexpr std::size_t kMaxLanes = 8;

// Folds `blocks` blocks of each of `count` messages (1 to kMaxLanes) into their states in one
// pass: states[i] takes the blocks at data[i]. With kAvx2Eight (only where the processor has it;
// elsewhere it means kScalarPairs) one vector instruction steps all of them; three or more make
// that worth it, fewer go through the scalar chains. The states must be different objects.
void absorb_many(State* const* states, const unsigned char* const* data, std::size_t count,
                 std::size_t blocks, Lanes lanes = best_lanes());

// Ends a message: `tail` holds its last `tail_size` bytes, all that follows the blocks already
// absorbed into `state`, and `message_size` counts every byte of it. Gives the 32 lower-case hex
// digits of the digest.
std::string finish_hex(State state, const unsigned char* tail, std::size_t tail_size,
                       std::uint64_t message_size);

}  // namespace vod_service::md5
