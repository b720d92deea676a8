#include "digest_desk.h"

#include "md5_lanes.h"

#include <algorithm>
#include <utility>

namespace vod_service {
namespace {

// Most blocks a thread takes of another body at once: 128 KiB, digested in about a tenth of a
// millisecond, so a body whose owner wants its digest is never held up for longer.
constexpr std::size_t kMostPartnerBlocks = 2048;

// How far a body's bytes may run ahead of its digest while it waits for more bodies to fill the
// lanes: what is left of it when it ends is digested before it is answered, in about 0.4 ms
// alongside the others.
constexpr std::size_t kMostGatherBytes = 256 * 1024;

// The eight lanes cost one pass whether three or eight are full; three cost more per block than
// pairs on the scalar chains do, so a pass takes one partner, or three and more.
std::size_t lanes_worth_taking(std::size_t lanes) {
    return lanes == 3 ? 2 : lanes;
}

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
        Partners partners = partners_for(*lane);
        const auto now = clock::now();
        // With no partner now but one likely to come soon, these bytes wait for it. Otherwise
        // they are digested as they come, and the body is answered as quickly as ever.
        if (partners.empty() && worth_waiting(*lane, now))
            return;
        // More bodies are coming in than have bytes waiting: these wait for them, as far as
        // kMostGatherBytes, so that one pass fills more lanes. The last of them to get bytes
        // finds the others waiting and takes them all.
        if (!partners.empty() && lane->waiting_blocks() * md5::kBlockBytes < kMostGatherBytes &&
            company(*lane, now) > 1 + partners.size())
            return;
        digest_with(lock, *lane, std::move(partners));
        lane->state = Lane::State::kReceiving;
        relist(*lane);
    }
}

