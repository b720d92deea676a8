#include "base/log.h"

#include <cstdio>

namespace quilloncloudpublish {

void log_error(const char* where, const char* what, const char* text) noexcept {
    // One call, one line: lines of several threads never interleave.
    std::fprintf(stderr, "quilloncloud engine: %s: %s threw: %s\n", where ? where : "?",
                 what ? what : "?", text ? text : "");
}

}  // namespace quilloncloudpublish
