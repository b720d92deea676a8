// Byte streams over memory and over files. The INI reader loads whole files into a
// memory_stream; the block loader reads blocks of the file being uploaded through file_open
// and a file_stream.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/noncopyable.h"

namespace quilloncloudpublish {

// Origins of stream::seek; the values equal SEEK_SET, SEEK_CUR and SEEK_END.
enum : int {
    from_beginning = 0,
    from_current = 1,
    from_end = 2,
};

// Modes of file_open: one access value plus one sharing value. Linux has no mandatory sharing,
// so the sharing part is only checked for validity.
enum : int {
    open_read = 0x00,
    open_write = 0x01,
    open_read_write = 0x02,
    share_compat = 0x00,
    share_exclusive = 0x10,
    share_deny_write = 0x20,
    share_deny_read = 0x30,
    share_deny_none = 0x40,
};

constexpr int invalid_handle = -1;

// Opens an existing regular file (never creates one) and returns its descriptor, close-on-exec,
// or invalid_handle. An invalid access (mode & 3 above 2) or sharing part (mode & 0xF0 above
// 0x40) fails before the file system is touched; so does a directory. Any thread.
int file_open(const std::string& path, int mode);

// A stream is used by one thread at a time.
class stream {
  public:
    virtual ~stream() = default;

    virtual int32_t read(void* buffer, int32_t count) = 0;
    virtual int32_t write(const void* buffer, int32_t count) = 0;
    virtual int64_t seek(int64_t offset, int origin) = 0;
    // The size; the position is left where it was.
    virtual int64_t size();
    virtual void set_size(int64_t new_size);
};

// A growable buffer of at most 2147483647 bytes. Requests beyond that, like an allocation
// failure, throw memory_exception and leave the stream as it was.
class memory_stream : public stream {
  public:
    static constexpr int32_t max_size = 2147483647;

    // growth_step: the allocation granularity, a power of two.
    explicit memory_stream(int32_t growth_step);
    ~memory_stream() override;
    memory_stream(const memory_stream&) = delete;
    memory_stream& operator=(const memory_stream&) = delete;

    int32_t read(void* buffer, int32_t count) override;
    int32_t write(const void* buffer, int32_t count) override;
    // Uses the low 32 bits of the offset; the position is never clamped and may pass the size.
    int64_t seek(int64_t offset, int origin) override;
    int64_t size() override { return _size; }
    void set_size(int64_t new_size) override;

    // Replaces the content with the whole of source. False on any failure (too large, out of
    // memory, short read); the content may then be partly loaded.
    bool load_from_stream(stream& source);
    // The same from a file; false when it cannot be opened.
    bool load_from_file(const std::string& path);

    void set_capacity(int32_t new_capacity);

    // The buffer (null while the capacity is 0); owned by the stream.
    void* memory() const { return _memory.get(); }
    int32_t capacity() const { return _capacity; }
    int32_t position() const { return _position; }

  private:
    void resize_buffer(int64_t requested);

    // realloc'd, so freed with free.
    struct free_deleter {
        void operator()(char* memory) const noexcept { std::free(memory); }
    };
    std::unique_ptr<char, free_deleter> _memory;
    int32_t _capacity = 0;
    int32_t _size = 0;
    int32_t _position = 0;
    int32_t _growth_step;
};

// A file descriptor as a stream. Owns the descriptor and closes it on destruction. With an
// invalid handle every operation fails: read and write give 0, seek gives -1.
class file_stream : public stream, private noncopyable {
  public:
    file_stream(std::string file_name, int handle);
    ~file_stream() override;

    int32_t read(void* buffer, int32_t count) override;
    int32_t write(const void* buffer, int32_t count) override;
    // Returns the new position, or -1 when the system refuses.
    int64_t seek(int64_t offset, int origin) override;
    // Truncates or extends the file; throws file_exception when the system refuses.
    void set_size(int64_t new_size) override;

    int handle() const { return _handle; }
    const std::string& file_name() const { return _file_name; }

  private:
    std::string _file_name;
    int _handle;
};

}  // namespace quilloncloudpublish
