// The request that carries one block of a file: read into memory once, digested with MD5, and
// posted with its Content-Range. Network thread only; the block may have been read elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/byte_range.h"
#include "net/block_loader.h"
#include "net/http_client.h"

namespace quilloncloudpublish {

class async_core;

// "bytes FIRST-LAST/TOTAL" for a block of size bytes read at offset.
std::string content_range_text(uint64_t offset, int64_t size, int64_t total);

class http_file_uploader : public http_client {
  public:
    // With expected, every read of the block (a rewind included) insists on that file.
    http_file_uploader(const std::string& upload_url, const std::string& file_path,
                       const byte_range& block, std::optional<file_identity> expected = {});
    ~http_file_uploader() override;

    // Reads the block and posts it. When the block cannot be read, the done handler later gets
    // CURLE_READ_ERROR and status 0 without any network traffic.
    void start();
    // Posts a block already read and digested (for this request's range); a block that could
    // not be read ends as above.
    void start(std::shared_ptr<loaded_block> block);

    // Body bytes sent so far by the request in flight.
    uint64_t uploaded_now() const { return _uploaded_now; }
    // True once libcurl has sent the whole body; the block's memory is released by then.
    bool body_sent() const { return _body_sent; }
    // The "url" member of the JSON answer, or empty.
    std::string response_url() const;
    // Frees the buffered block before the request is abandoned.
    void discard_block();

    const byte_range& block_range() const { return _block_range; }
    // Bytes the request's body and Content-Range carried: all the service can have confirmed.
    int32_t sent_size() const { return _sent_size; }

  protected:
    void on_progress(uint64_t download_now, uint64_t download_total, uint64_t upload_now,
                     uint64_t upload_total) override;
    void on_done(CURLcode result, int http_status) override;

  private:
    struct block_reader {
        std::shared_ptr<loaded_block> block;
        int32_t position = 0;
    };

    static size_t read_callback(char* destination, size_t size, size_t count, void* user) noexcept;
    // libcurl rewinds a body to send it again on a fresh connection when a kept-alive one was
    // closed under it. The block may be freed by then: it is read again, and must be the same.
    static int seek_callback(void* user, curl_off_t offset, int origin) noexcept;

    std::string _file_path;
    byte_range _block_range;
    block_reader _reader;
    std::optional<file_identity> _expected;
    // The digest and length the request announced; a block read again must match them.
    std::string _sent_md5;
    int32_t _sent_size = 0;
    uint64_t _uploaded_now = 0;
    bool _body_sent = false;
    // The core the request runs on, for its shared upload budget.
    async_core* _core = nullptr;
};

}  // namespace quilloncloudpublish
