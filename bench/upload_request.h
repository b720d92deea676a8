// What the service-side bench programs share: libcurl helpers and the upload request that
// opens a session.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include "qcp_common/c_handles.h"
#include "quilloncloud/upload_token.h"

namespace bench {

namespace qcp = quilloncloudpublish;

// A libcurl write callback that appends to the std::string in `user`.
inline size_t collect(char* data, size_t size, size_t count, void* user) noexcept {
    try {
        static_cast<std::string*>(user)->append(data, size * count);
    } catch (...) {
        return 0;
    }
    return size * count;
}

inline qcp::curl_slist_ptr make_headers(const std::vector<std::string>& lines) {
    qcp::curl_slist_ptr list;
    for (const std::string& line : lines) {
        if (!qcp::slist_append(list, line.c_str()))
            return nullptr;
    }
    return list;
}

// The upload URL the service hands out for a file of total_bytes, or empty (the refusal is
// written to standard error).
inline std::string request_upload_url(const std::string& base_url, const std::string& name,
                                      long long total_bytes, const std::string& access_key,
                                      const std::string& secret_key) {
    const std::string token = qcp::build_upload_token("/bench/" + name, total_bytes, access_key,
                                                      secret_key, "", "", true);
    const std::string body = "{\"token\":\"" + token + "\"}";
    std::string answer;
    qcp::curl_easy_ptr easy(curl_easy_init());
    qcp::curl_slist_ptr headers = make_headers({"Content-Type: application/json", "Expect:"});
    if (!easy || !headers)
        return {};
    const std::string url = base_url + "/upload";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 60L);
    if (curl_easy_perform(easy.get()) != CURLE_OK)
        return {};
    qcp::json_ptr root(cJSON_Parse(answer.c_str()));
    const cJSON* status = root ? cJSON_GetObjectItem(root.get(), "status") : nullptr;
    const cJSON* upload_url = root ? cJSON_GetObjectItem(root.get(), "url") : nullptr;
    if (!cJSON_IsNumber(status) || status->valueint != 0 || !cJSON_IsString(upload_url)) {
        std::fprintf(stderr, "upload request refused: %s\n", answer.c_str());
        return {};
    }
    return upload_url->valuestring;
}

}  // namespace bench
