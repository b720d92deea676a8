#include "base/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/helpers.h"
#include "base/ini_file.h"

namespace quilloncloudpublish {

namespace {

constexpr int32_t default_connections_per_task = 3;
constexpr int32_t default_upload_block_size = 2097152;
constexpr int32_t default_connect_timeout = 30;
constexpr int32_t default_low_speed_time = 60;
// A peer that drips a byte now and then must not hold a transfer open: 1 KiB/s is far below any
// link an upload is worth trying on.
constexpr int32_t default_low_speed_limit = 1024;

constexpr int32_t default_retry_count = 3;
constexpr int32_t default_retry_delay_ms = 1000;

// The settings in force, replaced whole by a reload: a task that took them keeps its copy.
struct settings_holder {
    std::mutex lock;
    // All three guarded by lock.
    std::shared_ptr<const settings> current;
    std::string configured_ini_path;
    std::map<std::string, std::string> configured_overrides;

    std::shared_ptr<const settings> read() const {
        return std::make_shared<const settings>(
            configured_ini_path.empty() ? settings::default_ini_path() : configured_ini_path,
            configured_overrides);
    }
};

settings_holder& holder() {
    // Never destroyed: statics of other files may look for the settings while the process
    // exits.
    static settings_holder* const the_holder = new settings_holder;
    return *the_holder;
}

// Seconds with an optional fraction ("1", "0.25") in milliseconds; fallback for anything else.
int32_t seconds_to_ms(const std::string& text, int32_t fallback) {
    const std::string value = trim(text);
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string::npos)
        return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    if (!end || *end != '\0' || !(seconds >= 0) || seconds > 1e6)
        return fallback;
    return static_cast<int32_t>(std::min(seconds * 1000.0 + 0.5, 2e9));
}

}  // namespace

const settings& settings::instance() {
    return *current();
}

std::shared_ptr<const settings> settings::current() {
    settings_holder& h = holder();
    std::lock_guard<std::mutex> guard(h.lock);
    if (!h.current)
        h.current = h.read();
    return h.current;
}

void settings::reload() {
    settings_holder& h = holder();
    std::lock_guard<std::mutex> guard(h.lock);
    h.current = h.read();
}

void settings::destroy_instance() {
    settings_holder& h = holder();
    std::shared_ptr<const settings> last;
    std::lock_guard<std::mutex> guard(h.lock);
    last.swap(h.current);
}

void settings::set_ini_path(const std::string& path) {
    settings_holder& h = holder();
    std::shared_ptr<const settings> last;
    std::lock_guard<std::mutex> guard(h.lock);
    h.configured_ini_path = path;
    last.swap(h.current);
}

void settings::set_overrides(const std::map<std::string, std::string>& values) {
    settings_holder& h = holder();
    std::shared_ptr<const settings> last;
    std::lock_guard<std::mutex> guard(h.lock);
    h.configured_overrides = values;
    last.swap(h.current);
}

std::map<std::string, std::string> settings::values() const {
    const int32_t whole_seconds = _retry_delay_ms / 1000;
    return {
        {"upload_request_url", _upload_request_url},
        {"delete_request_url", _delete_request_url},
        {"query_request_url", _query_request_url},
        {"change_request_url", _change_request_url},
        {"connections_per_task",
         _connections_auto ? connections_per_task_auto : int_to_text(_connections_per_task)},
        {"upload_block_size", int_to_text(_upload_block_size)},
        {"connect_timeout", int_to_text(_connect_timeout)},
        {"low_speed_time", int_to_text(_low_speed_time)},
        {"low_speed_limit", int_to_text(_low_speed_limit)},
        {"retry_count", int_to_text(_retry_count)},
        {"retry_delay", _retry_delay_ms % 1000 == 0
                            ? int_to_text(whole_seconds)
                            : format_text("%d.%03d", whole_seconds, _retry_delay_ms % 1000)},
        {"max_upload_rate", format_byte_rate(_max_upload_rate)},
        {"ca_bundle", _ca_bundle},
        {"proxy", _proxy},
    };
}

