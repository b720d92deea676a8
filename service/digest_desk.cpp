#include "digest_desk.h"

#include "md5_lanes.h"

#include <algorithm>
#include <utility>

namespace vod_service {
namespace {

// Most blocks a thread takes of another body at once: 128 KiB, digested in about a tenth of a
// millisecond, so a body whose owner wants its digest is never held up for longer.
constexpr std::size_t kMostPartnerBlocks = 2048;

}  // namespace

class DigestDesk::Lane {
  public:
    // Where a lane sits on one of the desk's lists.
    struct Hook {
        Lane* prev = nullptr;
        Lane* next = nullptr;
        bool linked = false;
    };

    // Where the body stands. It decides who may touch the digest state (a thread that has the
    // lane busy), who may claim the lane as a partner, who is woken, and who frees the buffer.
    enum class State {
        kReceiving,        // its owner adds bytes; another thread may claim it as a partner
        kDigesting,        // busy: its owner's thread, or a partner's, digests it
        kAwaitingThread,   // busy with a partner's thread while its owner waits for the digest
        kParked,           // its owner waits for a partner, which may claim it
        kParkedDigesting,  // busy: parked, and claimed by a partner's thread
        kResumed,          // its owner has been called back to finish it; nobody may claim it
        kOrphaned,         // busy, and given up by its owner: the busy thread frees the buffer
        kLeft,             // off the desk; the buffer went back to its owner or was freed
    };

    Lane(BlockBuffer body_buffer, const void* owner_tag, std::size_t expected_bytes)
        : buffer(std::move(body_buffer)),
          body(reinterpret_cast<const unsigned char*>(buffer.tail())),
          owner(owner_tag),
          expected(expected_bytes) {}

    std::size_t waiting_blocks() const { return (received - digested) / md5::kBlockBytes; }
    // Whether another thread may take it up as a partner now.
    bool claimable() const { return state == State::kReceiving || state == State::kParked; }
    // Whether a thread is digesting it outside the lock.
    bool busy() const {
        return state == State::kDigesting || state == State::kAwaitingThread ||
               state == State::kParkedDigesting || state == State::kOrphaned;
    }
    // Bytes of the body not digested yet, those still to come included.
    std::size_t left_to_pair() const {
        const std::size_t whole = std::max(expected, received);
        return whole - digested;
    }

