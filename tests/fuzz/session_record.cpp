// The session records the service keeps under its data folder (sessions/<id>.json).
// An input that starts with '{' (or blank space) is a record as found on disk: loading it must not
// crash, and a record it accepts is consistent. Any other input (FuzzedDataProvider) describes a
// session and blocks written to it: a fresh service reading the record back must find the same
// session, with the same spans held.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "session_store.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t max_file_size = uint64_t{1} << 40;
constexpr std::size_t max_spans = 16;

// Texts of a policy as the token check lets them through: no NUL, at most 4095 bytes.
std::string policy_text(FuzzedDataProvider& input) {
    std::string text = input.ConsumeRandomLengthString(vod_service::kMaxPolicyText);
    std::erase(text, '\0');
    return text;
}

const fs::path& data_dir() {
    static const fs::path dir = fuzz::scratch_dir::path() / "data";
    return dir;
}

void clear_sessions() {
    std::error_code ignored;
    fs::remove_all(data_dir() / "sessions", ignored);
}

void check_loaded(const vod_service::Session& session) {
    const uint64_t size = session.info().size;
    FUZZ_CHECK(size > 0);
    const vod_service::SpanSet held = session.held();
    const vod_service::Span* previous = nullptr;
    for (const vod_service::Span& s : held.spans()) {
        FUZZ_CHECK(s.first <= s.last && s.last < size);
        FUZZ_CHECK(!previous || s.first > previous->last + 1);
        previous = &s;
    }
}

void load_record(const std::string& text) {
    static const std::string id(40, 'a');
    clear_sessions();
    vod_service::SessionStore store(data_dir(), max_spans);
    fuzz::write_file(data_dir() / "sessions" / (id + ".json"), text);
    if (const auto session = store.find(id))
        check_loaded(*session);
}

void round_trip(FuzzedDataProvider& input) {
    clear_sessions();
    vod_service::SessionInfo info;
    info.access_key = policy_text(input);
    info.filename = policy_text(input);
    info.filekey = policy_text(input);
    info.size = input.ConsumeIntegralInRange<uint64_t>(1, max_file_size);

    std::string id;
    vod_service::SpanSet written;
    {
        vod_service::SessionStore store(data_dir(), max_spans);
        const auto session = store.open(info);
        FUZZ_CHECK(session);
        id = session->id();
        for (int block = 0; block < 24 && input.remaining_bytes() > 0; ++block) {
            const uint64_t first = input.ConsumeIntegralInRange<uint64_t>(0, info.size - 1);
            const uint64_t length = input.ConsumeIntegralInRange<uint64_t>(
                1, std::min<uint64_t>(info.size - first, 4096));
            const std::string bytes(static_cast<size_t>(length), 'x');
            const vod_service::BlockOutcome outcome = session->write_block(first, bytes);
            FUZZ_CHECK(outcome != vod_service::BlockOutcome::kStorageFailed);
            if (outcome == vod_service::BlockOutcome::kCompleted)
                FUZZ_CHECK(session->complete());
        }
        written = session->held();
        FUZZ_CHECK(written.size() <= max_spans);
        // The same file gets the same session.
        FUZZ_CHECK(store.open(info) == session);
    }

    // A restarted service knows only what is on disk.
    vod_service::SessionStore restarted(data_dir(), max_spans);
    const auto found = restarted.find(id);
    FUZZ_CHECK(found);
    FUZZ_CHECK(found->info().access_key == info.access_key);
    FUZZ_CHECK(found->info().filename == info.filename);
    FUZZ_CHECK(found->info().filekey == info.filekey);
    FUZZ_CHECK(found->info().size == info.size);
    FUZZ_CHECK(found->held().spans() == written.spans());
    FUZZ_CHECK(restarted.open(info) == found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && (data[0] == '{' || data[0] <= ' ')) {
        load_record(fuzz::text_of(data, size));
        return 0;
    }
    FuzzedDataProvider input(data, size);
    round_trip(input);
    return 0;
}
