// The programs' one error log: the engine's own failures and what the front ends have to say
// about theirs go to standard error the same way. Only what would otherwise vanish or what the
// user must hear; never a token, a key or a request's body.
#pragma once

namespace quilloncloudpublish {

// "<program>: <message>" as one line on standard error, formatted as printf does and written in
// one call, so that lines of several threads never interleave. Any thread; never throws.
void log_error(const char* program, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

}  // namespace quilloncloudpublish
