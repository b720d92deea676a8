#include "upload/connection.h"

#include <algorithm>
#include <cassert>
#include <ctime>

#include "base/helpers.h"
#include "net/async_core.h"
#include "quilloncloud/status_codes.h"
#include "upload/retry_policy.h"

namespace quilloncloudpublish {

connection::connection(const std::string& file_path, const file_identity& expected,
                       const std::string& upload_url, const byte_range& range, int32_t block_size,
                       const transfer_options& options, int read_ahead)
    : _file_path(file_path),
      _expected(expected),
      _upload_url(upload_url),
      _range(range),
      _alive(std::make_shared<connection*>(this)),
      _block_size(block_size),
      _options(options),
      _read_ahead(std::clamp(read_ahead, 1, max_read_ahead)) {}

connection::~connection() {
    drop_uploader();
}

void connection::drop_uploader() {
    if (_uploader) {
        _uploader->discard_block();
        _uploader->reset();
        _uploader.reset();
    }
}

bool connection::block_at(int64_t pos, byte_range& out) const {
    const auto length = static_cast<int64_t>(_range.length);
    if (pos >= length)
        return false;
    const int64_t size = std::max<int64_t>(std::min<int64_t>(length - pos, _block_size), 0);
    out = byte_range{_range.offset + static_cast<uint64_t>(pos), static_cast<uint64_t>(size)};
    assert(out.length > 0 && "block_range.length() > 0");
    return true;
}

uint64_t connection::read_end() const {
    uint64_t busy_end = _range.offset + static_cast<uint64_t>(_sent);
    if (_uploader)
        busy_end = std::max(busy_end, _uploader->block_range().end());
    for (const byte_range& loading : _loading)
        busy_end = std::max(busy_end, loading.end());
    for (const auto& ready : _ready)
        busy_end = std::max(busy_end, ready->range.end());
    return busy_end;
}

uint64_t connection::free_tail() const {
    const uint64_t busy_end = read_end();
    return _range.end() > busy_end ? _range.end() - busy_end : 0;
}

bool connection::split_tail(byte_range& given) {
    const uint64_t tail = free_tail();
    const auto block = static_cast<uint64_t>(_block_size);
    const uint64_t tail_blocks = (tail + block - 1) / block;
    if (tail_blocks < 2)
        return false;
    // This connection is already going; the other still has to start, so it gets the smaller
    // half when the blocks do not divide evenly.
    const uint64_t kept = tail_blocks - tail_blocks / 2;
    const uint64_t split_at = _range.end() - tail + kept * block;
    if (split_at >= _range.end())
        return false;
    given = byte_range{split_at, _range.end() - split_at};
    _range.length = split_at - _range.offset;
    return true;
}

bool connection::next_block(byte_range& out) const {
    return block_at(_sent, out);
}

bool connection::upload_next_block() {
    assert(async_core::in_loop_thread() && "network thread only");
    byte_range block;
    if (!next_block(block))
        return false;
    drop_uploader();
    _waiting_for_block = true;
    if (!_ready.empty() && _ready.front()->range == block) {
        auto ready = std::move(_ready.front());
        _ready.pop_front();
        start_block(std::move(ready));
    } else if (std::find(_loading.begin(), _loading.end(), block) == _loading.end()) {
        // Read ahead for another position (a block is being sent again): start over from here.
        _ready.clear();
        _loading.clear();
        request_blocks(block);
    }
    return true;
}

void connection::start_block(std::shared_ptr<loaded_block> block) {
    _waiting_for_block = false;
    const byte_range range = block->range;
    _uploader = std::make_unique<http_file_uploader>(_upload_url, _file_path, range, _expected);
    _uploader->set_options(_options);
    _uploader->set_listener(this);
    _uploader->start(std::move(block));
}

void connection::top_up(std::vector<block_loader::read_request>& reads) {
    byte_range next;
    while (static_cast<int>(_loading.size() + _ready.size()) < _read_ahead &&
           block_at(static_cast<int64_t>(read_end() - _range.offset), next)) {
        _loading.push_back(next);
        reads.push_back(read_of(next));
    }
}

void connection::set_read_ahead(int read_ahead) {
    _read_ahead = std::clamp(read_ahead, 1, max_read_ahead);
}

block_loader::read_request connection::read_of(const byte_range& block) {
    std::weak_ptr<connection*> alive = _alive;
    // The core owns the loader and outlives it. Asking for the singleton from the loader thread
    // instead would wait on its lock while the core is being destroyed, and that destruction
    // waits for the loader.
    async_core* core = &async_core::instance();
    return block_loader::read_request{_file_path, block, alive,
                                      [alive, core](std::shared_ptr<loaded_block> loaded) {
                                          core->post([alive, loaded = std::move(loaded)]() mutable {
                                              if (auto self = alive.lock())
                                                  (*self)->on_block_loaded(std::move(loaded));
                                          });
                                      },
                                      _expected};
}

void connection::request_blocks(const byte_range& block) {
    _loading.push_back(block);
    std::vector<block_loader::read_request> reads{read_of(block)};
    top_up(reads);
    async_core::instance().loader().load_together(std::move(reads));
}

void connection::on_block_loaded(std::shared_ptr<loaded_block> block) {
    const auto asked = std::find(_loading.begin(), _loading.end(), block->range);
    if (asked == _loading.end())
        return;  // asked for before the connection moved on
    _loading.erase(asked);
    // In the order they are sent, even when a read asked for earlier comes in late.
    const auto later = std::find_if(_ready.begin(), _ready.end(), [&](const auto& ready) {
        return ready->range.offset > block->range.offset;
    });
    _ready.insert(later, std::move(block));
    if (_waiting_for_block)
        upload_next_block();
}

void connection::on_http_progress(http_client&, uint64_t, uint64_t, uint64_t, uint64_t) {
    // Read the following blocks while this one's answer is on its way: the service still has to
    // take in, digest and store it. Asked for only once one is left of those read ahead (none
    // when only one is read ahead), so that they are read, and digested, several at a time.
    if (_listener && _uploader && _uploader->body_sent() &&
        static_cast<int>(_loading.size() + _ready.size()) <= std::min(_read_ahead - 1, 1) &&
        free_tail() > 0)
        _listener->on_connection_reads_low(*this);
    if (_listener)
        _listener->on_connection_progress(*this);
}

void connection::report(int status) {
    if (_listener)
        _listener->on_connection_done(*this, status);  // last: may destroy this connection
}

void connection::on_http_done(http_client&, CURLcode result, int http_status) {
    assert(async_core::in_loop_thread() && "network thread only");
    // The answered request is finished with; park it so the next block can take its place while
    // its own handler is still on the stack.
    _finished_uploader = std::move(_uploader);
    if (result != CURLE_OK) {
        _failure_reason = _finished_uploader->error_text();
        _transient_failure = result != CURLE_READ_ERROR;
        _link_failure = is_link_failure(result);
        report(result == CURLE_READ_ERROR ? status_read_local_file_failed : status_network_error);
        return;
    }
    if (http_status != 200 && http_status != 206)
        _failure_reason = format_text("a block was answered with HTTP %d", http_status);
    switch (http_status) {
        case 200:
            _url = _finished_uploader->response_url();
            _file_complete = true;
            [[fallthrough]];
        case 206: {
            // Only what the request carried is confirmed, whatever range the block was meant to
            // cover; a shortfall is sent again rather than taken as held.
            const int32_t confirmed = _finished_uploader->sent_size();
            if (confirmed <= 0) {
                _failure_reason = "a block was confirmed without any of its bytes";
                report(status_read_local_file_failed);
                return;
            }
            _sent += confirmed;
            if (_listener)
                _listener->on_connection_block(*this);
            if (_sent < static_cast<int64_t>(_range.length)) {
                upload_next_block();
            } else {
                report(status_success);
            }
            return;
        }
        case 401:
            report(status_checksum_error);
            return;
        case 403:
            report(status_request_timeout);
            return;
        case 409:
            // The service holds other bytes where this block goes: sending it again cannot help.
            _failure_reason =
                "the service holds different bytes for this part of the file: the file changed "
                "since its upload began, or another file has the same name, size and file key. "
                "Upload it under another file key, or with none";
            report(status_file_changed);
            return;
        default:
            // A service busy or failing for the moment is asked again; any other answer (a
            // session it does not know, a request it refuses) would only be given again.
            _transient_failure = is_transient_http_status(http_status);
            _retry_after =
                retry_after_ms(http_status, _finished_uploader->response_header("Retry-After"),
                               static_cast<int64_t>(std::time(nullptr)));
            report(status_server_internal_error);
            return;
    }
}

}  // namespace quilloncloudpublish
