// The service's list of held spans (the scene query's Range header) as the upload task reads it.
// Input: the file size in decimal on the first line, the header value after it.
// Must hold: the bytes still to send lie inside the file, sorted and apart; the spans chosen for
// connections lie inside them and never overlap; reading back what was found held changes nothing.

#include <string>
#include <vector>

#include "base/settings.h"
#include "fuzz_support.h"
#include "upload/upload_task.h"

using namespace quilloncloudpublish;

namespace {

constexpr uint64_t max_file_size = uint64_t{1} << 40;

// Any first line gives a size from 1 to 2^40.
uint64_t size_from(const std::string& line) {
    const uint64_t value = fuzz::leading_number(line);
    return value == 0 || value > max_file_size ? value % max_file_size + 1 : value;
}

void check_ordered_inside(const range_set& ranges, uint64_t size) {
    uint64_t previous_end = 0;
    bool first = true;
    for (const byte_range& r : ranges) {
        FUZZ_CHECK(r.length > 0);
        FUZZ_CHECK(r.offset < size && r.length <= size - r.offset);
        FUZZ_CHECK(first || r.offset > previous_end);
        previous_end = r.end();
        first = false;
    }
}

bool inside(const byte_range& part, const range_set& ranges) {
    for (const byte_range& r : ranges) {
        if (part.offset >= r.offset && part.end() <= r.end())
            return true;
    }
    return false;
}

// The held spans (what is not remaining) as the service would write them.
std::string held_text(const range_set& remaining, uint64_t size) {
    std::string text;
    uint64_t next = 0;
    const auto add = [&](uint64_t first, uint64_t last) {
        if (!text.empty())
            text += ',';
        text += std::to_string(first) + "-" + std::to_string(last);
    };
    for (const byte_range& r : remaining) {
        if (r.offset > next)
            add(next, r.offset - 1);
        next = r.end();
    }
    if (next < size)
        add(next, size - 1);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Defaults only: no setting.ini of the machine's may steer the run.
    settings::set_ini_path((fuzz::scratch_dir::path() / "absent.ini").string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = (fuzz::scratch_dir::path() / "sparse").string();
    const std::string input = fuzz::text_of(data, size);
    std::string_view rest = input;
    const uint64_t file_size = size_from(fuzz::take_line(rest));
    fuzz::make_sparse_file(file, file_size);  // its size is all the task looks at here
    upload_task task(file, "token");
    FUZZ_CHECK(task.file_size() == static_cast<int64_t>(file_size));

    task.parse_uploaded_ranges(std::string(rest));
    const range_set remaining = task.remaining();
    check_ordered_inside(remaining, file_size);
    if (rest.find('-') == std::string_view::npos) {
        FUZZ_CHECK(remaining.size() == 1 && remaining[0] == (byte_range{0, file_size}));
    }

    // What the task found held, said again in the service's own words, is read the same way.
    task.parse_uploaded_ranges(held_text(remaining, file_size));
    FUZZ_CHECK(task.remaining() == remaining);

    // Ranges handed to new connections: inside what is missing, never twice the same byte.
    byte_range next;
    FUZZ_CHECK(task.next_upload_range(next) == !remaining.empty());
    if (!remaining.empty())
        FUZZ_CHECK(next.length > 0 && inside(next, remaining));
    const int32_t limit = static_cast<int32_t>(file_size % 6) + 1;
    const int32_t block = static_cast<int32_t>(1024 << (file_size % 13));
    std::vector<byte_range> assigned;
    for (int turn = 0; turn < limit + 2; ++turn) {
        byte_range chosen;
        if (!choose_upload_range(remaining, assigned, limit, block, chosen))
            break;
        FUZZ_CHECK(chosen.length > 0 && inside(chosen, remaining));
        for (const byte_range& other : assigned)
            FUZZ_CHECK(chosen.end() <= other.offset || other.end() <= chosen.offset);
        assigned.push_back(chosen);
    }
    return 0;
}