std::string settings::default_ini_path() {
    return default_ini_path(module_directory(), std::getenv("XDG_CONFIG_HOME"),
                            std::getenv("HOME"));
}

std::string settings::default_ini_path(const std::string& program_directory,
                                       const char* config_home, const char* home) {
    // A file beside the program wins, so that a copied folder (or the build tree) keeps working
    // whatever the user's own configuration says.
    const std::string beside = program_directory.empty()
                                   ? std::string()
                                   : with_trailing_separator(program_directory) + "setting.ini";
    if (!beside.empty() && file_exists(beside))
        return beside;
    // The base directory rules: a relative XDG_CONFIG_HOME is invalid and ignored.
    std::string config_directory;
    if (config_home && config_home[0] == '/')
        config_directory = config_home;
    else if (home && home[0] == '/')
        config_directory = with_trailing_separator(home) + ".config";
    if (config_directory.empty())
        return beside;
    return with_trailing_separator(config_directory) + "quilloncloud-uploader/setting.ini";
}

void settings::set_defaults() {
    _upload_request_url = format_text("http://%s/upload", default_access_host);
    _delete_request_url = format_text("http://%s/delete", default_access_host);
    _query_request_url = format_text("http://%s/query", default_access_host);
    _change_request_url = format_text("http://%s/changeproperty", default_access_host);
    _connections_per_task = default_connections_per_task;
    _connections_auto = false;
    _upload_block_size = default_upload_block_size;
    _connect_timeout = default_connect_timeout;
    _low_speed_time = default_low_speed_time;
    _low_speed_limit = default_low_speed_limit;
    _retry_count = default_retry_count;
    _retry_delay_ms = default_retry_delay_ms;
}

settings::settings(const std::string& ini_path, const std::map<std::string, std::string>& overrides)
    : _ini_path(ini_path) {
    set_defaults();
    // A directory of that name is not a settings file.
    if (!_ini_path.empty() && file_exists(_ini_path)) {
        const ini_file ini(_ini_path);
        read([&](const std::string& key) { return ini.get_string(key, true, std::string()); });
    }
    if (!overrides.empty()) {
        read([&](const std::string& key) {
            auto it = overrides.find(key);
            return it == overrides.end() ? std::string() : trim(it->second);
        });
    }
}

std::optional<int64_t> parse_byte_rate(const std::string& text) {
    const std::string value = trim(text);
    size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 12)
        return std::nullopt;
    // The unit as people write it, with or without a space: "5M", "5 MB", "5MiB". Every form is
    // a power of 1024, as the window shows speeds ("5.00 MB/s" is 5 MiB a second), so that a
    // limit typed in the units shown is the speed shown.
    size_t unit_at = digits;
    while (unit_at < value.size() && value[unit_at] == ' ')
        ++unit_at;
    std::string unit_text;
    for (size_t i = unit_at; i < value.size(); ++i)
        unit_text += static_cast<char>(std::tolower(static_cast<unsigned char>(value[i])));
    int64_t unit = 1;
    if (unit_text == "k" || unit_text == "kb" || unit_text == "kib")
        unit = 1024;
    else if (unit_text == "m" || unit_text == "mb" || unit_text == "mib")
        unit = 1024 * 1024;
    else if (!unit_text.empty() && unit_text != "b")
        return std::nullopt;
    // 12 digits of mebibytes still fit in 63 bits.
    return std::stoll(value.substr(0, digits)) * unit;
}

std::string format_byte_rate(int64_t bytes_per_second) {
    constexpr int64_t mebibyte = 1024 * 1024;
    if (bytes_per_second > 0 && bytes_per_second % mebibyte == 0)
        return int64_to_text(bytes_per_second / mebibyte) + "M";
    if (bytes_per_second > 0 && bytes_per_second % 1024 == 0)
        return int64_to_text(bytes_per_second / 1024) + "K";
    return int64_to_text(std::max<int64_t>(bytes_per_second, 0));
}

