// The engine's last word on a failure nobody else can report: a line on standard error. Only for
// what would otherwise vanish (work that threw on the network thread); never request data,
// tokens or keys, only the place and the exception's own text.
#pragma once

namespace quilloncloudpublish {

// "quilloncloud engine: <where>: <what> threw: <text>". Any thread; never throws.
void log_error(const char* where, const char* what, const char* text) noexcept;

}  // namespace quilloncloudpublish
