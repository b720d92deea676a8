// What the service makes of a request: what its header asks for, and the answer once its body
// is in.
#pragma once

#include "service.h"
#include "session_store.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

namespace vod_service {

enum class Kind { kUpload, kSceneQuery, kBlock, kDiscard, kDownload, kRefused };

// What a request header asks for.
struct Request {
    Kind kind = Kind::kRefused;
    int refusal = 404;               // kRefused
    ContentRange range;              // kSceneQuery, kBlock
    std::string session_id;          // kSceneQuery, kBlock, kDownload
    std::uint64_t block_number = 0;  // kBlock, counted from 1
    std::string digest;              // kBlock: its Content-MD5
};

struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string range;              // the Range header of a 308
    std::shared_ptr<Session> file;  // a download: the session's finished file is the body
    bool close = false;             // the request's body is left unread: nothing can follow it
    int retry_after = 0;            // seconds; sent as Retry-After when above 0
};

Answer status_only(int status, bool close = false);

// Classifies request headers and answers requests from the sessions and the accounts. Every
// member may be called from any thread.
class Requests {
  public:
    // `options` must outlive it.
    Requests(const Options& options, std::unordered_map<std::string, std::string> accounts);

    Request classify(boost::beast::http::verb method, const std::string& path,
                     const boost::beast::http::fields& fields);
    bool drops(const Request& request) const {
        return request.kind == Kind::kBlock &&
               options_.drop_blocks.count(request.block_number) != 0;
    }
    bool stalls(const Request& request) const {
        return request.kind == Kind::kBlock &&
               options_.stall_blocks.count(request.block_number) != 0;
    }
    Answer answer_upload(std::string_view body);
    Answer answer_scene(const Request& request, std::string_view body);
    Answer answer_block(const Request& request, std::string_view body, const std::string& md5);
    Answer answer_download(const Request& request);

    // The base of the URLs handed out; set before serving starts.
    std::string base_url;

  private:
    std::string download_url(const Session& session) const;

    const Options& options_;
    const std::unordered_map<std::string, std::string> accounts_;
    SessionStore store_;
    std::atomic<std::uint64_t> block_requests_{0};
};

}  // namespace vod_service
