// Every option the engine sets on a libcurl handle goes through here and is checked: a libcurl
// built without an option the engine relies on (the protocol restriction, the TLS context hook)
// must fail the request, never silently send it without that protection.
#pragma once

#include <curl/curl.h>

#include <stdexcept>
#include <string>

namespace quilloncloudpublish {

// An option libcurl refused; what() names the option and libcurl's reason.
class curl_option_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The option's name as libcurl's header spells it ("CURLOPT_URL", "CURLOPT_PROTOCOLS_STR"), or
// "option N" for one libcurl does not name.
std::string curl_option_name(CURLoption option);

// Sets option on handle; throws curl_option_error when libcurl refuses it.
template <typename Value>
void set_option(CURL* handle, CURLoption option, Value value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
        throw curl_option_error("libcurl refused the option " + curl_option_name(option) + ": " +
                                curl_easy_strerror(code));
    }
}

// The same for a handle whose failures can only be noted (a handle being let go); false when
// libcurl refused.
template <typename Value>
bool try_set_option(CURL* handle, CURLoption option, Value value) noexcept {
    try {
        set_option(handle, option, value);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace quilloncloudpublish
