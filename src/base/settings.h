// Service endpoints and transfer tuning, read from the optional setting.ini beside the program
// or in the per-user configuration folder: once, and again when a front end has changed the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/noncopyable.h"
#include "quilloncloud/setting_bounds.h"
#include "quilloncloud/value_text.h"

namespace quilloncloudpublish {

// The host all default service URLs point to.
inline constexpr const char* default_access_host = "vod.quilloncloud.example";

// The shortest text parse_upload_rate (value_text.h) reads as the rate: "4M", "512K", "1000".
std::string format_byte_rate(int64_t bytes_per_second);

// Immutable after construction, so any thread may read it without locks.
class settings : private noncopyable {
  public:
    // The process-wide settings, created on first use and kept alive by the pointer however
    // they are reloaded meanwhile. Any thread.
    static std::shared_ptr<const settings> current();
    // Reads the file again: current() gives the new values from now on, and those who hold the
    // old ones keep them. Any thread.
    static void reload();
    // Drops the settings in force (engine shutdown); the next current() reads the file again.
    // Those who hold the old ones keep them.
    static void destroy_instance();
    // The file the singleton reads; empty restores the default (default_ini_path()). Drops
    // the settings read so far, as destroy_instance() does: the next current() reads it.
    static void set_ini_path(const std::string& path);
    // Values that win over the file's (a command line's options), as "key" = "value" text read
    // by the file's rules. Drops the settings read so far, as set_ini_path does.
    static void set_overrides(const std::map<std::string, std::string>& values);

    // Settings read from ini_path (defaults when it is empty, missing or a directory).
    explicit settings(const std::string& ini_path,
                      const std::map<std::string, std::string>& overrides = {});

    const std::string& ini_path() const { return _ini_path; }
    const std::string& upload_request_url() const { return _upload_request_url; }
    const std::string& delete_request_url() const { return _delete_request_url; }
    const std::string& query_request_url() const { return _query_request_url; }
    const std::string& change_request_url() const { return _change_request_url; }
    // Parallel block connections per file, at least 1. With connections_auto() the count each
    // task starts from.
    int32_t connections_per_task() const { return _connections_per_task; }
    // The key says "auto": each task measures how many connections its link takes.
    bool connections_auto() const { return _connections_auto; }
    // Bytes per block, 1024 to 4194304.
    int32_t upload_block_size() const { return _upload_block_size; }
    // Seconds allowed for establishing a connection, at least 1.
    int32_t connect_timeout() const { return _connect_timeout; }
    // Seconds a transfer may stay below low_speed_limit before it is aborted, at least 1.
    int32_t low_speed_time() const { return _low_speed_time; }
    // Bytes per second below which a transfer counts as stalled, at least 1.
    int32_t low_speed_limit() const { return _low_speed_limit; }
    // How often a transient failure is tried again before it ends the task, 0 to 100
    // (0: never). The count starts again once a retry has moved the upload forward.
    int32_t retry_count() const { return _retry_count; }
    // Milliseconds before the first retry (the key is in seconds, decimals allowed), 0 to
    // 60,000; each further wait doubles, up to max_retry_delay_ms.
    int32_t retry_delay_ms() const { return _retry_delay_ms; }
    // Bytes a second that all uploads together may send, 0 for no limit. The key takes a number
    // with an optional K or M (1024 and 1024 * 1024).
    int64_t max_upload_rate() const { return _max_upload_rate; }
    // A PEM file of certificates trusted besides the system's; empty: the system's alone.
    const std::string& ca_bundle() const { return _ca_bundle; }
    // The proxy of every request (credentials may stand in the URL); empty: libcurl's usual
    // environment variables (https_proxy, no_proxy, ...) decide.
    const std::string& proxy() const { return _proxy; }

    // What the file held that could not be taken as it stands (not a number, out of bounds),
    // one text a key: "KEY = TEXT: why; VALUE is used instead". Empty when all was read.
    const std::vector<std::string>& problems() const { return _problems; }

    // Every key as setting.ini would give the value in force (retry_delay in seconds,
    // max_upload_rate as format_byte_rate writes it).
    std::map<std::string, std::string> values() const;
    // Every key the engine reads, in the order of its table.
    static std::vector<std::string> keys();

    // Where setting.ini is read from unless set_ini_path named a file: beside the program when
    // a file of that name is there (portable use; it wins), otherwise in the per-user
    // configuration folder, $XDG_CONFIG_HOME/quilloncloud-uploader/setting.ini
    // (~/.config/quilloncloud-uploader/setting.ini when XDG_CONFIG_HOME is unset or relative).
    // Empty when neither place is known. Reads the environment: any thread, as long as none
    // changes it meanwhile.
    static std::string default_ini_path();
    // The same choice for a given program directory and environment values (nullptr: unset).
    static std::string default_ini_path(const std::string& program_directory,
                                        const char* config_home, const char* home);

  private:
    // The table of keys, in settings.cpp, reads and writes the values.
    friend struct settings_key;

    // Takes every key given (absent or empty: not given) and applies the bounds.
    void read(const std::map<std::string, std::string>& given);

    std::string _ini_path;
    std::string _upload_request_url;
    std::string _delete_request_url;
    std::string _query_request_url;
    std::string _change_request_url;
    int32_t _connections_per_task = 0;
    bool _connections_auto = false;
    int32_t _upload_block_size = 0;
    int32_t _connect_timeout = 0;
    int32_t _low_speed_time = 0;
    int32_t _low_speed_limit = 0;
    int32_t _retry_count = 0;
    int64_t _max_upload_rate = 0;
    int32_t _retry_delay_ms = 0;
    std::string _ca_bundle;
    std::string _proxy;
    std::vector<std::string> _problems;
};

}  // namespace quilloncloudpublish
