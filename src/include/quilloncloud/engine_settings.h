// Where the engine's settings come from, for a front end that names them (uploader-cli's
// --settings and --retries). The settings are read once, when the first task needs them, and
// again only after uninit_engine: call these before. Any thread.
#pragma once

#include <map>
#include <string>

namespace quilloncloudpublish {

// Reads setting.ini from path instead of the default places; an empty path restores those.
void set_settings_file(const std::string& path);

// Values that win over the file's, by key as in setting.ini (e.g. "retry_count"); they are
// clamped like the file's own.
void set_setting_overrides(const std::map<std::string, std::string>& values);

}  // namespace quilloncloudpublish
