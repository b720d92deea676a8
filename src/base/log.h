// The engine's last word on a failure nobody else can report, through the programs' one error
// log. Only for what would otherwise vanish (work that threw on the network thread); never
// request data, tokens or keys, only the place and the exception's own text.
#pragma once

#include "quilloncloud/error_log.h"

namespace quilloncloudpublish {

// "quilloncloud engine: <where>: <what> threw: <text>". Any thread; never throws.
void log_engine_error(const char* where, const char* what, const char* text) noexcept;

}  // namespace quilloncloudpublish
