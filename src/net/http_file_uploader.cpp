#include "net/http_file_uploader.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>

#include "base/helpers.h"
#include "base/streams.h"
#include "net/async_core.h"
#include "net/curl_option.h"
#include "qcp_common/c_handles.h"

namespace quilloncloudpublish {

namespace {
constexpr long upload_buffer_bytes = 1024 * 1024;
}  // namespace

std::string content_range_text(uint64_t offset, int64_t size, int64_t total) {
    const auto first = static_cast<int64_t>(offset);
    return format_text("bytes %s-%s/%s", int64_to_text(first).c_str(),
                       int64_to_text(first + size - 1).c_str(), int64_to_text(total).c_str());
}

http_file_uploader::http_file_uploader(const std::string& upload_url, const std::string& file_path,
                                       const byte_range& block,
                                       std::optional<file_identity> expected)
    : _file_path(file_path), _block_range(block), _expected(expected) {
    _url = upload_url;
}

http_file_uploader::~http_file_uploader() = default;

void http_file_uploader::start() {
    start(load_block(_file_path, _block_range, nullptr, _expected));
}

void http_file_uploader::start(std::shared_ptr<loaded_block> block) {
    assert(async_core::in_loop_thread() && "network thread only");
    abandon_handle();
    _reader.block = std::move(block);
    _reader.position = 0;
    if (_reader.block && _reader.block->out_of_descriptors) {
        // Nothing is wrong with the file: a transfer failure, tried again as one.
        _error_text = out_of_descriptors_text;
        fail_later(CURLE_FAILED_INIT);
        return;
    }
    if (!_reader.block || !_reader.block->ok) {
        _error_text = _reader.block && _reader.block->changed
                          ? "the local file changed during its upload"
                          : "the local file could not be read";
        fail_later(CURLE_READ_ERROR);
        return;
    }
    curl_easy_ptr handle = new_handle();
    if (!handle) {
        fail_later(CURLE_FAILED_INIT);
        return;
    }
    _core = &async_core::instance();
    const loaded_block& loaded = *_reader.block;
    _sent_md5 = loaded.md5;
    _sent_size = loaded.size;
    header_map headers;
    headers["Content-Type"] = "application/octet-stream";
    headers["Content-MD5"] = loaded.md5;
    headers["Content-Length"] = int_to_text(loaded.size);
    headers["Content-Range"] =
        content_range_text(_block_range.offset, loaded.size, loaded.file_size);
    curl_options options(handle.get());
    options.set(CURLOPT_READFUNCTION, &http_file_uploader::read_callback)
        .set(CURLOPT_READDATA, this)
        .set(CURLOPT_SEEKFUNCTION, &http_file_uploader::seek_callback)
        .set(CURLOPT_SEEKDATA, this)
        // libcurl moves a body through a buffer of 64 KiB by default: one read callback, one send
        // and one pass of the network loop each. A larger one takes a block in a few sends.
        .set(CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_bytes)
        // The length is known: say so, rather than letting the body go out chunked.
        .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(loaded.size));
    set_request_headers(options, headers);
    if (!options.outcome()) {
        _error_text = options.outcome().reason();
        fail_later(CURLE_FAILED_INIT);
        return;
    }
    submit(std::move(handle));
}

size_t http_file_uploader::read_callback(char* destination, size_t size, size_t count,
                                         void* user) noexcept {
    auto* self = static_cast<http_file_uploader*>(user);
    auto& reader = self->_reader;
    const size_t room = size * count;
    if (!reader.block || reader.position >= reader.block->size)
        return 0;
    size_t n = std::min(static_cast<size_t>(reader.block->size - reader.position), room);
    if (self->_core) {
        // Every block of the engine draws on one budget; an empty one pauses this transfer
        // until the network loop sees enough again.
        n = self->_core->upload_rate().take(n, std::chrono::steady_clock::now());
        if (n == 0) {
            self->_core->pause_for_budget(self->handle_in_flight());
            return CURL_READFUNC_PAUSE;
        }
    }
    std::memcpy(destination, reader.block->data.get() + reader.position, n);
    reader.position += static_cast<int32_t>(n);
    return n;
}

int http_file_uploader::seek_callback(void* user, curl_off_t offset, int origin) noexcept {
    auto* self = static_cast<http_file_uploader*>(user);
    auto& reader = self->_reader;
    if (origin != SEEK_SET || offset < 0 || offset > self->_sent_size)
        return CURL_SEEKFUNC_CANTSEEK;
    try {
        if (!reader.block) {
            auto again = load_block(self->_file_path, self->_block_range, nullptr, self->_expected);
            if (!again->ok || again->size != self->_sent_size || again->md5 != self->_sent_md5)
                return CURL_SEEKFUNC_FAIL;
            reader.block = std::move(again);
        }
    } catch (const std::exception& e) {
        self->keep_failure_reason(e.what());
        return CURL_SEEKFUNC_FAIL;
    } catch (...) {
        return CURL_SEEKFUNC_FAIL;
    }
    reader.position = static_cast<int32_t>(offset);
    self->_body_sent = false;
    return CURL_SEEKFUNC_OK;
}

void http_file_uploader::on_progress(uint64_t, uint64_t, uint64_t upload_now, uint64_t) {
    _uploaded_now = upload_now;
    // Both counts: after a rewind libcurl may still report the previous attempt's bytes.
    if (_reader.block && _reader.position >= _reader.block->size &&
        upload_now >= static_cast<uint64_t>(_reader.block->size)) {
        // libcurl has had every byte: only a rare rewind reads the block again, and that reads
        // it from the file, so a connection holds one block, not the one in flight and the one
        // read ahead.
        _body_sent = true;
        discard_block();
    }
}

std::string http_file_uploader::response_url() const {
    json_ptr root(cJSON_ParseWithLength(response_body().data(), response_body().size()));
    if (!root)
        return {};
    const cJSON* url = cJSON_GetObjectItem(root.get(), "url");
    if (!cJSON_IsString(url) || !url->valuestring || !is_http_url(url->valuestring))
        return {};
    return url->valuestring;
}

void http_file_uploader::on_done(CURLcode, int) {
    // The connection keeps a finished request while its next block starts; an answer that came
    // before the whole body went out (an early refusal) leaves a block to free here.
    discard_block();
}

void http_file_uploader::discard_block() {
    _reader.block.reset();
    _reader.position = 0;
}

}  // namespace quilloncloudpublish
