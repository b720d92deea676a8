#include "quilloncloud/progress_text.h"

namespace quilloncloudpublish {

uint64_t progress_share(uint64_t done, uint64_t total, uint64_t scale) {
    if (total == 0)
        return 0;
    if (done >= total)
        return scale;
    // 128-bit product: done * scale must not wrap even for sizes near the 64-bit limit.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(done) * scale / total);
}

int progress_percent(uint64_t done, uint64_t total) {
    return static_cast<int>(progress_share(done, total, 100));
}

}  // namespace quilloncloudpublish
