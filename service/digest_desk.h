// Where the MD5s of the block bodies being received are worked off, two bodies at a time.
//
// A client uploads a file over several connections, each sending one block after another. Each
// body is held in memory until its block is answered anyway, so its digest may lag behind its
// bytes: the thread that has just received bytes of one body digests them together with another
// body's waiting bytes (md5::absorb_pair), at about half the cost of digesting each alone.
//
// Bodies seldom arrive at the same moment, though: a client that computes each block's MD5 before
// sending it hands the service one body after another. So a body's bytes may wait, and a body that
// has ended with bytes no other body could be paired with may wait for another connection's body,
// and is digested alongside it as it arrives; its owner bounds that wait with a timer and then has
// the rest digested alone. A body waits only when that is likely to pay: another connection's
// body is moving (bytes came within kPartnerWindow) or started within it, and it has enough bytes
// left to pair a good part of the waiting ones. Bodies that stopped moving (a client stalled in
// the middle of one) and small ones (a client posting a few bytes now and then) make nobody wait;
// a body with no such company is digested as it arrives, as its answer would otherwise be held up.
// Neither finding a partner nor deciding whether one is likely looks at every body on the desk:
// the desk keeps the bodies with bytes waiting, and all of them in the order they last moved.
//
// The desk only tracks counts and digest states under its lock; digesting runs outside it, on
// ranges a thread has claimed (a claimed body is "busy" and nobody else touches its state until
// it is let go). Every call may come from any thread; one body's own calls (body, add, finish,
// close) come from its owner one at a time.
//
// The desk holds each body's buffer from open() until finish() or close() hands it back, so a
// thread that still reads a body never finds its memory gone: a body given up while another thread
// digests it is freed by that thread when it lets go.
#pragma once

#include "md5_lanes.h"
#include "session_store.h"

#include <boost/container/static_vector.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod_service {

class DigestDesk {
  public:
    using clock = std::chrono::steady_clock;
    // How recently another connection's body must have moved, or have started, for a body to
    // wait for it as a partner; also the longest an owner should let an ended body wait.
    static constexpr auto kPartnerWindow = std::chrono::milliseconds(25);
    // The least a partner must have left to pair (and at least a quarter of the bytes that would
    // wait for it), and the least a body must be for it to wait at all. Pairing 64 KiB saves
    // about 50 microseconds of digest; a wait of up to kPartnerWindow for less does not pay.
    static constexpr std::size_t kLeastPairing = 64 * 1024;

    // One block body in progress.
    class Lane;

    DigestDesk() = default;
    DigestDesk(const DigestDesk&) = delete;
    DigestDesk& operator=(const DigestDesk&) = delete;

    // A complete body handed back: its digest in lower-case hex, and its buffer.
    struct Finished {
        std::string digest;
        BlockBuffer body;
    };

    // A body that is received into `body` (placed and reserved, still empty), which the desk
    // holds until the lane is finished or closed. `owner` tells connections apart (a connection
    // never pairs with its own next body, which comes only after this one is answered);
    // `expected` is how long the body is to be (its Content-Length), which says whether it is
    // worth waiting for.
    std::shared_ptr<Lane> open(BlockBuffer body, const void* owner, std::size_t expected);

    // The body's buffer, for its owner to write the next bytes at tail(); add() counts them.
    // Nobody else touches the buffer itself, only the bytes already added.
    BlockBuffer& body(const std::shared_ptr<Lane>& lane);

    // The owner has written `n` more bytes at the body's tail(): they join the body, and what can
    // be paired with another body's waiting bytes is digested now.
    void add(const std::shared_ptr<Lane>& lane, std::size_t n);

    // The body is complete: its digest and its buffer, after which the lane is off the desk.
    // Gives nullopt instead when the digest cannot be had yet: another thread is digesting part
    // of the body, or (only when `may_wait`) the body waits for a partner. Then `resume` is
    // called once, by another thread and outside the desk's lock, when the digest can be had,
    // and finish() is to be called again (with `may_wait` false, so that it does not wait twice).
    // The owner may also call it again sooner, when it no longer wants to wait; a `resume` given
    // earlier may then still come after the digest, so it must hold on to what it uses.
    std::optional<Finished> finish(const std::shared_ptr<Lane>& lane, bool may_wait,
                                   std::function<void()> resume);

    // The body is given up before it was finished, and the lane is off the desk. Gives its buffer
    // back to reuse, or an empty one when another thread is still reading the body: that thread
    // frees it once it is done.
    BlockBuffer close(const std::shared_ptr<Lane>& lane);

    // Passes of the digest so far by how many bodies each took (1 to md5::kMaxLanes): how well
    // the lanes are kept filled.
    std::array<std::uint64_t, md5::kMaxLanes + 1> passes();

  private:
    // Lanes linked through a hook of their own (Lane::waiting_hook or Lane::moving_hook).
    struct LaneList {
        Lane* first = nullptr;
        Lane* last = nullptr;
    };

    // Other bodies whose waiting blocks are digested alongside `lane`'s in one pass.
    using Partners = boost::container::static_vector<std::shared_ptr<Lane>, md5::kMaxLanes - 1>;
    // The lanes to digest alongside `lane` now (those with most whole blocks waiting), as many
    // as make a pass worth it; empty when none has blocks waiting.
    Partners partners_for(const Lane& lane) const;
    // How many lanes a pass could fill for `lane` once the bodies now coming in have bytes
    // waiting: itself and other connections' bodies that moved within kPartnerWindow and have at
    // least kLeastPairing to come.
    std::size_t company(const Lane& lane, clock::time_point now) const;
    // Whether `lane`'s waiting bytes should wait for a partner: it is large enough, and another
    // connection's body that can pair a good part of them moved or started within kPartnerWindow.
    bool worth_waiting(const Lane& lane, clock::time_point now) const;
    // Puts the lane on waiting_ or takes it off, as it now is claimable with blocks waiting or
    // not; called whenever its state or counts changed.
    void relist(Lane& lane);
    // Digests `blocks` claimed blocks of `lane` and of each partner in one pass with the lock let
    // go, then lets the partners go; `lock` is held again on return.
    void digest(std::unique_lock<std::mutex>& lock, Lane& lane, Partners partners,
                std::size_t blocks);
    // Claims `lane` and digests as many blocks as it and every partner have waiting; the caller
    // lets it go.
    void digest_with(std::unique_lock<std::mutex>& lock, Lane& lane, Partners partners);
    void leave(Lane& lane);

    struct Start {
        const void* owner = nullptr;
        clock::time_point at{};
        std::size_t expected = 0;
    };

    std::mutex mutex_;
    LaneList waiting_;  // claimable lanes with whole blocks waiting, in the order they got them
    LaneList moving_;   // every lane on the desk, the one that last received bytes (or opened) last
    // The latest bodies started of at least kLeastPairing bytes, oldest overwritten: a connection
    // that sent one lately is likely to send its next soon.
    std::array<Start, 4> recent_{};
    std::size_t next_start_ = 0;
    std::array<std::uint64_t, md5::kMaxLanes + 1> passes_{};
};

}  // namespace vod_service
