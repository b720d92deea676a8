// Where the engine's settings come from, for a front end that names them (uploader-cli's
// --settings and --retries) or edits them (the desktop's settings dialog). The settings are read
// when the first task needs them and kept; they are read again after set_settings_file,
// set_setting_overrides, save_settings, reload_settings and uninit_engine. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quilloncloud/setting_bounds.h"  // each number's default and bounds
#include "quilloncloud/value_text.h"      // parse_upload_rate: a rate as max_upload_rate takes it

namespace quilloncloudpublish {

// Reads setting.ini from path instead of the default places; an empty path restores those.
// Tasks created from now on read it (running ones keep what they read).
void set_settings_file(const std::string& path);

// Values that win over the file's, by key as in setting.ini (e.g. "retry_count"); they are
// clamped like the file's own. Tasks created from now on use them.
void set_setting_overrides(const std::map<std::string, std::string>& values);

// The setting.ini the engine reads: set_settings_file's, else the one beside the program when
// there is one, else the per-user configuration folder's. That file may not exist yet; empty
// when no place is known.
std::string settings_file_path();

// Every key with the value the engine uses now, as setting.ini writes it: defaults for keys
// the file lacks, numbers after clamping, retry_delay in seconds, max_upload_rate as "4M",
// "512K" or bytes.
std::map<std::string, std::string> current_settings();

// What the settings file in force held that the engine could not take as it stands (a number
// that is none, a value beyond its bounds), one text a key, each naming the key, the text and the
// value used instead: "connections_per_task = banana: neither a whole number nor auto; 3 is used
// instead". Empty when every value was read.
std::vector<std::string> settings_problems();

// Writes the values (key, text) into settings_file_path(): only the line each key is read from
// changes (a key the file lacks gets a line at the end); other keys, comments and line breaks
// stay. The file is replaced in one rename, so a crash leaves the old file or the new one,
// never a part; a missing file and its folder are created. Then reads the settings again
// (reload_settings). False with the reason in error when nothing could be written.
bool save_settings(const std::vector<std::pair<std::string, std::string>>& values,
                   std::string& error);

// Reads setting.ini again: tasks created from now on use its values, running ones keep theirs,
// but its max_upload_rate applies to running uploads within a second (unless
// set_upload_rate_limit overrides it).
void reload_settings();

}  // namespace quilloncloudpublish
