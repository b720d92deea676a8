// Every option the engine sets on a libcurl handle goes through here and is checked: a libcurl
// built without an option the engine relies on (the protocol restriction, the TLS context hook)
// must fail the request, never silently send it without that protection.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/result.h"

namespace quilloncloudpublish {

// The option's name as libcurl's header spells it ("CURLOPT_URL", "CURLOPT_PROTOCOLS_STR"), or
// "option N" for one libcurl does not name.
std::string curl_option_name(CURLoption option);

// Sets option on handle; fails, naming the option and libcurl's reason, when libcurl refuses it.
template <typename Value>
result<void> set_option(CURL* handle, CURLoption option, Value value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code == CURLE_OK)
        return done();
    return failure{"libcurl refused the option " + curl_option_name(option) + ": " +
                   curl_easy_strerror(code)};
}

// A run of options on one handle, each checked: the first one libcurl refuses is kept and none
// after it is set, so the run reads as one step that was done or failed.
class curl_options {
  public:
    explicit curl_options(CURL* handle) : _handle(handle) {}

    template <typename Value>
    curl_options& set(CURLoption option, Value value) {
        if (_outcome)
            _outcome = set_option(_handle, option, value);
        return *this;
    }
    // Done, or the first refusal.
    const result<void>& outcome() const { return _outcome; }

  private:
    CURL* _handle;
    result<void> _outcome;
};

// The same for a handle whose failures can only be noted (a handle being let go); false when
// libcurl refused.
template <typename Value>
bool try_set_option(CURL* handle, CURLoption option, Value value) noexcept {
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

}  // namespace quilloncloudpublish