    // Only the owner touches the buffer object until it is handed back; other threads read the
    // bytes at `body` that were added.
    BlockBuffer buffer;
    const unsigned char* const body;
    const void* const owner;
    // Everything below is guarded by the desk's lock, except `md5_state`, which belongs to
    // whichever thread has the lane busy.
    std::size_t expected;  // how long the body is to be; all it has once it ended
    bool ended = false;    // its owner has asked for the digest: no more bytes come
    State state = State::kReceiving;
    std::size_t received = 0;  // bytes the owner has added
    std::size_t digested = 0;  // of them, folded into `md5_state`; whole blocks only
    md5::State md5_state;
    std::function<void()> resume;  // while its owner waits
    clock::time_point moved{};     // when bytes were last added, or it opened
    Hook waiting_hook;             // on the desk's waiting_ while claimable with blocks waiting
    Hook moving_hook;              // on the desk's moving_ from open() until it leaves
    // Keeps the lane alive while it is on the desk, as the lists only point at it.
    std::shared_ptr<Lane> self;
};

namespace {

using Lane = DigestDesk::Lane;
using Hook = Lane::Hook;

template <Hook Lane::*hook, class List>
void link_last(List& list, Lane& lane) {
    Hook& h = lane.*hook;
    h.prev = list.last;
    h.next = nullptr;
    h.linked = true;
    if (list.last != nullptr) {
        (list.last->*hook).next = &lane;
    } else {
        list.first = &lane;
    }
    list.last = &lane;
}

template <Hook Lane::*hook, class List>
void unlink(List& list, Lane& lane) {
    Hook& h = lane.*hook;
    if (!h.linked)
        return;
    if (h.prev != nullptr) {
        (h.prev->*hook).next = h.next;
    } else {
        list.first = h.next;
    }
    if (h.next != nullptr) {
        (h.next->*hook).prev = h.prev;
    } else {
        list.last = h.prev;
    }
    h = Hook{};
}

}  // namespace

std::shared_ptr<DigestDesk::Lane> DigestDesk::open(BlockBuffer body, const void* owner,
                                                   std::size_t expected) {
    auto lane = std::make_shared<Lane>(std::move(body), owner, expected);
    std::lock_guard lock(mutex_);
    const auto now = clock::now();
    lane->self = lane;
    lane->moved = now;
    link_last<&Lane::moving_hook>(moving_, *lane);
    if (expected >= kLeastPairing) {
        recent_[next_start_] = {owner, now, expected};
        next_start_ = (next_start_ + 1) % recent_.size();
    }
    return lane;
}

BlockBuffer& DigestDesk::body(const std::shared_ptr<Lane>& lane) {
    return lane->buffer;
}

void DigestDesk::add(const std::shared_ptr<Lane>& lane, std::size_t n) {
    lane->buffer.commit(n);
    std::unique_lock lock(mutex_);
    lane->received += n;
    // Last on moving_: the lists stay in the order the lanes moved, so the moving ones are found
    // at its end, however many stalled ones lie before them.
    lane->moved = clock::now();
    unlink<&Lane::moving_hook>(moving_, *lane);
    link_last<&Lane::moving_hook>(moving_, *lane);
    relist(*lane);
    // Every round digests at least one block of this body, and only its owner adds more: it ends.
    while (lane->claimable() && lane->waiting_blocks() > 0) {
        std::shared_ptr<Lane> partner = partner_for(*lane);
        // With no partner now but one likely to come soon, these bytes wait for it. Otherwise
        // they are digested as they come, and the body is answered as quickly as ever.
        if (!partner && worth_waiting(*lane, clock::now()))
            return;
        std::size_t blocks = lane->waiting_blocks();
        if (partner)
            blocks = std::min({blocks, partner->waiting_blocks(), kMostPartnerBlocks});
        lane->state = Lane::State::kDigesting;
        relist(*lane);
        digest(lock, *lane, std::move(partner), blocks);
        lane->state = Lane::State::kReceiving;
        relist(*lane);
    }
}

std::optional<DigestDesk::Finished> DigestDesk::finish(const std::shared_ptr<Lane>& lane,
                                                       bool may_wait,
                                                       std::function<void()> resume) {
    std::function<void()> earlier;  // a resume no longer wanted; destroyed without the lock
    std::unique_lock lock(mutex_);
    earlier = std::exchange(lane->resume, nullptr);
    lane->ended = true;
    lane->expected = lane->received;
    if (lane->busy()) {
        lane->state = Lane::State::kAwaitingThread;
        lane->resume = std::move(resume);
        return std::nullopt;
    }
    lane->state = Lane::State::kDigesting;
    relist(*lane);
    // What can be paired now is.
    while (lane->waiting_blocks() > 0) {
        std::shared_ptr<Lane> partner = partner_for(*lane);
        if (!partner)
            break;
        const std::size_t blocks =
            std::min({lane->waiting_blocks(), partner->waiting_blocks(), kMostPartnerBlocks});
        digest(lock, *lane, std::move(partner), blocks);
    }
    if (lane->waiting_blocks() > 0 && may_wait && worth_waiting(*lane, clock::now())) {
        lane->state = Lane::State::kParked;
        lane->resume = std::move(resume);
        relist(*lane);
        return std::nullopt;
    }
    if (lane->waiting_blocks() > 0)
        digest(lock, *lane, nullptr, lane->waiting_blocks());
    leave(*lane);
    lane->state = Lane::State::kLeft;
    lock.unlock();
    // Off the desk: nobody else reads the body any more.
    Finished finished;
    finished.digest = md5::finish_hex(lane->md5_state, lane->body + lane->digested,
                                      lane->received - lane->digested, lane->received);
    finished.body = std::move(lane->buffer);
    return finished;
}

BlockBuffer DigestDesk::close(const std::shared_ptr<Lane>& lane) {
    std::function<void()> dropped;  // destroyed after the lock is let go
    std::lock_guard lock(mutex_);
    leave(*lane);
    dropped = std::exchange(lane->resume, nullptr);
    if (lane->busy()) {
        lane->state = Lane::State::kOrphaned;
        return {};
    }
    lane->state = Lane::State::kLeft;
    return std::move(lane->buffer);
}

std::shared_ptr<DigestDesk::Lane> DigestDesk::partner_for(const Lane& lane) const {
    // Only the lanes with blocks waiting: bodies that are moving, and what they left behind.
    Lane* best = nullptr;
    std::size_t most = 0;
    for (Lane* other = waiting_.first; other != nullptr; other = other->waiting_hook.next) {
        if (other == &lane)
            continue;
        if (const std::size_t waiting = other->waiting_blocks(); waiting > most) {
            most = waiting;
            best = other;
            if (most >= kMostPartnerBlocks)
                break;  // as much as is taken at once anyway
        }
    }
    return best != nullptr ? best->self : nullptr;
}

bool DigestDesk::worth_waiting(const Lane& lane, clock::time_point now) const {
    if (lane.expected < kLeastPairing)
        return false;
    const std::size_t waiting = lane.waiting_blocks() * md5::kBlockBytes;
    const std::size_t enough = std::max(kLeastPairing, waiting / 4);
    // The bodies that moved within the window are at the end of moving_; the walk stops at the
    // first that did not, so stalled bodies cost nothing.
    for (const Lane* other = moving_.last; other != nullptr && now - other->moved <= kPartnerWindow;
         other = other->moving_hook.prev) {
        if (other->owner != lane.owner && !other->ended && other->left_to_pair() >= enough)
            return true;
    }
    // Or another connection has lately started a body of that size, and its next is near.
    return std::any_of(recent_.begin(), recent_.end(), [&](const Start& start) {
        return start.owner != nullptr && start.owner != lane.owner &&
               now - start.at <= kPartnerWindow && start.expected >= enough;
    });
}

void DigestDesk::relist(Lane& lane) {
    const bool candidate = lane.claimable() && lane.waiting_blocks() > 0;
    if (candidate && !lane.waiting_hook.linked) {
        link_last<&Lane::waiting_hook>(waiting_, lane);
    } else if (!candidate) {
        unlink<&Lane::waiting_hook>(waiting_, lane);
    }
}

void DigestDesk::digest(std::unique_lock<std::mutex>& lock, Lane& lane,
                        std::shared_ptr<Lane> partner, std::size_t blocks) {
    const unsigned char* mine = lane.body + lane.digested;
    if (!partner) {
        lock.unlock();
        md5::absorb(lane.md5_state, mine, blocks);
        lock.lock();
        lane.digested += blocks * md5::kBlockBytes;
        return;
    }
    const unsigned char* theirs = partner->body + partner->digested;
    partner->state = partner->state == Lane::State::kParked ? Lane::State::kParkedDigesting
                                                            : Lane::State::kDigesting;
    relist(*partner);
    lock.unlock();
    md5::absorb_pair(lane.md5_state, mine, partner->md5_state, theirs, blocks);
    lock.lock();
    lane.digested += blocks * md5::kBlockBytes;
    partner->digested += blocks * md5::kBlockBytes;
    // Let go. A partner whose owner waits is called back once nothing of it is left to pair, or
    // at once when it only waited for this thread; one given up is freed here.
    std::function<void()> resume;
    BlockBuffer given_up;
    switch (partner->state) {
        case Lane::State::kDigesting:
            partner->state = Lane::State::kReceiving;
            relist(*partner);
            return;
        case Lane::State::kParkedDigesting:
            if (partner->waiting_blocks() > 0) {
                partner->state = Lane::State::kParked;
                relist(*partner);
                return;
            }
            [[fallthrough]];
        case Lane::State::kAwaitingThread:
            partner->state = Lane::State::kResumed;
            resume = std::exchange(partner->resume, nullptr);
            break;
        case Lane::State::kOrphaned:
            partner->state = Lane::State::kLeft;
            given_up = std::move(partner->buffer);
            break;
        default:  // never claimed as a partner
            return;
    }
    // Its owner is woken, or its body freed (and this may be the last reference to the lane):
    // either without the lock.
    lock.unlock();
    if (resume)
        resume();
    resume = nullptr;
    given_up = BlockBuffer();
    partner.reset();
    lock.lock();
}

void DigestDesk::leave(Lane& lane) {
    unlink<&Lane::waiting_hook>(waiting_, lane);
    unlink<&Lane::moving_hook>(moving_, lane);
    // Its owner still holds the lane (it gave it to finish() or close()), so this is never the
    // last reference.
    lane.self.reset();
}

}  // namespace vod_service
