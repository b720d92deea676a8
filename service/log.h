// The service's one log: lines on standard error, each written whole in one call, so lines of
// several threads never interleave. Nothing a client sends is written as it stands.
#pragma once

#include <cstdint>
#include <string_view>

namespace vod_service {

// "vod-service: <text>": what went wrong in the service itself. Any thread; never throws.
void log_error(std::string_view text) noexcept;

// One line per request: METHOD PATH STATUS BODY_BYTES; status 0 for no answer. Control characters
// and backslashes of the method and path are written as \xNN, so nothing a client sends can start
// a line of the log or pass for one of its escapes. Any thread.
void log_request(std::string_view method, std::string_view path, int status,
                 std::uint64_t body_bytes);

}  // namespace vod_service
