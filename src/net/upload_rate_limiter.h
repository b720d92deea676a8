// One budget of upload bytes a second shared by every block transfer of the engine, so that the
// link a user shares with others is never used beyond what they allowed. A token bucket: bytes
// accrue at the rate, at most a tenth of a second's worth wait unused, and a transfer that finds
// the budget empty is paused until the network loop sees enough again. The loop sleeps in its
// poll meanwhile; nothing spins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quilloncloudpublish {

class upload_rate_limiter {
  public:
    using clock = std::chrono::steady_clock;

    // The rate from the settings (bytes a second, 0: no limit). Any thread.
    void set_configured_rate(int64_t bytes_per_second) {
        _configured.store(bytes_per_second < 0 ? 0 : bytes_per_second);
    }
    // A rate that wins over the settings' (a front end's live change), or -1 to go back to the
    // settings. Any thread; the loop follows within one pass.
    void set_override_rate(int64_t bytes_per_second) { _override.store(bytes_per_second); }
    // The override in force, -1 when the settings decide. Any thread.
    int64_t override_rate() const { return _override.load(); }
    // The rate in force, 0 when there is no limit. Any thread.
    int64_t rate() const {
        const int64_t chosen = _override.load();
        return chosen >= 0 ? chosen : _configured.load();
    }

    // How many of wanted bytes may go now, taken from the budget; 0 means wait. Network thread.
    size_t take(size_t wanted, clock::time_point now);
    // How long until a paused transfer is worth resuming. Network thread.
    std::chrono::milliseconds wait(clock::time_point now);

  private:
    // Adds what accrued since the last look, at the rate in force now.
    void refill(clock::time_point now, int64_t rate);
    static double burst(int64_t rate);
    // The least worth resuming for: fewer bytes a pass would wake the loop needlessly often.
    static double resume_bytes(int64_t rate);

    std::atomic<int64_t> _configured{0};
    std::atomic<int64_t> _override{-1};
    double _tokens = 0;
    clock::time_point _last{};
    int64_t _last_rate = 0;
};

}  // namespace quilloncloudpublish
