/*
 * Names a libcurl option for error messages by asking libcurl's own option table.
 */
#include "net/curl_option.h"

namespace quilloncloudpublish {

std::string curl_option_name(CURLoption option) {
    const curl_easyoption* known = curl_easy_option_by_id(option);
    if (known && known->name)
        return std::string("CURLOPT_") + known->name;
    // An id the linked libcurl does not know is still identifiable by number.
    return "option " + std::to_string(static_cast<int>(option));
}

}  // namespace quilloncloudpublish
