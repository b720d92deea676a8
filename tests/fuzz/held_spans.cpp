// The spans a session holds and the Range text the service answers a scene query with, read back
// by the upload task. Input: a file size and a series of blocks (any bytes: FuzzedDataProvider).
// Must hold: the spans stay sorted, apart and inside the file; what add, covers, gaps and
// count_after_add say agree with each other; and the Range text, as the engine reads it, leaves
// exactly the bytes the service lacks.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "base/settings.h"
#include "fuzz_support.h"
#include "protocol.h"
#include "upload/upload_task.h"

using namespace quilloncloudpublish;

namespace {

constexpr uint64_t max_file_size = uint64_t{1} << 40;

void check_spans(const vod_service::SpanSet& set, uint64_t size) {
    const vod_service::Span* previous = nullptr;
    for (const vod_service::Span& s : set.spans()) {
        FUZZ_CHECK(s.first <= s.last && s.last < size);
        FUZZ_CHECK(!previous || s.first > previous->last + 1);
        previous = &s;
    }
}

// [first, last] is split by gaps() into held and missing parts without overlap or loss.
void check_gaps(const vod_service::SpanSet& set, uint64_t first, uint64_t last) {
    const auto gaps = set.gaps(first, last);
    uint64_t next = first;
    for (const vod_service::Span& g : gaps) {
        FUZZ_CHECK(g.first >= next && g.first <= g.last && g.last <= last);
        FUZZ_CHECK(!set.covers(g.first, g.first) && !set.covers(g.last, g.last));
        if (g.first > next)
            FUZZ_CHECK(set.covers(next, g.first - 1));
        next = g.last + 1;
    }
    if (gaps.empty() || gaps.back().last < last)
        FUZZ_CHECK(set.covers(next, last));
    FUZZ_CHECK(gaps.empty() == set.covers(first, last));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    settings::set_ini_path((fuzz::scratch_dir::path() / "absent.ini").string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint64_t file_size = input.ConsumeIntegralInRange<uint64_t>(1, max_file_size);
    vod_service::SpanSet held;
    for (int block = 0; block < 64 && input.remaining_bytes() > 0; ++block) {
        const uint64_t first = input.ConsumeIntegralInRange<uint64_t>(0, file_size - 1);
        const uint64_t last = input.ConsumeIntegralInRange<uint64_t>(first, file_size - 1);
        const size_t predicted = held.count_after_add(first, last);
        held.add(first, last);
        FUZZ_CHECK(held.size() == predicted);
        FUZZ_CHECK(held.covers(first, last));
        check_spans(held, file_size);
        const uint64_t a = input.ConsumeIntegralInRange<uint64_t>(0, file_size - 1);
        const uint64_t b = input.ConsumeIntegralInRange<uint64_t>(a, file_size - 1);
        check_gaps(held, a, b);
    }

    static const std::string file = (fuzz::scratch_dir::path() / "sparse").string();
    fuzz::make_sparse_file(file, file_size);
    upload_task task(file, "token");
    task.parse_uploaded_ranges(held.to_range_header());
    const auto missing = held.gaps(0, file_size - 1);
    const range_set& remaining = task.remaining();
    FUZZ_CHECK(remaining.size() == missing.size());
    for (size_t i = 0; i < missing.size(); ++i) {
        FUZZ_CHECK(remaining[i].offset == missing[i].first);
        FUZZ_CHECK(remaining[i].end() == missing[i].last + 1);
    }
    return 0;
}
