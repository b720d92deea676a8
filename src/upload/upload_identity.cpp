#include "quilloncloud/upload_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include "base/helpers.h"
#include "base/streams.h"
#include "net/block_loader.h"
#include "qcp_common/digest.h"
#include "quilloncloud/status_codes.h"

namespace quilloncloudpublish {

namespace {

// Enough to tell apart two recordings that share a size and a second of modification time (the
// container's header and index differ), cheap on any disk, and a tag editor's rewrite at either
// end changes it even when it keeps the modification time.
constexpr int64_t sample_bytes = 64 * 1024;

constexpr const char* record_version = "v1";
constexpr const char* derived_key_prefix = "qcp1-";

struct identity {
    int64_t size = 0;
    int64_t modified_ns = 0;
    std::string samples;  // MD5 hex of the first and the last sample_bytes

    std::string text() const {
        return format_text("%lld %lld %s", static_cast<long long>(size),
                           static_cast<long long>(modified_ns), samples.c_str());
    }
};

bool read_at(int handle, std::string& into, int64_t offset, int64_t count) {
    const size_t start = into.size();
    into.resize(start + static_cast<size_t>(count));
    int64_t done = 0;
    // Network shares and FUSE may return less than asked: read until the sample is whole.
    while (done < count) {
        const ssize_t got = ::pread(handle, into.data() + start + done,
                                    static_cast<size_t>(count - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

upload_identity refused(int32_t status, std::string reason) {
    upload_identity result;
    result.status = status;
    result.reason = std::move(reason);
    return result;
}

// The identity of the file, or a refusal saying why it has none.
std::optional<identity> identify(const std::string& path, upload_identity& refusal) {
    const std::optional<file_identity> seen = identify_file(path);
    if (!seen || !seen->regular || seen->size <= 0) {
        refusal =
            refused(status_local_file_not_found, !seen ? "the local file is missing or out of reach"
                                                 : !seen->regular ? "the path is not a regular file"
                                                                  : "the local file is empty");
        return std::nullopt;
    }
    // Not blocking: the path was a regular file a moment ago, but a FIFO put in its place must not
    // hold the caller.
    int handle = -1;
    do {
        handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0 && (errno == EMFILE || errno == ENFILE)) {
        // No fault of the file: told as what it is, a transfer failure the run may try again.
        refusal = refused(status_network_error, out_of_descriptors_text);
        return std::nullopt;
    }
    const file_stream owner(path, handle);
    const std::optional<file_identity> opened = handle < 0 ? std::nullopt : identify_handle(handle);
    if (!opened || !opened->regular || opened->size <= 0) {
        refusal = refused(status_read_local_file_failed, "the local file could not be opened");
        return std::nullopt;
    }
    identity result;
    result.size = opened->size;
    result.modified_ns = opened->modified_ns;
    std::string bytes;
    const int64_t head = std::min(sample_bytes, result.size);
    const int64_t tail = std::min(sample_bytes, result.size);
    if (!read_at(handle, bytes, 0, head) || !read_at(handle, bytes, result.size - tail, tail) ||
        identify_handle(handle) != opened) {
        refusal = refused(status_read_local_file_failed,
                          "the local file could not be read, or changed while it was read");
        return std::nullopt;
    }
    result.samples = md5_hex(bytes);
    return result;
}

struct remembered_record {
    std::string identity;  // identity::text()
    std::string key_digest;
};

std::optional<remembered_record> parse_record(const std::string& record) {
    std::istringstream in(record);
    std::string version, size, modified, samples, key_digest, extra;
    if (!(in >> version >> size >> modified >> samples >> key_digest) || in >> extra ||
        version != record_version)
        return std::nullopt;
    return remembered_record{size + " " + modified + " " + samples, key_digest};
}

}  // namespace

upload_identity upload_identity_for(const std::string& path, const std::string& user_file_key,
                                    const std::string& remembered) {
    upload_identity result;
    const std::optional<identity> now = identify(path, result);
    if (!now)
        return result;
    // The derived key changes with the identity, so a changed file starts a session of its own
    // and never meets the rule below; only a key the user gave can lead back to an old session.
    result.file_key =
        user_file_key.empty() ? derived_key_prefix + md5_hex(now->text()) : user_file_key;
    const std::string key_digest = md5_hex(result.file_key);
    // A record this version cannot read (an older layout, a damaged store) tells nothing: the
    // service still refuses a block that differs from bytes it holds.
    const std::optional<remembered_record> before = parse_record(remembered);
    if (before && before->key_digest == key_digest && before->identity != now->text()) {
        return refused(
            status_file_changed,
            "the file changed since its upload began under this file key (its modification time "
            "or content differ), or another file of the same name and size began it: the "
            "service holds that upload's bytes, and nothing was sent. To upload the file as it "
            "is now, use another file key, or none");
    }
    result.record = std::string(record_version) + " " + now->text() + " " + key_digest;
    return result;
}

std::string upload_session_name(const std::string& access_key, const std::string& file_path,
                                uint64_t file_size, const std::string& user_file_key) {
    const std::string name = file_path.substr(file_path.find_last_of('/') + 1);
    // Each text with its length in front, so that no two different inputs join to one text.
    std::string joined;
    for (const std::string* part : {&access_key, &name, &user_file_key})
        joined += std::to_string(part->size()) + ":" + *part;
    joined += std::to_string(file_size);
    return md5_hex(joined);
}

}  // namespace quilloncloudpublish
