// Answer header lines as libcurl hands them to the engine, one line per call. The fuzz bytes are
// the header block; each '\n' ends a line.
// Must hold: every line is taken whole (or the answer is refused once its headers pass 1 MiB);
// a header found is trimmed and never empty, by its exact name and in any letter case.
#include <cctype>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "fuzz_support.h"
#include "net/http_client.h"

using namespace quilloncloudpublish;

namespace {

class header_reader : public http_client {
  public:
    size_t feed(std::string line) {
        return header_callback(line.data(), 1, line.size(), static_cast<http_client*>(this));
    }
};

bool trimmed_nonempty(const std::string& value) {
    return !value.empty() && static_cast<unsigned char>(value.front()) > 0x20 &&
           static_cast<unsigned char>(value.back()) > 0x20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = fuzz::text_of(data, size);
    header_reader reader;
    std::vector<std::string> names;
    size_t offered = 0;
    size_t start = 0;
    while (start < input.size()) {
        const size_t end = input.find('\n', start);
        const size_t stop = end == std::string::npos ? input.size() : end + 1;
        const std::string line = input.substr(start, stop - start);
        start = stop;
        offered += line.size();
        const size_t taken = reader.feed(line);
        FUZZ_CHECK(taken == (offered > http_client::max_response_bytes ? 0 : line.size()));
        std::string rest = line;
        names.push_back(trim(split_first(rest, ':')));
    }
    for (const std::string& name : names) {
        const std::string value = reader.response_header(name);
        if (value.empty())
            continue;
        FUZZ_CHECK(trimmed_nonempty(value));
        std::string upper = name;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        FUZZ_CHECK(!reader.response_header(upper).empty());
    }
    return 0;
}
