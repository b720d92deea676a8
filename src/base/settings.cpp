#include "base/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/helpers.h"
#include "base/ini_file.h"

namespace quilloncloudpublish {

namespace {

// The settings in force, replaced whole by a reload: a task that took them keeps its copy.
struct settings_holder {
    std::mutex lock;
    // All three guarded by lock.
    std::shared_ptr<const settings> current;
    // Empty means that the default location is looked up again at each read.
    std::string configured_ini_path;
    std::map<std::string, std::string> configured_overrides;

    // The caller must hold lock. This only builds a snapshot from the configured path and
    // overrides; storing it in current is left to the caller.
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
    // Letting only digits and dots through keeps out forms strtod would accept, such as signs,
    // exponents, hexadecimal, "inf" and "nan".
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string::npos)
        return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    // Text such as "1.2.3" passes the character check but leaves strtod at the second dot, so it
    // falls back. The upper bound keeps the product below within 32 bits.
    if (!end || *end != '\0' || !(seconds >= 0) || seconds > 1e6)
        return fallback;
    // Adding 0.5 before the cast rounds to the nearest millisecond: "0.25" becomes 250.5 and then
    // 250.
    return static_cast<int32_t>(std::min(seconds * 1000.0 + 0.5, 2e9));
}

}  // namespace

namespace {

enum class key_kind {
    text,         // taken as it stands; empty keeps the value
    whole,        // a whole number, clamped to the row's bounds
    connections,  // a whole number as whole, or "auto"
    seconds,      // seconds with an optional fraction, kept in milliseconds
    rate,         // bytes a second as parse_upload_rate reads them
};

}  // namespace

// One row a key of setting.ini: everything the reader, the values in force and the defaults know
// of it. A new key is a row here and its accessor in settings.h.
struct settings_key {
    const char* name;
    key_kind kind;
    // Where the value lives: text for text keys, rate for rates, number for the rest.
    std::string settings::*text = nullptr;
    int32_t settings::*number = nullptr;
    int64_t settings::*rate = nullptr;
    // The default: a text key's, or a number's (retry_delay in milliseconds).
    std::string default_text;
    int64_t default_number = 0;
    // A number's bounds (retry_delay in milliseconds).
    int32_t least = 0;
    int32_t most = std::numeric_limits<int32_t>::max();

    static const std::vector<settings_key>& table();

    void set_default(settings& s) const;
    // The value in force as setting.ini would give it.
    std::string written(const settings& s) const;
    // Reads the key's text (empty: not given) into s, noting what cannot be taken.
    void take(settings& s, const std::string& given) const;
    // Brings a number within its bounds, noting it when the text given was beyond them.
    void clamp(settings& s, const std::string& given) const;
    void note(settings& s, const std::string& given, const std::string& why,
              const std::string& used) const;
};

const std::vector<settings_key>& settings_key::table() {
    using k = key_kind;
    constexpr int32_t unbounded = std::numeric_limits<int32_t>::max();
    const auto url = [](const char* path) {
        return format_text("http://%s/%s", default_access_host, path);
    };
    // Built on first use, never destroyed: settings may be read while the process exits.
    static const std::vector<settings_key>* const rows = new std::vector<settings_key>{
        {"upload_request_url", k::text, &settings::_upload_request_url, nullptr, nullptr,
         url("upload")},
        {"delete_request_url", k::text, &settings::_delete_request_url, nullptr, nullptr,
         url("delete")},
        {"query_request_url", k::text, &settings::_query_request_url, nullptr, nullptr,
         url("query")},
        {"change_request_url", k::text, &settings::_change_request_url, nullptr, nullptr,
         url("changeproperty")},
        {"connections_per_task", k::connections, nullptr, &settings::_connections_per_task, nullptr,
         "", default_connections_per_task, min_connections_per_task, max_connections_per_task},
        {"upload_block_size", k::whole, nullptr, &settings::_upload_block_size, nullptr, "",
         default_upload_block_size, min_upload_block_size, max_upload_block_size},
        // A zero or negative limit would mean "no limit" to libcurl: exactly the hang these
        // settings exist to prevent.
        {"connect_timeout", k::whole, nullptr, &settings::_connect_timeout, nullptr, "",
         default_connect_timeout, 1, unbounded},
        {"low_speed_time", k::whole, nullptr, &settings::_low_speed_time, nullptr, "",
         default_low_speed_time, 1, unbounded},
        {"low_speed_limit", k::whole, nullptr, &settings::_low_speed_limit, nullptr, "",
         default_low_speed_limit, 1, unbounded},
        {"retry_count", k::whole, nullptr, &settings::_retry_count, nullptr, "",
         default_retry_count, 0, max_retry_count},
        {"retry_delay", k::seconds, nullptr, &settings::_retry_delay_ms, nullptr, "",
         default_retry_delay_ms, 0, max_retry_delay_ms},
        {"max_upload_rate", k::rate, nullptr, nullptr, &settings::_max_upload_rate, "",
         default_max_upload_rate},
        {"ca_bundle", k::text, &settings::_ca_bundle, nullptr, nullptr, ""},
        {"proxy", k::text, &settings::_proxy, nullptr, nullptr, ""},
    };
    return *rows;
}

