// setting.ini as the engine reads it: the fuzz bytes are the file.
// Must hold: every number within its clamp whatever the file says, URLs never empty, and the
// reader's lookups agree with each other; a value written into the file reads back as written
// and leaves the other keys as they were; the sanitizers catch any read past the file's bytes.
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "base/ini_file.h"
#include "base/settings.h"
#include "fuzz_support.h"

using namespace quilloncloudpublish;

namespace {

// The engine's keys but proxy, which every input writes as well.
std::vector<std::string> keys_but_proxy() {
    std::vector<std::string> names = settings::keys();
    names.erase(std::remove(names.begin(), names.end(), "proxy"), names.end());
    return names;
}

bool trimmed(const std::string& value) {
    return value.empty() || (static_cast<unsigned char>(value.front()) > 0x20 &&
                             static_cast<unsigned char>(value.back()) > 0x20);
}

void check_clamps(const settings& s) {
    FUZZ_CHECK(!s.upload_request_url().empty() && !s.delete_request_url().empty() &&
               !s.query_request_url().empty() && !s.change_request_url().empty());
    FUZZ_CHECK(s.connections_per_task() >= min_connections_per_task &&
               s.connections_per_task() <= max_connections_per_task);
    FUZZ_CHECK(s.upload_block_size() >= min_upload_block_size &&
               s.upload_block_size() <= max_upload_block_size);
    FUZZ_CHECK(s.connect_timeout() >= 1);
    FUZZ_CHECK(s.low_speed_time() >= 1);
    FUZZ_CHECK(s.low_speed_limit() >= 1);
    FUZZ_CHECK(s.retry_count() >= 0 && s.retry_count() <= max_retry_count);
    FUZZ_CHECK(s.retry_delay_ms() >= 0 && s.retry_delay_ms() <= max_retry_delay_ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = (fuzz::scratch_dir::path() / "setting.ini").string();
    const std::string text = fuzz::text_of(data, size);
    fuzz::write_file(path, text);

    static const std::vector<std::string> keys = keys_but_proxy();
    const settings from_file(path);
    check_clamps(from_file);
    // The values in force name every key, and read back as themselves.
    const std::map<std::string, std::string> in_force = from_file.values();
    FUZZ_CHECK(in_force.size() == keys.size() + 1);
    FUZZ_CHECK(settings(std::string(), in_force).values() == in_force);

    // Every lookup reads the file afresh: a few keys per input keep the run fast.
    const ini_file ini(path);
    for (const std::string& key : {keys[size % keys.size()], keys[(size / 7) % keys.size()]}) {
        const std::string value = ini.get_string(key, true, std::string());
        FUZZ_CHECK(trimmed(value));
        FUZZ_CHECK(ini.get_int(key, -7) == to_int(value, -7));
        // Absent and empty differ only in what keep_empty asks for.
        const std::string absent = "\x01";
        const std::string kept = ini.get_string(key, true, absent);
        const std::string dropped = ini.get_string(key, false, absent);
        FUZZ_CHECK(kept == dropped || (kept.empty() && dropped == absent));
    }
    // The key of the file's first entry, whatever it is, is found.
    std::string first = text;
    const std::string key = trim(split_first(first, '='));
    if (!key.empty() && key.find_first_of("\r\n") == std::string::npos &&
        text.find('=') != std::string::npos) {
        FUZZ_CHECK(ini.get_string(key, true, "\x01") != "\x01");
    }

    // A front end's change: the keys written read back as written, and a key not written reads
    // as before, whatever else the file holds.
    std::string given = text.substr(0, std::min<size_t>(text.size(), 64));
    given.erase(std::remove_if(given.begin(), given.end(),
                               [](char c) { return c == '\r' || c == '\n' || c == '\0'; }),
                given.end());
    const std::string& changed = keys[(size / 3) % keys.size()];
    const std::string& kept = keys[(size / 3 + 1) % keys.size()];
    const std::string kept_before = ini.get_string(kept, true, "\x01");
    FUZZ_CHECK(ini.set_values({{changed, given}, {"proxy", "http://p.example:3128"}}).ok());
    FUZZ_CHECK(ini.get_string(changed, true, "\x01") == trim(given));
    FUZZ_CHECK(ini.get_string("proxy", true, "\x01") == "http://p.example:3128");
    FUZZ_CHECK(ini.get_string(kept, true, "\x01") == kept_before);

    // The same bytes as a command line's overrides: one "key=value" per line.
    std::map<std::string, std::string> overrides;
    std::string_view rest = text;
    for (int line = 0; line < 32 && !rest.empty(); ++line) {
        std::string value = fuzz::take_line(rest);
        std::string name = split_first(value, '=');
        overrides[name] = value;
    }
    check_clamps(settings(std::string(), overrides));
    return 0;
}
