#include "settings.h"

#include "helpers.h"
#include "ini_file.h"
#include "lazy_instance.h"

namespace quilloncloudpublish {

namespace {

constexpr int32_t default_connections_per_task = 3;
constexpr int32_t default_upload_block_size = 2097152;
constexpr int32_t min_upload_block_size = 1024;
constexpr int32_t max_upload_block_size = 4194304;
constexpr int32_t default_connect_timeout = 30;
constexpr int32_t default_low_speed_time = 60;
// A peer that drips a byte now and then must not hold a transfer open: 1 KiB/s is far below any
// link an upload is worth trying on.
constexpr int32_t default_low_speed_limit = 1024;

lazy_instance<settings> the_instance;
// Guarded by the instance's creation lock.
std::string configured_ini_path;

}  // namespace

settings& settings::instance() {
    return the_instance.get([] {
        return new settings(configured_ini_path.empty() ? default_ini_path() : configured_ini_path);
    });
}

void settings::destroy_instance() {
    the_instance.destroy();
}

void settings::set_ini_path(const std::string& path) {
    the_instance.with_lock([&] { configured_ini_path = path; });
}

std::string settings::default_ini_path() {
    const std::string directory = module_directory();
    if (directory.empty())
        return std::string();
    return with_trailing_separator(directory) + "setting.ini";
}

void settings::set_defaults() {
    _upload_request_url = format_text("http://%s/upload", default_access_host);
    _delete_request_url = format_text("http://%s/delete", default_access_host);
    _query_request_url = format_text("http://%s/query", default_access_host);
    _change_request_url = format_text("http://%s/changeproperty", default_access_host);
    _connections_per_task = default_connections_per_task;
    _upload_block_size = default_upload_block_size;
    _connect_timeout = default_connect_timeout;
    _low_speed_time = default_low_speed_time;
    _low_speed_limit = default_low_speed_limit;
}

settings::settings(const std::string& ini_path) : _ini_path(ini_path) {
    set_defaults();
    // A directory of that name is not a settings file.
    if (_ini_path.empty() || !file_exists(_ini_path))
        return;

    const ini_file ini(_ini_path);
    _upload_request_url = ini.get_string("upload_request_url", false, _upload_request_url);
    _delete_request_url = ini.get_string("delete_request_url", false, _delete_request_url);
    _query_request_url = ini.get_string("query_request_url", false, _query_request_url);
    _change_request_url = ini.get_string("change_request_url", false, _change_request_url);
    _connections_per_task = ini.get_int("connections_per_task", _connections_per_task);
    _upload_block_size = ini.get_int("upload_block_size", _upload_block_size);
    _connect_timeout = ini.get_int("connect_timeout", _connect_timeout);
    _low_speed_time = ini.get_int("low_speed_time", _low_speed_time);
    _low_speed_limit = ini.get_int("low_speed_limit", _low_speed_limit);

    if (_connections_per_task < 1)
        _connections_per_task = 1;
    if (_upload_block_size > max_upload_block_size)
        _upload_block_size = max_upload_block_size;
    else if (_upload_block_size < min_upload_block_size)
        _upload_block_size = min_upload_block_size;
    // A zero or negative limit would mean "no limit" to libcurl: exactly the hang these
    // settings exist to prevent.
    if (_connect_timeout < 1)
        _connect_timeout = 1;
    if (_low_speed_time < 1)
        _low_speed_time = 1;
    if (_low_speed_limit < 1)
        _low_speed_limit = 1;
}

}  // namespace quilloncloudpublish