void settings_key::set_default(settings& s) const {
    switch (kind) {
        case key_kind::text:
            s.*text = default_text;
            break;
        case key_kind::connections:
            s._connections_auto = false;
            s.*number = static_cast<int32_t>(default_number);
            break;
        case key_kind::whole:
        case key_kind::seconds:
            s.*number = static_cast<int32_t>(default_number);
            break;
        case key_kind::rate:
            s.*rate = default_number;
            break;
    }
}

std::string settings_key::written(const settings& s) const {
    switch (kind) {
        case key_kind::text:
            return s.*text;
        case key_kind::whole:
            return int_to_text(s.*number);
        case key_kind::connections:
            return s._connections_auto ? connections_per_task_auto : int_to_text(s.*number);
        case key_kind::seconds: {
            const int32_t ms = s.*number;
            return ms % 1000 == 0 ? int_to_text(ms / 1000)
                                  : format_text("%d.%03d", ms / 1000, ms % 1000);
        }
        case key_kind::rate:
            return format_byte_rate(s.*rate);
    }
    return std::string();
}

void settings_key::note(settings& s, const std::string& given, const std::string& why,
                        const std::string& used) const {
    // What the file says that cannot be taken as it stands, for a front end to show: the key,
    // the text, why, and what is used instead.
    s._problems.push_back(format_text("%s = %s: %s; %s is used instead", name, given.c_str(),
                                      why.c_str(), used.c_str()));
}

void settings_key::take(settings& s, const std::string& given) const {
    // The file's rules: an empty value keeps what is there, and so does a value that cannot be
    // read as the key's kind.
    if (given.empty())
        return;
    const bool whole_number = to_int(given, 0) == to_int(given, 1);  // a number, read alike
    switch (kind) {
        case key_kind::text:
            s.*text = given;
            return;
        case key_kind::whole:
            if (whole_number)
                s.*number = to_int(given, 0);
            else
                note(s, given, "not a whole number", written(s));
            return;
        case key_kind::connections: {
            // "auto" (any case) or a number; a number given later, in the overrides, wins.
            const std::string_view automatic = connections_per_task_auto;
            if (std::equal(given.begin(), given.end(), automatic.begin(), automatic.end(),
                           [](char a, char b) {
                               return std::tolower(static_cast<unsigned char>(a)) == b;
                           })) {
                s._connections_auto = true;
            } else if (whole_number) {
                s._connections_auto = false;
                s.*number = to_int(given, 0);
            } else {
                note(s, given, "neither a whole number nor auto", written(s));
            }
            return;
        }
        case key_kind::seconds: {
            const int32_t unread = -1;
            const int32_t ms = seconds_to_ms(given, unread);
            if (ms != unread)
                s.*number = ms;
            else
                note(s, given, "not a number of seconds", format_text("%.3f", s.*number / 1e3));
            return;
        }
        case key_kind::rate: {
            const std::optional<int64_t> parsed = parse_upload_rate(given);
            if (parsed)
                s.*rate = *parsed;
            else
                note(s, given, "not a rate such as 512K or 4M", written(s));
            return;
        }
    }
}

void settings_key::clamp(settings& s, const std::string& given) const {
    if (!number)
        return;
    int32_t& value = s.*number;
    const int32_t kept = std::clamp(value, least, most);
    if (kept == value)
        return;
    if (kind == key_kind::seconds) {
        note(s, given, format_text("above %d seconds", most / 1000), int_to_text(most / 1000));
    } else if (!given.empty()) {
        note(s, given,
             most == std::numeric_limits<int32_t>::max()
                 ? format_text("below %d", least)
                 : format_text("outside %d to %d", least, most),
             int_to_text(kept));
    }
    value = kept;
}

