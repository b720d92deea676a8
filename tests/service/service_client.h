// The client side of the upload protocol, written directly against libcurl and the shared
// digests so the service tests need no engine code.
#pragma once

#include <cJSON.h>
#include <curl/curl.h>

#include "qcp_common/c_handles.h"
#include "qcp_common/digest.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service_test {

using CurlPtr = quilloncloudpublish::curl_easy_ptr;
using SlistPtr = quilloncloudpublish::curl_slist_ptr;
using JsonPtr = quilloncloudpublish::json_ptr;

struct HttpAnswer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case

    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
    // The "url" member of a JSON body, or "" when there is none.
    std::string json_url() const { return json_string("url"); }
    std::string json_string(const char* name) const {
        JsonPtr root(cJSON_ParseWithLength(body.data(), body.size()));
        const cJSON* item = cJSON_GetObjectItem(root.get(), name);
        return cJSON_IsString(item) ? item->valuestring : "";
    }
    // The "status" member of a JSON body, or -1.
    int json_status() const {
        JsonPtr root(cJSON_ParseWithLength(body.data(), body.size()));
        const cJSON* item = cJSON_GetObjectItem(root.get(), "status");
        return cJSON_IsNumber(item) ? item->valueint : -1;
    }
};

// One client connection; reusing the object reuses the keep-alive connection like the engine does.
// Over HTTPS it trusts only the CA certificate in `ca_file`.
class HttpClient {
  public:
    explicit HttpClient(std::string ca_file = {})
        : curl_(curl_easy_init()), ca_file_(std::move(ca_file)) {}

    // POSTs `body` with the given extra header lines. Every request has a time limit, so a service
    // that never answers fails the test instead of hanging it.
    HttpAnswer post(const std::string& url, std::string_view body,
                    const std::vector<std::string>& header_lines,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return perform(url, &body, header_lines, limit);
    }
    HttpAnswer get(const std::string& url,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return perform(url, nullptr, {}, limit);
    }

  private:
    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        static_cast<HttpAnswer*>(user)->body.append(data, size * count);
        return size * count;
    }
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        std::string line(data, size * count);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' '))
                value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                value.pop_back();
            static_cast<HttpAnswer*>(user)->headers[name] = value;
        }
        return size * count;
    }

    HttpAnswer perform(const std::string& url, const std::string_view* body,
                       const std::vector<std::string>& header_lines,
                       std::chrono::milliseconds limit) {
        HttpAnswer answer;
        CURL* curl = curl_.get();
        curl_easy_reset(curl);
        SlistPtr headers;
        for (const std::string& line : header_lines) {
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        }
        // Never wait for "100 Continue": the answer to a refused body comes at once.
        headers.reset(curl_slist_append(headers.release(), "Expect:"));
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (!ca_file_.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
        }
        if (body != nullptr) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body->size()));
        }
        answer.code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        return answer;
    }

    CurlPtr curl_;
    std::string ca_file_;
};

inline std::string base64(std::string_view bytes) {
    return quilloncloudpublish::base64_encode(bytes);
}

using quilloncloudpublish::md5_hex;

// The signature field of a token: base64 of HMAC-SHA1 over the base64 policy text.
inline std::string sign(std::string_view secret, std::string_view policy_text) {
    return base64(
        quilloncloudpublish::hmac_sha1(quilloncloudpublish::hmac_key{secret}, policy_text));
}

struct Policy {
    std::string filename = "movie.mp4";
    std::string filekey;
    std::uint64_t filesize = 1;
    int filetype = 1;
    std::int64_t deadline = std::time(nullptr) + 360000;
    std::string callbackurl;
};

// The compact policy JSON with its eight members in their order.
inline std::string policy_json(const Policy& p) {
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddNumberToObject(root.get(), "uptype", 1);
    cJSON_AddNumberToObject(root.get(), "servicetype", 1);
    cJSON_AddStringToObject(root.get(), "filename", p.filename.c_str());
    cJSON_AddStringToObject(root.get(), "filekey", p.filekey.c_str());
    cJSON_AddNumberToObject(root.get(), "filesize", static_cast<double>(p.filesize));
    cJSON_AddNumberToObject(root.get(), "filetype", p.filetype);
    cJSON_AddNumberToObject(root.get(), "deadline", static_cast<double>(p.deadline));
    cJSON_AddStringToObject(root.get(), "callbackurl", p.callbackurl.c_str());
    quilloncloudpublish::json_text_ptr text(cJSON_PrintUnformatted(root.get()));
    return text.get();
}

// A token over any policy text, so tests can sign malformed policies too.
inline std::string token_for_json(std::string_view access_key, std::string_view secret,
                                  std::string_view json) {
    const std::string policy_text = base64(json);
    return std::string(access_key) + ":" + sign(secret, policy_text) + ":" + policy_text;
}

inline std::string token(std::string_view access_key, std::string_view secret, const Policy& p) {
    return token_for_json(access_key, secret, policy_json(p));
}

inline std::string upload_request_body(std::string_view token_text) {
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "token", std::string(token_text).c_str());
    quilloncloudpublish::json_text_ptr text(cJSON_PrintUnformatted(root.get()));
    return text.get();
}

inline std::vector<std::string> json_headers() {
    return {"Content-Type: application/json"};
}

inline std::vector<std::string> scene_headers(std::uint64_t size) {
    return {"Content-Range: bytes */" + std::to_string(size),
            "Content-Type: application/octet-stream"};
}

inline std::vector<std::string> block_headers(std::uint64_t first, std::string_view bytes,
                                              std::uint64_t total) {
    return {"Content-Type: application/octet-stream", "Content-MD5: " + md5_hex(bytes),
            "Content-Range: bytes " + std::to_string(first) + "-" +
                std::to_string(first + bytes.size() - 1) + "/" + std::to_string(total)};
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

}  // namespace service_test
