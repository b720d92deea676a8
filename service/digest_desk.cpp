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
    Lane(const char* body_start, const void* owner_tag)
        : body(reinterpret_cast<const unsigned char*>(body_start)), owner(owner_tag) {}

    std::size_t waiting_blocks() const { return (received - digested) / md5::kBlockBytes; }
    // Whether another thread may take it up as a partner now.
    bool claimable() const { return open && !busy && (!ended || parked); }

    const unsigned char* const body;
    const void* const owner;
    // Everything below is guarded by the desk's lock, except `state`, which belongs to whichever
    // thread has the lane busy.
    std::size_t received = 0;  // bytes the owner has written
    std::size_t digested = 0;  // of them, folded into `state`; whole blocks only
    md5::State state;
    bool busy = false;    // a thread is digesting it outside the lock
    bool ended = false;   // its owner waits for `resume`
    bool parked = false;  // ... because it waits for a partner, not for a busy lane
    bool open = true;     // on the desk
    std::function<void()> resume;
    BlockBuffer orphan;  // the body's memory, when its owner gave it up while it was busy
};

std::shared_ptr<DigestDesk::Lane> DigestDesk::open(const char* body, const void* owner) {
    auto lane = std::make_shared<Lane>(body, owner);
    const auto now = clock::now();
    std::lock_guard lock(mutex_);
    lanes_.push_back(lane);
    recent_[next_start_] = {owner, now};
    next_start_ = (next_start_ + 1) % recent_.size();
    return lane;
}

void DigestDesk::add(const std::shared_ptr<Lane>& lane, std::size_t n) {
    std::unique_lock lock(mutex_);
    lane->received += n;
    // Every round digests at least one block of this body, and only its owner adds more: it ends.
    while (lane->claimable() && lane->waiting_blocks() > 0) {
        std::shared_ptr<Lane> partner = partner_for(*lane);
        // With no partner now, one is likely to come (another body is in progress, or another
        // connection sent one lately) and these bytes wait for it. Otherwise they are digested
        // as they come, and a lone upload is answered as quickly as ever.
        if (!partner && (lanes_.size() > 1 || partner_expected(*lane, clock::now())))
            return;
        std::size_t blocks = lane->waiting_blocks();
        if (partner)
            blocks = std::min({blocks, partner->waiting_blocks(), kMostPartnerBlocks});
        lane->busy = true;
        digest(lock, *lane, std::move(partner), blocks);
        lane->busy = false;
    }
}

std::optional<std::string> DigestDesk::finish(const std::shared_ptr<Lane>& lane, bool may_wait,
                                              std::function<void()> resume) {
    std::function<void()> earlier;  // a resume no longer wanted; destroyed without the lock
    std::unique_lock lock(mutex_);
    earlier = std::exchange(lane->resume, nullptr);
    if (lane->busy) {
        lane->ended = true;
        lane->parked = false;
        lane->resume = std::move(resume);
        return std::nullopt;
    }
    lane->ended = false;
    lane->parked = false;
    lane->busy = true;
    // What can be paired now is.
    while (lane->waiting_blocks() > 0) {
        std::shared_ptr<Lane> partner = partner_for(*lane);
        if (!partner)
            break;
        const std::size_t blocks =
            std::min({lane->waiting_blocks(), partner->waiting_blocks(), kMostPartnerBlocks});
        digest(lock, *lane, std::move(partner), blocks);
    }
    if (lane->waiting_blocks() > 0 && may_wait && partner_expected(*lane, clock::now())) {
        lane->busy = false;
        lane->ended = true;
        lane->parked = true;
        lane->resume = std::move(resume);
        return std::nullopt;
    }
    if (lane->waiting_blocks() > 0)
        digest(lock, *lane, nullptr, lane->waiting_blocks());
    leave(*lane);
    lane->busy = false;
    const md5::State state = lane->state;
    const std::size_t digested = lane->digested;
    const std::size_t received = lane->received;
    lock.unlock();
    return md5::finish_hex(state, lane->body + digested, received - digested, received);
}

void DigestDesk::close(const std::shared_ptr<Lane>& lane, BlockBuffer& buffer) {
    std::function<void()> dropped;  // destroyed after the lock is let go
    std::lock_guard lock(mutex_);
    leave(*lane);
    dropped = std::exchange(lane->resume, nullptr);
    if (lane->busy)
        lane->orphan = std::move(buffer);
}

std::shared_ptr<DigestDesk::Lane> DigestDesk::partner_for(const Lane& lane) const {
    const std::shared_ptr<Lane>* best = nullptr;
    std::size_t most = 0;
    for (const auto& other : lanes_) {
        if (other.get() == &lane || !other->claimable())
            continue;
        if (const std::size_t waiting = other->waiting_blocks(); waiting > most) {
            most = waiting;
            best = &other;
        }
    }
    return best != nullptr ? *best : nullptr;
}

bool DigestDesk::partner_expected(const Lane& lane, clock::time_point now) const {
    return std::any_of(recent_.begin(), recent_.end(), [&](const Start& start) {
        return start.owner != nullptr && start.owner != lane.owner &&
               now - start.at <= kPartnerWindow;
    });
}

void DigestDesk::digest(std::unique_lock<std::mutex>& lock, Lane& lane,
                        std::shared_ptr<Lane> partner, std::size_t blocks) {
    const unsigned char* mine = lane.body + lane.digested;
    if (!partner) {
        lock.unlock();
        md5::absorb(lane.state, mine, blocks);
        lock.lock();
        lane.digested += blocks * md5::kBlockBytes;
        return;
    }
    const unsigned char* theirs = partner->body + partner->digested;
    partner->busy = true;
    lock.unlock();
    md5::absorb_pair(lane.state, mine, partner->state, theirs, blocks);
    lock.lock();
    lane.digested += blocks * md5::kBlockBytes;
    partner->digested += blocks * md5::kBlockBytes;
    partner->busy = false;
    // A partner whose owner waits is called back once nothing of it is left to pair, or at once
    // when it only waited for this thread to let go.
    const bool wake = partner->ended && (!partner->parked || partner->waiting_blocks() == 0);
    if (!wake && partner->open)
        return;
    // Its owner is woken, or has left it (and this may be the last reference, which frees the
    // body): either without the lock.
    std::function<void()> resume;
    if (wake) {
        partner->parked = false;
        resume = std::exchange(partner->resume, nullptr);
    }
    lock.unlock();
    if (resume)
        resume();
    resume = nullptr;
    partner.reset();
    lock.lock();
}

void DigestDesk::leave(Lane& lane) {
    lane.open = false;
    const auto it =
        std::find_if(lanes_.begin(), lanes_.end(),
                     [&](const std::shared_ptr<Lane>& on) { return on.get() == &lane; });
    if (it != lanes_.end())
        lanes_.erase(it);
}

}  // namespace vod_service
