// Texts as uploader-cli prints them and reads them from its inputs.
#pragma once

#include <string>

namespace uploader_cli {

// Text as it may stand in one output line: control bytes and the backslash become "\xNN", so a
// file name or a service's answer can neither break the line nor drive the terminal.
std::string escape_text(const std::string& text);

}  // namespace uploader_cli