void settings::read(const std::function<std::string(const std::string&)>& value_of) {
    // What the file says that cannot be taken as it stands, for a front end to show: the key,
    // the text, why, and what is used instead.
    const auto note = [&](const char* key, const std::string& why, const std::string& used) {
        _problems.push_back(format_text("%s = %s: %s; %s is used instead", key,
                                        value_of(key).c_str(), why.c_str(), used.c_str()));
    };
    // The file's rules: an empty value keeps what is there, and so does a number that is not one.
    const auto text = [&](const char* key, const std::string& current) {
        const std::string value = value_of(key);
        return value.empty() ? current : value;
    };
    const auto number = [&](const char* key, int32_t current) {
        const std::string value = value_of(key);
        if (value.empty())
            return current;
        if (to_int(value, 0) != to_int(value, 1)) {
            note(key, "not a whole number", int_to_text(current));
            return current;
        }
        return to_int(value, current);
    };
    const auto clamp = [&](const char* key, int32_t& value, int32_t least, int32_t most) {
        const int32_t kept = std::clamp(value, least, most);
        if (kept != value && !value_of(key).empty()) {
            note(key,
                 most == std::numeric_limits<int32_t>::max()
                     ? format_text("below %d", least)
                     : format_text("outside %d to %d", least, most),
                 int_to_text(kept));
        }
        value = kept;
    };
    _upload_request_url = text("upload_request_url", _upload_request_url);
    _delete_request_url = text("delete_request_url", _delete_request_url);
    _query_request_url = text("query_request_url", _query_request_url);
    _change_request_url = text("change_request_url", _change_request_url);
    // "auto" (any case) or a number; a number given later, in the overrides, wins over it.
    const std::string connections = value_of("connections_per_task");
    const std::string_view automatic = connections_per_task_auto;
    if (std::equal(
            connections.begin(), connections.end(), automatic.begin(), automatic.end(),
            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        _connections_auto = true;
    } else if (to_int(connections, 0) == to_int(connections, 1)) {  // a number, read alike
        _connections_auto = false;
        _connections_per_task = to_int(connections, 0);
    } else if (!connections.empty()) {
        note("connections_per_task", "neither a whole number nor auto",
             _connections_auto ? connections_per_task_auto : int_to_text(_connections_per_task));
    }
    _upload_block_size = number("upload_block_size", _upload_block_size);
    _connect_timeout = number("connect_timeout", _connect_timeout);
    _low_speed_time = number("low_speed_time", _low_speed_time);
    _low_speed_limit = number("low_speed_limit", _low_speed_limit);
    _retry_count = number("retry_count", _retry_count);
    const int32_t unread_delay = -1;
    const int32_t delay = seconds_to_ms(value_of("retry_delay"), unread_delay);
    if (delay != unread_delay)
        _retry_delay_ms = delay;
    else if (!value_of("retry_delay").empty())
        note("retry_delay", "not a number of seconds", format_text("%.3f", _retry_delay_ms / 1e3));
    const std::optional<int64_t> rate = parse_byte_rate(value_of("max_upload_rate"));
    if (rate)
        _max_upload_rate = *rate;
    else if (!value_of("max_upload_rate").empty())
        note("max_upload_rate", "not a rate such as 512K or 4M",
             format_byte_rate(_max_upload_rate));
    _ca_bundle = text("ca_bundle", _ca_bundle);
    _proxy = text("proxy", _proxy);

    constexpr int32_t unbounded = std::numeric_limits<int32_t>::max();
    clamp("connections_per_task", _connections_per_task, min_connections_per_task, unbounded);
    clamp("upload_block_size", _upload_block_size, min_upload_block_size, max_upload_block_size);
    // A zero or negative limit would mean "no limit" to libcurl: exactly the hang these
    // settings exist to prevent.
    clamp("connect_timeout", _connect_timeout, 1, unbounded);
    clamp("low_speed_time", _low_speed_time, 1, unbounded);
    clamp("low_speed_limit", _low_speed_limit, 1, unbounded);
    clamp("retry_count", _retry_count, 0, max_retry_count);
    if (_retry_delay_ms > max_retry_delay_ms) {
        note("retry_delay", format_text("above %d seconds", max_retry_delay_ms / 1000),
             int_to_text(max_retry_delay_ms / 1000));
        _retry_delay_ms = max_retry_delay_ms;
    }
}

}  // namespace quilloncloudpublish
