// How many connections a task with connections_per_task = auto uses.
//
// A connection has one block in flight and then waits for its answer, so on a long fast link a
// few connections leave the link idle for part of each round trip, while on a link they fill,
// more connections only cost memory. Rather than guess the link, the count is measured into:
// it starts low and grows while each step raises the rate the service confirms by a fair part
// of what the added connections could bring. The first step that does not settles the count,
// so a link that three connections fill never gets more than three.
#pragma once

#include <chrono>
#include <cstdint>

namespace quilloncloudpublish {

class adaptive_connections {
  public:
    using clock = std::chrono::steady_clock;

    // Where every task starts: one below the fixed default, so that the step to it is measured.
    static constexpr int32_t first_count = 2;
    // The most it ever grows to: each connection holds a block or two in memory.
    static constexpr int32_t most = 16;
    // A window of measurement lasts at least this long, and until there have been as many
    // blocks answered as there are connections.
    static constexpr std::chrono::milliseconds shortest_window{200};

    // Measures from now, with `count` connections running and `confirmed` bytes confirmed by
    // the service. Called when the connections (re)start; what a settled count found stays.
    void restart(int32_t count, int64_t confirmed, clock::time_point now);
    // A block was answered and the service has now confirmed `confirmed` bytes. Gives the count
    // the task should have from now on (never fewer than before).
    int32_t on_block(int64_t confirmed, clock::time_point now);

    int32_t count() const { return _count; }
    // Whether the count has stopped growing.
    bool settled() const { return _settled; }

  private:
    int32_t _count = first_count;
    // The connections added by the step being measured (0 before the first window).
    int32_t _step = 0;
    bool _settled = false;
    // The rate of the last window that was measured, bytes a second; 0 for none yet.
    double _last_rate = 0;
    int64_t _window_bytes = 0;
    clock::time_point _window_start{};
    int32_t _window_answers = 0;
};

}  // namespace quilloncloudpublish