std::vector<std::string> settings::keys() {
    std::vector<std::string> names;
    for (const settings_key& row : settings_key::table())
        names.emplace_back(row.name);
    return names;
}

// Builds the snapshot on the first call and after each drop, under the lock, so threads that ask
// together share one. If building throws, nothing is stored and the next call tries again.
std::shared_ptr<const settings> settings::current() {
    settings_holder& h = holder();
    std::lock_guard<std::mutex> guard(h.lock);
    if (!h.current)
        h.current = h.read();
    return h.current;
}

// The new snapshot is complete before it is assigned, so an exception leaves the old one in force.
void settings::reload() {
    settings_holder& h = holder();
    std::lock_guard<std::mutex> guard(h.lock);
    h.current = h.read();
}

void settings::destroy_instance() {
    settings_holder& h = holder();
    // Declared before the guard so that it is destroyed after it: the old snapshot is released
    // once the lock is free. The two setters below use the same order.
    std::shared_ptr<const settings> last;
    std::lock_guard<std::mutex> guard(h.lock);
    last.swap(h.current);
}

void settings::set_ini_path(const std::string& path) {
    settings_holder& h = holder();
    std::shared_ptr<const settings> last;
    std::lock_guard<std::mutex> guard(h.lock);
    // The path and the drop belong under one lock; otherwise another thread could rebuild from the
    // old path in between.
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
    std::map<std::string, std::string> in_force;
    for (const settings_key& row : settings_key::table())
        in_force.emplace(row.name, row.written(*this));
    return in_force;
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
    // Only this candidate has to exist; the path under the user's configuration is returned
    // whether or not a file is there.
    if (!beside.empty() && file_exists(beside))
        return beside;
    // The base directory rules: a relative XDG_CONFIG_HOME is invalid and ignored.
    std::string config_directory;
    if (config_home && config_home[0] == '/')
        config_directory = config_home;
    else if (home && home[0] == '/')
        config_directory = with_trailing_separator(home) + ".config";
    // With neither variable absolute, the path beside the program is the answer even though no
    // file is there yet; it is empty when the program's directory is unknown.
    if (config_directory.empty())
        return beside;
    return with_trailing_separator(config_directory) + "quilloncloud-uploader/setting.ini";
}

settings::settings(const std::string& ini_path, const std::map<std::string, std::string>& overrides)
    : _ini_path(ini_path) {
    for (const settings_key& row : settings_key::table())
        row.set_default(*this);
    // A directory of that name is not a settings file. The file is read once, so that one
    // settings object never mixes two saves of it.
    if (!_ini_path.empty() && file_exists(_ini_path))
        read(ini_file(_ini_path).entries());
    if (!overrides.empty())
        read(overrides);
}

std::optional<int64_t> parse_upload_rate(const std::string& text) {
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

// Picks the largest unit that divides the rate exactly, so nothing is lost when parse_byte_rate
// reads it back: 2097152 gives "2M", 1572864 gives "1536K" and 1500 stays "1500". Zero and
// negative rates give "0".
std::string format_byte_rate(int64_t bytes_per_second) {
    constexpr int64_t mebibyte = 1024 * 1024;
    if (bytes_per_second > 0 && bytes_per_second % mebibyte == 0)
        return int64_to_text(bytes_per_second / mebibyte) + "M";
    if (bytes_per_second > 0 && bytes_per_second % 1024 == 0)
        return int64_to_text(bytes_per_second / 1024) + "K";
    return int64_to_text(std::max<int64_t>(bytes_per_second, 0));
}

void settings::read(const std::map<std::string, std::string>& given) {
    const auto value_of = [&](const settings_key& row) {
        const auto found = given.find(row.name);
        return found == given.end() ? std::string() : trim(found->second);
    };
    // Every value first, then the bounds, so that a key's problems stay in the order of the
    // table within each of the two kinds.
    for (const settings_key& row : settings_key::table())
        row.take(*this, value_of(row));
    for (const settings_key& row : settings_key::table())
        row.clamp(*this, value_of(row));
}

}  // namespace quilloncloudpublish
