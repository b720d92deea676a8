// What a front end knows of the network, as it tells the engine with set_network_reachability
// (engine.h). The engine cannot see the network itself: the desktop asks the system, a script
// says nothing.
#pragma once

#include <cstdint>

namespace quilloncloudpublish {

enum class network_reachability : int32_t {
    // Nobody said: a failed transfer retries as setting.ini's retry_count says.
    unknown = 0,
    reachable = 1,
    // A transfer that fails on the link waits for the network instead of spending a retry.
    unreachable = 2,
};

}  // namespace quilloncloudpublish
