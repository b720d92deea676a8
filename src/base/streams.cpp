/*
 * Gives memory buffers and file descriptors one read, write and seek interface. To load a file,
 * the code opens a descriptor, hands it to a file_stream that closes it, and copies size() bytes
 * into a memory_stream. That stream keeps its content in one realloc'd block, often larger than
 * the size, and resize_buffer does all the growing. Refused reads give 0, while a resize that
 * fails throws.
 */
#include "base/streams.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exceptions.h"

namespace quilloncloudpublish {

int file_open(const std::string& path, int mode) {
    const int access = mode & 0x03;
    const int sharing = mode & 0xF0;
    // open_read | share_deny_write is 0x20: access 0, sharing 0x20. An access of 3 must stop here,
    // as it would index past access_flags.
    if (access > open_read_write || sharing > share_deny_none)
        return invalid_handle;
    // c_str() would end at the embedded null and open a different, shorter path.
    if (path.find('\0') != std::string::npos)
        return invalid_handle;

    static constexpr int access_flags[] = {O_RDONLY, O_WRONLY, O_RDWR};
    int handle;
    do {
        handle = ::open(path.c_str(), access_flags[access] | O_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0)
        return invalid_handle;

    // Only files are streams: a directory opens fine for reading on Linux but reads nothing.
    struct stat info {};
    if (::fstat(handle, &info) != 0 || S_ISDIR(info.st_mode)) {
        // info starts zeroed, so a failed fstat does not look like a directory and keeps its own
        // errno. It is saved because close may overwrite it.
        const int saved = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(handle);
        errno = saved;
        return invalid_handle;
    }
    return handle;
}

// Measures by seeking to the end and back. A file_stream without a handle gives -1 here, which
// load_from_stream rejects.
int64_t stream::size() {
    const int64_t position = seek(0, from_current);
    const int64_t result = seek(0, from_end);
    seek(position, from_beginning);
    return result;
}

void stream::set_size(int64_t) {}

// ---------------------------------------------------------------------------------------------

memory_stream::memory_stream(int32_t growth_step)
    : _growth_step(growth_step > 0 ? growth_step : 1) {}

memory_stream::~memory_stream() {
    _memory.reset();
    _capacity = _size = _position = 0;
}

// Changes the capacity only; callers adjust _size and _position. It throws before changing
// anything, so they call it first.
void memory_stream::resize_buffer(int64_t requested) {
    if (requested < 0 || requested > max_size)
        throw memory_exception("Out of memory.");

    int64_t n = requested;
    // With a step of 1024, 1500 becomes (1500 + 1023) / 1024 * 1024 = 2048. A request equal to the
    // current size is not rounded, so set_capacity can trim spare bytes.
    if (n > 0 && n != _size) {
        n = (n + _growth_step - 1) / _growth_step * _growth_step;
        // Rounding up must not push the capacity past what the 32-bit fields can hold.
        if (n > max_size)
            n = max_size;
    }
    if (n == _capacity)
        return;
    // Kept apart because what realloc does with size 0 depends on the implementation.
    if (n == 0) {
        _memory.reset();
        _capacity = 0;
        return;
    }
    void* grown = std::realloc(_memory.get(), static_cast<size_t>(n));
    if (!grown)
        throw memory_exception("Out of memory.");
    // realloc has freed or kept the old block: only the new one is owned now.
    static_cast<void>(_memory.release());
    _memory.reset(static_cast<char*>(grown));
    _capacity = static_cast<int32_t>(n);
}

void memory_stream::set_capacity(int32_t new_capacity) {
    resize_buffer(new_capacity);
    // A capacity below the size cuts the content.
    if (_size > _capacity)
        _size = _capacity;
}

// The position moves only when it would lie past the new end. load_from_stream uses this to make
// room, then fills the bytes itself.
void memory_stream::set_size(int64_t new_size) {
    const int32_t position = _position;
    resize_buffer(new_size);
    _size = static_cast<int32_t>(new_size);
    if (position > _size)
        _position = _size;
}

int32_t memory_stream::read(void* buffer, int32_t count) {
    if (_position < 0 || count < 0)
        return 0;
    // With size 10 and position 8, a request for 5 copies 2. A position past the end gives 0.
    const int64_t available = static_cast<int64_t>(_size) - _position;
    if (available <= 0)
        return 0;
    const int32_t n = static_cast<int32_t>(count < available ? count : available);
    if (n > 0)
        std::memcpy(buffer, _memory.get() + _position, static_cast<size_t>(n));
    _position += n;
    return n;
}

int32_t memory_stream::write(const void* buffer, int32_t count) {
    if (_position < 0 || count < 0)
        return 0;
    // With size 10, position 8 and count 5, end is 13 and becomes the new size; a write ending
    // inside the content leaves the size alone. The buffer grows before size and position change,
    // so a throw leaves both intact.
    const int64_t end = static_cast<int64_t>(_position) + count;
    if (end <= 0)
        return 0;
    if (end > max_size)
        throw memory_exception("Out of memory.");
    if (end > _size) {
        if (end > _capacity)
            resize_buffer(end);
        _size = static_cast<int32_t>(end);
    }
    if (count > 0)
        std::memcpy(_memory.get() + _position, buffer, static_cast<size_t>(count));
    _position = static_cast<int32_t>(end);
    return count;
}

// from_end with offset -4 and size 10 wraps round to 6. from_beginning with -1 leaves the position
// at -1, where read and write return 0. An unknown origin changes nothing.
int64_t memory_stream::seek(int64_t offset, int origin) {
    // Wrapping 32-bit arithmetic, done unsigned so that it is defined.
    const uint32_t low = static_cast<uint32_t>(offset);
    switch (origin) {
        case from_beginning:
            _position = static_cast<int32_t>(low);
            break;
        case from_current:
            _position = static_cast<int32_t>(static_cast<uint32_t>(_position) + low);
            break;
        case from_end:
            _position = static_cast<int32_t>(static_cast<uint32_t>(_size) + low);
            break;
        default:
            break;
    }
    return _position;
}

bool memory_stream::load_from_stream(stream& source) {
    try {
        const int64_t count = source.size();
        if (count < 0 || count > max_size)
            throw memory_exception("Out of memory.");
        // size() left the source where it was, so go to its start. The count is now fixed: bytes
        // appended later are ignored, and a source that shrinks ends as a short read.
        source.seek(0, from_beginning);
        set_size(count);
        if (count != 0) {
            const int32_t wanted = static_cast<int32_t>(count);
            int32_t done = 0;
            // A file may deliver less than asked per call; only a zero read is the end.
            while (done < wanted) {
                // Goes straight into the buffer, so this stream's own position does not advance.
                const int32_t got = source.read(_memory.get() + done, wanted - done);
                if (got <= 0)
                    break;
                done += got;
            }
            if (done != wanted)
                throw stream_exception("Stream read error.");
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool memory_stream::load_from_file(const std::string& path) {
    const int handle = file_open(path, open_read | share_deny_write);
    if (handle == invalid_handle)
        return false;
    file_stream file(path, handle);
    return load_from_stream(file);
}

// ---------------------------------------------------------------------------------------------

file_stream::file_stream(std::string file_name, int handle)
    : _file_name(std::move(file_name)), _handle(handle) {}

file_stream::~file_stream() {
    if (_handle != invalid_handle) {
        ::close(_handle);
        _handle = invalid_handle;
    }
}

// An error gives 0 just as the end of the file does.
int32_t file_stream::read(void* buffer, int32_t count) {
    if (_handle == invalid_handle || count < 0)
        return 0;
    ssize_t n;
    do {
        n = ::read(_handle, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<int32_t>(n);
}

int32_t file_stream::write(const void* buffer, int32_t count) {
    if (_handle == invalid_handle || count < 0)
        return 0;
    ssize_t n;
    do {
        n = ::write(_handle, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<int32_t>(n);
}

int64_t file_stream::seek(int64_t offset, int origin) {
    if (_handle == invalid_handle)
        return -1;
    const off_t result = ::lseek(_handle, static_cast<off_t>(offset), origin);
    return result < 0 ? -1 : static_cast<int64_t>(result);
}

void file_stream::set_size(int64_t new_size) {
    if (_handle == invalid_handle) {
        throw file_exception(_file_name, EBADF, "Error setting file stream size.");
    }
    // Also moves the position to the new end, unlike memory_stream. A negative size reaches
    // neither system call, so errno would be stale and EINVAL is reported.
    if (new_size < 0 || ::lseek(_handle, static_cast<off_t>(new_size), SEEK_SET) < 0 ||
        ::ftruncate(_handle, static_cast<off_t>(new_size)) != 0) {
        const int error = new_size < 0 ? EINVAL : errno;
        throw file_exception(_file_name, error, "Error setting file stream size.");
    }
}

}  // namespace quilloncloudpublish
