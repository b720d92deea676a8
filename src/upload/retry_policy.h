// When a failed request is worth sending again, and how long to wait before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "quilloncloud/network_reachability.h"

namespace quilloncloudpublish {

// The wait before retry number retry (from 1): base_ms doubled for each retry before it, at most
// max_retry_delay_ms, scaled by jitter (0.8 to 1.2 spreads clients that failed together).
int64_t retry_wait_ms(int32_t base_ms, int32_t retry, double jitter);

// A failure worth trying again: the link, or a service too busy or failing for the moment.
// Answers about the request itself (4xx but 408 and 429) are not.
bool is_transient_http_status(int http_status);

// The wait a 429 or 503 answer asks for in its Retry-After header: seconds, or an HTTP date
// (against now, in seconds since the epoch), at most max_retry_after_ms. Nothing when the
// answer is another or the header does not read as either.
inline constexpr int64_t max_retry_after_ms = 10 * 60 * 1000;
std::optional<int64_t> retry_after_ms(int http_status, const std::string& header, int64_t now);

// A transfer that got no answer because the link failed: the host or proxy not found, the
// connection refused, reset or timed out, the answer cut off. Not a certificate or protocol
// problem, which a working network would meet just the same.
bool is_link_failure(CURLcode result);

// What the front end last said of the network (unknown until it says). Any thread.
void set_said_network(network_reachability state);
network_reachability said_network();

// While the network is said to be unreachable, a task tries again now and then all the same,
// in case the report is wrong: after the doubling wait of retry_delay, never sooner than this.
inline constexpr int32_t min_network_wait_ms = 1000;

}  // namespace quilloncloudpublish