void DigestDesk::digest_with(std::unique_lock<std::mutex>& lock, Lane& lane, Partners partners) {
    std::size_t blocks = lane.waiting_blocks();
    for (const auto& partner : partners)
        blocks = std::min({blocks, partner->waiting_blocks(), kMostPartnerBlocks});
    lane.state = Lane::State::kDigesting;
    relist(lane);
    digest(lock, lane, std::move(partners), blocks);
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
    // What can be digested alongside other bodies now is.
    while (lane->waiting_blocks() > 0) {
        Partners partners = partners_for(*lane);
        if (partners.empty())
            break;
        std::size_t blocks = lane->waiting_blocks();
        for (const auto& partner : partners)
            blocks = std::min({blocks, partner->waiting_blocks(), kMostPartnerBlocks});
        digest(lock, *lane, std::move(partners), blocks);
    }
    if (lane->waiting_blocks() > 0 && may_wait && worth_waiting(*lane, clock::now())) {
        lane->state = Lane::State::kParked;
        lane->resume = std::move(resume);
        relist(*lane);
        return std::nullopt;
    }
    if (lane->waiting_blocks() > 0)
        digest(lock, *lane, {}, lane->waiting_blocks());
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

DigestDesk::Partners DigestDesk::partners_for(const Lane& lane) const {
    // Only the lanes with blocks waiting: bodies that are moving, and what they left behind. The
    // ones with most waiting, so that a pass is not cut short by a partner with a block or two.
    std::array<Lane*, md5::kMaxLanes> best{};
    std::size_t found = 0;
    for (Lane* other = waiting_.first; other != nullptr; other = other->waiting_hook.next) {
        if (other == &lane)
            continue;
        const std::size_t waiting = std::min(other->waiting_blocks(), kMostPartnerBlocks);
        if (found < best.size() - 1) {
            best[found++] = other;
        } else if (waiting > std::min(best[found - 1]->waiting_blocks(), kMostPartnerBlocks)) {
            best[found - 1] = other;
        } else {
            continue;
        }
        // Kept in order of blocks waiting, most first.
        for (std::size_t i = found - 1;
             i > 0 && std::min(best[i]->waiting_blocks(), kMostPartnerBlocks) >
                          std::min(best[i - 1]->waiting_blocks(), kMostPartnerBlocks);
             --i)
            std::swap(best[i], best[i - 1]);
    }
    Partners partners;
    const std::size_t taken = lanes_worth_taking(found + 1) - 1;
    for (std::size_t i = 0; i < taken; ++i)
        partners.push_back(best[i]->self);
    return partners;
}

std::size_t DigestDesk::company(const Lane& lane, clock::time_point now) const {
    // Bodies of other connections that moved within the window and still have a good part to
    // come: those that are about to have bytes waiting too. Counted as far as the lanes go.
    std::size_t count = 1;
    for (const Lane* other = moving_.last;
         other != nullptr && now - other->moved <= kPartnerWindow && count < md5::kMaxLanes;
         other = other->moving_hook.prev) {
        if (other != &lane && other->owner != lane.owner && !other->ended &&
            other->left_to_pair() >= kLeastPairing)
            ++count;
    }
    return lanes_worth_taking(count);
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

void DigestDesk::digest(std::unique_lock<std::mutex>& lock, Lane& lane, Partners partners,
                        std::size_t blocks) {
    md5::State* states[md5::kMaxLanes] = {&lane.md5_state};
    const unsigned char* data[md5::kMaxLanes] = {lane.body + lane.digested};
    std::size_t count = 1;
    for (const auto& partner : partners) {
        partner->state = partner->state == Lane::State::kParked ? Lane::State::kParkedDigesting
                                                                : Lane::State::kDigesting;
        relist(*partner);
        states[count] = &partner->md5_state;
        data[count] = partner->body + partner->digested;
        ++count;
    }
    lock.unlock();
    if (count == 1) {
        md5::absorb(lane.md5_state, data[0], blocks);
    } else if (count == 2) {
        md5::absorb_pair(lane.md5_state, data[0], *states[1], data[1], blocks);
    } else {
        md5::absorb_many(states, data, count, blocks);
    }
    lock.lock();
    ++passes_[count];
    lane.digested += blocks * md5::kBlockBytes;
    // Let go. A partner whose owner waits is called back once nothing of it is left to pair, or
    // at once when it only waited for this thread; one given up is freed here.
    std::array<std::function<void()>, md5::kMaxLanes> resumes;
    std::array<BlockBuffer, md5::kMaxLanes> given_up;
    bool outside = false;  // something to do without the lock
    for (std::size_t i = 0; i < partners.size(); ++i) {
        Lane& partner = *partners[i];
        partner.digested += blocks * md5::kBlockBytes;
        switch (partner.state) {
            case Lane::State::kDigesting:
                partner.state = Lane::State::kReceiving;
                relist(partner);
                continue;
            case Lane::State::kParkedDigesting:
                if (partner.waiting_blocks() > 0) {
                    partner.state = Lane::State::kParked;
                    relist(partner);
                    continue;
                }
                [[fallthrough]];
            case Lane::State::kAwaitingThread:
                partner.state = Lane::State::kResumed;
                resumes[i] = std::exchange(partner.resume, nullptr);
                outside = true;
                continue;
            case Lane::State::kOrphaned:
                partner.state = Lane::State::kLeft;
                given_up[i] = std::move(partner.buffer);
                outside = true;
                continue;
            default:  // never claimed as a partner
                continue;
        }
    }
    if (!outside)
        return;
    // Owners are woken, or bodies freed (and this may be the last reference to a lane): without
    // the lock.
    lock.unlock();
    for (std::size_t i = 0; i < partners.size(); ++i) {
        if (resumes[i])
            resumes[i]();
        resumes[i] = nullptr;
        given_up[i] = BlockBuffer();
    }
    partners.clear();
    lock.lock();
}

std::array<std::uint64_t, md5::kMaxLanes + 1> DigestDesk::passes() {
    std::lock_guard lock(mutex_);
    return passes_;
}

void DigestDesk::leave(Lane& lane) {
    unlink<&Lane::waiting_hook>(waiting_, lane);
    unlink<&Lane::moving_hook>(moving_, lane);
    // Its owner still holds the lane (it gave it to finish() or close()), so this is never the
    // last reference.
    lane.self.reset();
}

}  // namespace vod_service
