// The service's owners of cJSON trees and printed text, one for the whole service. Its own, not
// the engine's (see README.md: the service shares no code with the engine).
#pragma once

#include <cJSON.h>

#include <memory>

namespace vod_service {

struct JsonDeleter {
    void operator()(cJSON* json) const noexcept { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct JsonTextDeleter {
    void operator()(char* text) const noexcept { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

}  // namespace vod_service
