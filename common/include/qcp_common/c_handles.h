// One owner for each C handle of libcurl and cJSON that the engine and its tools hold. Never
// copied; a handle handed over to someone else is released from its owner first.
#pragma once

#include <memory>

#include <cjson/cJSON.h>
#include <curl/curl.h>

namespace quilloncloudpublish {

struct curl_easy_deleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct curl_multi_deleter {
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
struct curl_slist_deleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;
using curl_multi_ptr = std::unique_ptr<CURLM, curl_multi_deleter>;
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;

// Appends a line to the list; false, with the list as it was, when libcurl cannot.
inline bool slist_append(curl_slist_ptr& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown)
        return false;
    // libcurl returns the same head for a list that had one, a new one for an empty list.
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
}

struct json_deleter {
    void operator()(cJSON* item) const noexcept { cJSON_Delete(item); }
};
struct json_text_deleter {
    void operator()(char* text) const noexcept { cJSON_free(text); }
};

// A parsed or built cJSON tree.
using json_ptr = std::unique_ptr<cJSON, json_deleter>;
// Text printed by cJSON.
using json_text_ptr = std::unique_ptr<char, json_text_deleter>;

}  // namespace quilloncloudpublish
