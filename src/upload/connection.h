// One channel of an upload task: sends one byte range of the file as consecutive blocks, one
// block request at a time, and reports once. Once a block's body is out and it waits for its
// answer, the next ones are read and digested on the loader thread. Network thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_range.h"
#include "net/http_file_uploader.h"

namespace quilloncloudpublish {

// Hears its block requests through http_client::listener.
class connection : private http_client::listener {
  public:
    // What the task that owns a connection hears of it, on the network thread (the rule of
    // quilloncloud/engine_callbacks.h holds).
    class listener {
      public:
        // A block's counters moved. Runs inside libcurl's own callback: it must not destroy the
        // connection.
        virtual void on_connection_progress(connection& c) = 0;
        // A block was confirmed (sent() has grown), before the next one starts. It must not
        // destroy the connection, but may split its range.
        virtual void on_connection_block(connection& c) = 0;
        // The blocks read ahead are running low while a block is on its way: the listener has
        // them read, through top_up() of this connection and of any others it has, in one go.
        // Runs inside libcurl's own callback: it must not destroy the connection.
        virtual void on_connection_reads_low(connection& c) = 0;
        // Once: 0 when the range is delivered, else a status code. May destroy the connection.
        virtual void on_connection_done(connection& c, int status) = 0;

      protected:
        ~listener() = default;
    };

    // Every block is read from file_path only while it is still the file identified as expected.
    // read_ahead (1 to max_read_ahead) is how many blocks it keeps read or being read beyond the
    // one it sends: blocks read together are digested side by side for about the price of one,
    // and each holds a block's memory.
    connection(const std::string& file_path, const file_identity& expected,
               const std::string& upload_url, const byte_range& range, int32_t block_size,
               const transfer_options& options, int read_ahead = 1);
    static constexpr int max_read_ahead = 8;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    // Cancels the block in flight without any report.
    virtual ~connection();

    // Who hears of this connection; it must outlive it.
    void set_listener(listener* owner) { _listener = owner; }

    // Starts the next block, at once when it has been read ahead, else as soon as it is read;
    // false when the range is fully confirmed.
    bool upload_next_block();
    // The next block to send; false when the range is fully confirmed.
    bool next_block(byte_range& out) const;
    // Adds to reads what this connection still has to read to hold read_ahead blocks ahead, and
    // counts them as being read; handed to block_loader::load_together.
    void top_up(std::vector<block_loader::read_request>& reads);
    // From now on keeps read_ahead blocks ahead (1 to max_read_ahead); blocks already read or
    // being read stay until sent.
    void set_read_ahead(int read_ahead);

    const byte_range& range() const { return _range; }
    // Bytes at the end of the range that no block has been sent or read for yet.
    uint64_t free_tail() const;
    // Hands the later half of the free tail (whole blocks) to another connection: the range
    // ends where `given` begins. False, with nothing changed, when that tail holds less than
    // two blocks.
    bool split_tail(byte_range& given);
    // Bytes of the range the service has confirmed. 64-bit: ranges of 2 GiB and more are fine.
    int64_t sent() const { return _sent; }
    // Body bytes the block in flight has sent so far (0 without one).
    uint64_t block_uploaded_now() const { return _uploader ? _uploader->uploaded_now() : 0; }
    bool has_block() const { return _uploader != nullptr; }
    std::string url() const { return _url; }
    // The service answered a block of this range with 200: it holds the whole file.
    bool file_complete() const { return _file_complete; }
    // Why the range failed, once it has; empty before.
    const std::string& failure_reason() const { return _failure_reason; }
    // The failure was the link's, or the service's for the moment: worth trying again.
    bool transient_failure() const { return _transient_failure; }
    // The failure was the link's: no answer came (see is_link_failure).
    bool link_failure() const { return _link_failure; }
    // The wait the service asked for with its failure, if it did.
    std::optional<int64_t> retry_after() const { return _retry_after; }

  private:
    void on_http_progress(http_client& client, uint64_t download_now, uint64_t download_total,
                          uint64_t upload_now, uint64_t upload_total) override;
    void on_http_done(http_client& client, CURLcode result, int http_status) override;
    void report(int status);
    void drop_uploader();
    // The block that starts at byte pos of the range, if any.
    bool block_at(int64_t pos, byte_range& out) const;
    void start_block(std::shared_ptr<loaded_block> block);
    // Asks the loader for block and, reading ahead, the ones after it.
    void request_blocks(const byte_range& block);
    block_loader::read_request read_of(const byte_range& block);
    // Where the next block to read starts: past every block sent, sending, read or being read.
    uint64_t read_end() const;
    void on_block_loaded(std::shared_ptr<loaded_block> block);

    std::string _file_path;
    file_identity _expected;
    std::string _upload_url;
    byte_range _range;
    int64_t _sent = 0;
    std::string _url;
    bool _file_complete = false;
    bool _transient_failure = false;
    bool _link_failure = false;
    std::optional<int64_t> _retry_after;
    std::string _failure_reason;
    std::unique_ptr<http_file_uploader> _uploader;
    // The block request whose handler is running: kept alive until that handler has returned.
    std::unique_ptr<http_file_uploader> _finished_uploader;
    // The next blocks, read ahead, in the order they are sent.
    std::deque<std::shared_ptr<loaded_block>> _ready;
    // The blocks the loader is reading for this connection.
    std::vector<byte_range> _loading;
    // The next block is due: it starts the moment it has been read.
    bool _waiting_for_block = false;
    // Lets the loader and queued hand-overs find out whether this connection still exists.
    std::shared_ptr<connection*> _alive;
    listener* _listener = nullptr;
    int32_t _block_size;
    transfer_options _options;
    int _read_ahead;
};

}  // namespace quilloncloudpublish
