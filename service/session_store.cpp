/*
 * Keeps upload sessions on disk, each as a JSON record beside a data file, and loads them from
 * there when they are not in memory. SessionStore derives the id from the session's info with a
 * keyed hash and hands out one shared Session per id. Session::write_block() compares a block with
 * the bytes already held, writes what is missing, and then records the new spans, first on disk
 * and then in memory. Within a Session, write_mutex_ orders the writers and mutex_ guards the
 * spans, taken in that order. BlockBuffer supplies the page-aligned memory that direct writes
 * need.
 */
#include "session_store.h"

#include "json_owner.h"

#include <cJSON.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

namespace vod_service {
namespace {

namespace fs = std::filesystem;

// pwrite may take fewer bytes than asked, so the loop moves the view and the offset on together:
// after 4 of 10 bytes it asks for 6 at offset + 4. Empty input succeeds at once, which
// write_direct() relies on for a missing head or tail. After a failure some of the bytes may
// already be in the file.
bool write_all(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

// Writes the whole text to `path` by way of a temporary file and a rename, so a reader (or a
// restart) sees either the old record or the new one, never a torn mix.
bool replace_file(const fs::path& path, std::string_view text) {
    // The suffix goes on the whole name, so the temporary file is in the same folder and the
    // rename stays within one file system. Two calls for one path would share this file, which is
    // why a session's record is saved under its mutex.
    const fs::path temporary = fs::path(path).concat(".tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !write_all(fd.get(), text, 0))
        return false;
    return ::rename(temporary.c_str(), path.c_str()) == 0;
}

// Returns nullopt both for a file that cannot be opened and for one above the limit, which is
// checked after each chunk so that a huge file is not read to its end.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    char buffer[65536];
    // The last, short read sets the stream's fail state though it delivered bytes; gcount()
    // catches them. A file of 70000 bytes arrives as 65536 and then 4464.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > limit)
            return std::nullopt;
    }
    return text;
}

// JSON numbers arrive as doubles, which hold every whole number up to 2^53 exactly; above that,
// neighbours would run together. Negative values, fractions such as 1.5 and NaN (by the negated
// comparison) are refused, and so is a missing item.
std::optional<std::uint64_t> exact_count(const cJSON* item) {
    if (!cJSON_IsNumber(item))
        return std::nullopt;
    const double v = item->valuedouble;
    if (!(v >= 0) || v > 9007199254740992.0 || std::trunc(v) != v)
        return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// Writes each span as a pair [first, last], both inclusive, the form load_locked() reads back. An
// empty result means that printing failed, and save_locked() treats it so.
std::string record_text(const SessionInfo& info, const SpanSet& held) {
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "access_key", info.access_key.c_str());
    cJSON_AddStringToObject(root.get(), "filename", info.filename.c_str());
    cJSON_AddStringToObject(root.get(), "filekey", info.filekey.c_str());
    cJSON_AddNumberToObject(root.get(), "size", static_cast<double>(info.size));
    cJSON* spans = cJSON_AddArrayToObject(root.get(), "spans");
    for (const Span& s : held.spans()) {
        cJSON* pair = cJSON_CreateArray();
        cJSON_AddItemToArray(pair, cJSON_CreateNumber(static_cast<double>(s.first)));
        cJSON_AddItemToArray(pair, cJSON_CreateNumber(static_cast<double>(s.last)));
        cJSON_AddItemToArray(spans, pair);
    }
    JsonText text(cJSON_PrintUnformatted(root.get()));
    return text ? std::string(text.get()) : std::string();
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        // Leaves the other object with -1, so that only one of the two closes the descriptor.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Notes how far into a page the block starts, so that page boundaries of the file can fall on page
// boundaries in memory. With an alignment of 4096, offset 10000 gives 1808. Call it before
// reserve(), which counts start_ into the allocation.
void BlockBuffer::place_at(std::uint64_t file_offset) {
    start_ = static_cast<std::size_t>(file_offset % kAlignment);
    capacity_ = 0;
    size_ = 0;
}

// The size decides how the memory is freed and must split at the same threshold as in reserve(),
// since mapped memory cannot go to operator delete. The budget gets its bytes back only after the
// memory is gone, and must outlive the buffer.
void BlockRelease::operator()(char* p) const {
    if (size >= BlockBuffer::kMappedFrom) {
        ::munmap(p, size);
    } else {
        ::operator delete[](p, std::align_val_t{BlockBuffer::kAlignment});
    }
    if (budget)
        budget->give(size);
}

// Makes room for `capacity` bytes behind start_, keeping the present allocation if it is large
// enough; the old contents count as gone either way. With an alignment of 4096, start_ 1808 and
// capacity 8192 need 10000 bytes, rounded up to 12288. Returns false when the budget refuses, and
// throws when the system has no memory.
bool BlockBuffer::reserve(std::size_t capacity, BodyBudget* budget) {
    // Whole pages, so a direct write never reaches past the allocation.
    const std::size_t needed = (start_ + capacity + kAlignment - 1) / kAlignment * kAlignment;
    if (needed > allocated()) {
        // The old memory goes back first, so growing does not count both blocks against the budget
        // at once.
        data_.reset();
        capacity_ = 0;
        size_ = 0;
        if (budget && !budget->take(needed))
            return false;
        char* p = nullptr;
        if (needed >= kMappedFrom) {
            void* mapped =
                ::mmap(nullptr, needed, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            p = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
        } else {
            p = static_cast<char*>(
                ::operator new[](needed, std::align_val_t{kAlignment}, std::nothrow));
        }
        if (!p) {
            // No BlockRelease owns these bytes yet, so they are returned by hand.
            if (budget)
                budget->give(needed);
            throw std::bad_alloc();
        }
        data_ = std::unique_ptr<char[], BlockRelease>(p, BlockRelease{needed, budget});
    }
    capacity_ = capacity;
    size_ = 0;
    return true;
}

Session::Session(std::string id, SessionInfo info, std::filesystem::path meta_path,
                 std::filesystem::path data_path, SpanSet held, std::size_t max_spans)
    : id_(std::move(id)),
      info_(std::move(info)),
      meta_path_(std::move(meta_path)),
      data_path_(std::move(data_path)),
      max_spans_(max_spans),
      held_(std::move(held)) {}

SpanSet Session::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

bool Session::complete() const {
    std::lock_guard lock(mutex_);
    return complete_locked();
}

// Complete means one single span over the whole file: 0-999 for a size of 1000. The caller holds
// mutex_.
bool Session::complete_locked() const {
    return held_.size() == 1 && held_.spans().front() == Span{0, info_.size - 1};
}

// Takes the spans as an argument so that a new set can reach the disk before held_ changes. The
// caller holds mutex_.
bool Session::save_locked(const SpanSet& held) const {
    const std::string text = record_text(info_, held);
    return !text.empty() && replace_file(meta_path_, text);
}

// `bytes` must not be empty, or `last` would fall below `first`. write_mutex_ is held throughout,
// mutex_ only around the spans and the saving of the record, so held() and complete() need not
// wait for the data writes. A block sent twice is compared and taken again without a write.
BlockOutcome Session::write_block(std::uint64_t first, std::string_view bytes) {
    const std::uint64_t last = first + bytes.size() - 1;
    std::lock_guard writing(write_mutex_);
    std::vector<Span> gaps;
    bool complete = false;
    {
        std::lock_guard lock(mutex_);
        complete = complete_locked();
        // With 0-99 held, a block 50-149 has the gap 100-149: 50-99 is compared and the rest
        // written. A complete file has no gaps, so the whole block is compared.
        gaps = complete ? std::vector<Span>{} : held_.gaps(first, last);
        // Refused before any byte is written. The count is the one after the add, so a block that
        // brings no further span still passes at the limit.
        if (!complete && held_.count_after_add(first, last) > max_spans_)
            return BlockOutcome::kTooManySpans;
    }
    // Held bytes never change once written, and only this writer adds spans, so they can be read
    // outside the hold on the spans.
    const std::optional<bool> same = matches_held(first, bytes, gaps);
    if (!same)
        return BlockOutcome::kStorageFailed;
    if (!*same)
        return BlockOutcome::kDiffersFromHeld;
    if (complete)
        return BlockOutcome::kCompleted;
    if (gaps.empty())
        return BlockOutcome::kTaken;
    UniqueFd data(::open(data_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!data)
        return BlockOutcome::kStorageFailed;
    UniqueFd direct;
    for (const Span& gap : gaps) {
        const std::string_view piece = bytes.substr(gap.first - first, gap.last - gap.first + 1);
        // A false from write_direct() is no error yet: write_all() then puts the whole piece in
        // the same place through the page cache. Only if that fails too is the block given up.
        if (!write_direct(data.get(), direct, gap.first, piece) &&
            !write_all(data.get(), piece, static_cast<off_t>(gap.first))) {
            return BlockOutcome::kStorageFailed;
        }
    }

    // Only this writer changes the spans, so the check above still holds.
    std::lock_guard lock(mutex_);
    // The data is written by now; the spans change in a copy that replaces held_ only once it is
    // saved. If saving fails, held_ stays as it was, the new bytes do not count as held, and
    // sending the block again writes them again.
    SpanSet next = held_;
    next.add(first, last);
    if (!save_locked(next))
        return BlockOutcome::kStorageFailed;
    held_ = std::move(next);
    return complete_locked() ? BlockOutcome::kCompleted : BlockOutcome::kTaken;
}

// Returns false at the first difference, nullopt when held bytes cannot be read, and true also
// when nothing of the block is held. For a block 0-299 with the gap 100-199 it compares 0-99,
// jumps to 200 and compares 200-299.
std::optional<bool> Session::matches_held(std::uint64_t first, std::string_view bytes,
                                          const std::vector<Span>& gaps) const {
    const std::uint64_t end = first + bytes.size();
    UniqueFd data;
    std::string held;
    std::uint64_t at = first;
    // The held parts are what lies between the gaps (and after the last one).
    for (std::size_t i = 0; at < end; ++i) {
        const std::uint64_t held_end = i < gaps.size() ? gaps[i].first : end;
        while (at < held_end) {
            // Opened only when there is something to compare, so a wholly new block costs no extra
            // open.
            if (!data) {
                data = UniqueFd(::open(data_path_.c_str(), O_RDONLY | O_CLOEXEC));
                if (!data)
                    return std::nullopt;
            }
            // At most 256 KiB at a time, whatever the size of the block.
            held.resize(static_cast<std::size_t>(std::min<std::uint64_t>(held_end - at, 1 << 18)));
            const ssize_t n = ::pread(data.get(), held.data(), held.size(), static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            // Reading 0 bytes means the data file ends before a span the record claims, which is a
            // storage failure and not a difference.
            if (n <= 0)
                return std::nullopt;
            if (bytes.substr(at - first, static_cast<std::size_t>(n)) !=
                std::string_view(held.data(), static_cast<std::size_t>(n)))
                return false;
            at += static_cast<std::uint64_t>(n);
        }
        if (i < gaps.size())
            at = gaps[i].last + 1;
    }
    return true;
}

bool Session::write_direct(int data, UniqueFd& direct, std::uint64_t first,
                           std::string_view bytes) {
    // Copying every block into the page cache costs the service about as much CPU as digesting it;
    // a direct write hands the whole pages of the block to the disk instead, and only the partial
    // pages at either end take the page cache. Reads of the file stay coherent either way.
    constexpr std::uint64_t page = BlockBuffer::kAlignment;
    const std::uint64_t end = first + bytes.size();
    const std::uint64_t inner_first = (first + page - 1) / page * page;
    const std::uint64_t inner_end = end / page * page;
    // A block within one page has no whole page inside: for 100-199 the start rounds up to 4096
    // and the end down to 0. Leaving here also keeps the subtraction below from wrapping.
    // Otherwise, bytes 1000-9999 split into a head of 3096 bytes, an inner part of 4096 and a tail
    // of 1808.
    if (direct_refused_.load(std::memory_order_relaxed) || inner_first >= inner_end)
        return false;
    const std::string_view head = bytes.substr(0, inner_first - first);
    const std::string_view inner = bytes.substr(head.size(), inner_end - inner_first);
    const std::string_view tail = bytes.substr(head.size() + inner.size());
    // Direct writes want the memory aligned as well as the offset and length.
    if (reinterpret_cast<std::uintptr_t>(inner.data()) % page != 0)
        return false;
    if (!direct) {
        // Not every file system takes direct writes (tmpfs on older kernels does not); then there
        // is only the page cache.
        direct = UniqueFd(::open(data_path_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
        if (!direct) {
            // EINVAL is how open() reports a file system without direct writes. After other
            // errors, such as running out of descriptors, the next piece tries again.
            if (errno == EINVAL)
                direct_refused_.store(true, std::memory_order_relaxed);
            return false;
        }
    }
    if (!write_all(direct.get(), inner, static_cast<off_t>(inner_first))) {
        // The page cache path then writes the whole piece again; only a refusal of direct writes
        // as such is remembered.
        if (errno == EINVAL)
            direct_refused_.store(true, std::memory_order_relaxed);
        return false;
    }
    return write_all(data, head, static_cast<off_t>(first)) &&
           write_all(data, tail, static_cast<off_t>(inner_end));
}

SessionStore::SessionStore(std::filesystem::path data_dir, std::size_t max_spans)
    : sessions_dir_(data_dir / "sessions"), max_spans_(max_spans) {
    std::error_code ec;
    fs::create_directories(sessions_dir_, ec);
    if (ec)
        throw std::runtime_error("cannot create " + sessions_dir_.string() + ": " + ec.message());

    const fs::path key_path = data_dir / "server.key";
    // The key is kept across restarts because the ids derive from it: under another key the same
    // info would get another id, and an upload request would no longer find its unfinished
    // session.
    if (auto key = read_small_file(key_path, 1024); key && key->size() == 32) {
        server_key_ = *key;
        return;
    }
    server_key_.resize(32);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(server_key_.data()), 32) != 1 ||
        !replace_file(key_path, server_key_)) {
        throw std::runtime_error("cannot create " + key_path.string());
    }
}

// The id becomes part of file names, so the check also keeps slashes and dots out of the paths
// built from it.
bool SessionStore::well_formed_id(std::string_view id) {
    if (id.size() != 40)
        return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string SessionStore::id_for(const SessionInfo& info) const {
    // Lengths first, so no two different infos can produce the same message.
    std::ostringstream message;
    // For example, "ab" and "c" give 2:ab1:c, while "a" and "bc" give 1:a2:bc. The size comes last
    // and needs no length.
    message << info.access_key.size() << ':' << info.access_key << info.filename.size() << ':'
            << info.filename << info.filekey.size() << ':' << info.filekey << info.size;
    return hex_lower(hmac_sha256(HmacKey{server_key_}, message.str())).substr(0, 40);
}

// Returns the existing session with its spans, or starts an empty one; a record that load_locked()
// does not accept counts as absent. The mutex is held from lookup to insertion, since two Session
// objects for one file would each have their own write_mutex_ and not keep their writers apart.
std::shared_ptr<Session> SessionStore::open(const SessionInfo& info) {
    const std::string id = id_for(info);
    std::lock_guard lock(mutex_);
    if (auto found = load_locked(id))
        return found;

    auto session = make_session(id, info, SpanSet{});
    if (!session)
        return nullptr;
    {
        std::lock_guard session_lock(session->mutex_);
        // Saved before the session enters the map, so an id that is handed out already has its
        // record on disk.
        if (!session->save_locked(SpanSet{}))
            return nullptr;
    }
    sessions_.emplace(id, session);
    return session;
}

// Unlike open(), it starts no new session, but it does load one that has only its record on disk.
std::shared_ptr<Session> SessionStore::find(std::string_view id) {
    if (!well_formed_id(id))
        return nullptr;
    std::lock_guard lock(mutex_);
    return load_locked(std::string(id));
}

// The caller holds mutex_. Returns null for a missing record and for one that fails a check,
// without telling the two apart.
std::shared_ptr<Session> SessionStore::load_locked(const std::string& id) {
    if (auto it = sessions_.find(id); it != sessions_.end())
        return it->second;

    const fs::path meta_path = sessions_dir_ / (id + ".json");
    // The record holds at most a few hundred thousand spans; anything far larger is not ours.
    const auto text = read_small_file(meta_path, std::size_t{64} << 20);
    if (!text)
        return nullptr;
    JsonPtr root(cJSON_ParseWithLength(text->data(), text->size()));
    if (!root)
        return nullptr;
    const cJSON* access_key = cJSON_GetObjectItemCaseSensitive(root.get(), "access_key");
    const cJSON* filename = cJSON_GetObjectItemCaseSensitive(root.get(), "filename");
    const cJSON* filekey = cJSON_GetObjectItemCaseSensitive(root.get(), "filekey");
    const auto size = exact_count(cJSON_GetObjectItemCaseSensitive(root.get(), "size"));
    const cJSON* spans = cJSON_GetObjectItemCaseSensitive(root.get(), "spans");
    // A size of 0 is refused because complete_locked() takes size - 1, which would wrap.
    if (!cJSON_IsString(access_key) || !cJSON_IsString(filename) || !cJSON_IsString(filekey) ||
        !size || *size == 0 || !cJSON_IsArray(spans)) {
        return nullptr;
    }
    SpanSet held;
    const cJSON* pair = nullptr;
    cJSON_ArrayForEach(pair, spans) {
        const auto first = exact_count(cJSON_GetArrayItem(pair, 0));
        const auto last = exact_count(cJSON_GetArrayItem(pair, 1));
        // One bad pair rejects the whole record. `last` is inclusive, so for a size of 1000 it may
        // be 999 at most.
        if (!first || !last || *first > *last || *last >= *size)
            return nullptr;
        held.add(*first, *last);
    }
    SessionInfo info{access_key->valuestring, filename->valuestring, filekey->valuestring, *size};
    auto session = make_session(id, std::move(info), std::move(held));
    if (!session)
        return nullptr;
    sessions_.emplace(id, session);
    return session;
}

// Opens the data file without truncating it, so a loaded session keeps its bytes. Adding the
// session to the map is left to the caller.
std::shared_ptr<Session> SessionStore::make_session(const std::string& id, SessionInfo info,
                                                    SpanSet held) {
    const fs::path data_path = sessions_dir_ / (id + ".data");
    // The data file exists from the start, as the layout promises; it is closed again at once.
    if (!UniqueFd(::open(data_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)))
        return nullptr;
    return std::make_shared<Session>(id, std::move(info), sessions_dir_ / (id + ".json"), data_path,
                                     std::move(held), max_spans_);
}

}  // namespace vod_service
