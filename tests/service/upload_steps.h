// Steps of an upload against a running vod-service, shared by the suites that start one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "service_client.h"
#include "vod_service_process.h"

namespace service_test {

using qcp_test::VodServiceProcess;

// libcurl is set up once, before any test starts a thread.
inline const int kCurlReady = [] {
    return static_cast<int>(curl_global_init(CURL_GLOBAL_DEFAULT));
}();

inline constexpr const char* kAk = VodServiceProcess::kAccessKey;
inline constexpr const char* kSk = VodServiceProcess::kSecretKey;

inline HttpAnswer request_upload(VodServiceProcess& service, const std::string& token_text) {
    HttpClient client;
    return client.post(service.upload_url(), upload_request_body(token_text), json_headers());
}

// The upload URL for `policy`; fails the test when the service refuses it.
inline std::string open_upload(VodServiceProcess& service, const Policy& policy) {
    const HttpAnswer answer = request_upload(service, token(kAk, kSk, policy));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json_status(), 0) << answer.body;
    return answer.json_url();
}

// The Range header of a scene query ("" when none), or "complete" for a 200.
inline std::string held_ranges(const std::string& upload_url, std::uint64_t size) {
    HttpClient client;
    const HttpAnswer answer = client.post(upload_url, "", scene_headers(size));
    if (answer.status == 200)
        return "complete";
    EXPECT_EQ(answer.status, 308) << answer.body;
    return answer.has_header("range") ? answer.headers.at("range") : "";
}

inline HttpAnswer send_block(HttpClient& client, const std::string& upload_url,
                             const std::string& file, std::uint64_t first, std::uint64_t length) {
    const std::string_view bytes = std::string_view(file).substr(first, length);
    return client.post(upload_url, bytes, block_headers(first, bytes, file.size()));
}

// Every file under `dir`, relative to it.
inline std::vector<std::string> files_under(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        names.push_back(std::filesystem::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace service_test
