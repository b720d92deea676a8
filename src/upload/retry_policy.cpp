/*
 * Judges from an HTTP status or a libcurl result whether a failed request deserves another try,
 * and works out the wait in milliseconds, either by doubling a base delay or from the Retry-After
 * header. Only the last reported network state is kept between calls, in an atomic.
 */
#include "upload/retry_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>

#include "base/helpers.h"
#include "base/settings.h"

namespace quilloncloudpublish {

int64_t retry_wait_ms(int32_t base_ms, int32_t retry, double jitter) {
    int64_t wait = std::max<int32_t>(base_ms, 0);
    // Stopping at the cap keeps a large retry number from overflowing wait. With base_ms 500 and
    // retry 3 it doubles twice, to 2000, if the cap allows.
    for (int32_t i = 1; i < retry && wait < max_retry_delay_ms; ++i)
        wait *= 2;
    wait = std::min<int64_t>(wait, max_retry_delay_ms);
    const double scaled = static_cast<double>(wait) * std::clamp(jitter, 0.8, 1.2);
    // Jitter above 1 can lift a capped wait past the cap, so the cap is applied again; adding 0.5
    // rounds to the nearest millisecond.
    return std::min<int64_t>(static_cast<int64_t>(scaled + 0.5), max_retry_delay_ms);
}

bool is_transient_http_status(int http_status) {
    return http_status == 408 || http_status == 429 || (http_status >= 500 && http_status <= 599);
}

std::optional<int64_t> retry_after_ms(int http_status, const std::string& header, int64_t now) {
    if (http_status != 429 && http_status != 503)
        return std::nullopt;
    const std::string value = trim(header);
    if (value.empty())
        return std::nullopt;
    int64_t seconds;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Any number of digits: a huge one is simply the longest wait.
        seconds = value.size() > 9 ? INT64_MAX / 1000 : std::stoll(value);
    } else {
        const time_t date = curl_getdate(value.c_str(), nullptr);
        if (date < 0)
            return std::nullopt;
        // A date already past gives no wait, not a negative one.
        seconds = std::max<int64_t>(static_cast<int64_t>(date) - now, 0);
    }
    // Capped in seconds before the multiplication, which therefore cannot overflow: 700 becomes
    // 600, then 600000 ms.
    return std::min<int64_t>(seconds, max_retry_after_ms / 1000) * 1000;
}

bool is_link_failure(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

namespace {
std::atomic<network_reachability> said{network_reachability::unknown};
}  // namespace

void set_said_network(network_reachability state) {
    said.store(state);
}

network_reachability said_network() {
    return said.load();
}

}  // namespace quilloncloudpublish
