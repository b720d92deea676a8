/*
 * Turns a request header into a Request and, once the body is in, into an Answer. classify() works
 * from the method, path and header fields alone; the methods that need a session look it up again
 * by the id stored in the Request. An upload request opens a session and hands out its URL, scene
 * queries and blocks refer to that session, and once its file is complete they answer with the URL
 * that answer_download() serves. The session store and the counter of block requests are shared by
 * all connections.
 */
#include "requests.h"

#include "json_owner.h"

#include <chrono>
#include <optional>
#include <utility>

#include <cJSON.h>

namespace vod_service {
namespace {

namespace http = boost::beast::http;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Leaves out "status" without a value and "url" when empty. The HTTP status stays 200 even when
// the service status in the JSON reports a failure.
Answer json_answer(std::optional<int> service_status, const std::string& url) {
    JsonPtr root(cJSON_CreateObject());
    if (service_status)
        cJSON_AddNumberToObject(root.get(), "status", *service_status);
    if (!url.empty())
        cJSON_AddStringToObject(root.get(), "url", url.c_str());
    JsonText text(cJSON_PrintUnformatted(root.get()));
    Answer answer;
    answer.content_type = "application/json";
    answer.body = text ? text.get() : "{}";
    return answer;
}

}  // namespace

Answer status_only(int status, bool close) {
    Answer answer;
    answer.status = status;
    answer.close = close;
    return answer;
}

// Building the store creates its folder and server key, and throws when either cannot be made.
Requests::Requests(const Options& options, std::unordered_map<std::string, std::string> accounts)
    : options_(options),
      accounts_(std::move(accounts)),
      store_(options.data_dir, options.max_spans) {}

// Whatever matches no case keeps the defaults, kRefused with 404. Whether the session exists is
// left to the answer methods.
Request Requests::classify(http::verb method, const std::string& path, const http::fields& fields) {
    Request request;
    constexpr std::string_view kFiles = "/files/";
    constexpr std::string_view kUploads = "/u/";
    const std::string_view view = path;
    if (method == http::verb::get) {
        if (view.substr(0, kFiles.size()) == kFiles) {
            const std::string_view rest = view.substr(kFiles.size());
            // The id takes characters 0 to 39 and the slash is at 40; the size check keeps
            // rest[40] in bounds. The name after the slash is not compared: the id alone picks the
            // file.
            if (rest.size() > 40 && rest[40] == '/' &&
                SessionStore::well_formed_id(rest.substr(0, 40))) {
                request.kind = Kind::kDownload;
                request.session_id = rest.substr(0, 40);
            }
        }
        return request;
    }
    if (method != http::verb::post)
        return request;
    if (path == "/upload") {
        request.kind = Kind::kUpload;
    } else if (path == "/discard") {
        request.kind = Kind::kDiscard;
    } else if (view.substr(0, kUploads.size()) == kUploads &&
               SessionStore::well_formed_id(view.substr(kUploads.size()))) {
        // Parsed before the block is counted, so a header that does not parse gets 400 and uses up
        // no block number.
        const auto range = parse_content_range(fields["Content-Range"]);
        if (!range) {
            request.refusal = 400;
            return request;
        }
        request.range = *range;
        request.session_id = view.substr(kUploads.size());
        if (range->query) {
            request.kind = Kind::kSceneQuery;
        } else {
            request.kind = Kind::kBlock;
            // One atomic step gives each block request its own number, from 1. Refused blocks
            // count too, so a block that failed as number 3 has a new number when it is sent
            // again.
            request.block_number = ++block_requests_;
            request.digest = std::string(fields["Content-MD5"]);
        }
    }
    return request;
}

Answer Requests::answer_upload(std::string_view body) {
    if (options_.upload_status)
        return json_answer(*options_.upload_status, {});
    const SecretLookup secrets = [this](std::string_view access_key) -> std::optional<std::string> {
        const auto it = accounts_.find(std::string(access_key));
        if (it == accounts_.end())
            return std::nullopt;
        return it->second;
    };
    const TokenVerdict verdict =
        verify_upload_request(body, secrets, now_seconds(), options_.max_file_size);
    if (verdict.status != kStatusSuccess)
        return json_answer(verdict.status, {});

    const SessionInfo info{verdict.access_key, verdict.policy.filename, verdict.policy.filekey,
                           verdict.policy.filesize};
    // The same info leads to the same session, so a repeated upload request gets the same URL and
    // goes on from the bytes already held.
    const auto session = store_.open(info);
    if (!session)
        return json_answer(kStatusSystemError, {});
    return json_answer(kStatusSuccess, base_url + "/u/" + session->id());
}

Answer Requests::answer_scene(const Request& request, std::string_view body) {
    if (!body.empty())
        return status_only(400);
    if (options_.fail_scene)
        return status_only(*options_.fail_scene);
    const auto session = store_.find(request.session_id);
    if (!session)
        return status_only(404);
    if (request.range.total != session->info().size)
        return status_only(400);
    if (session->complete())
        return json_answer(std::nullopt, download_url(*session));
    // Not complete yet: the 308 carries the ranges held, from which the client can tell what is
    // still to be sent.
    Answer answer = status_only(308);
    answer.range = session->held().to_range_header();
    return answer;
}

Answer Requests::answer_block(const Request& request, std::string_view body,
                              const std::string& md5) {
    // The configured fault comes before every other check, and nothing of the block is stored.
    if (const auto fault = options_.fail_blocks.find(request.block_number);
        fault != options_.fail_blocks.end()) {
        return status_only(fault->second);
    }
    const auto session = store_.find(request.session_id);
    if (!session)
        return status_only(404);
    const ContentRange& range = request.range;
    // Both ends of the range are inclusive: 0-1023 needs a body of exactly 1024 bytes.
    if (range.total != session->info().size || range.last - range.first + 1 != body.size()) {
        return status_only(400);
    }
    const auto digest = parse_content_md5(request.digest);
    if (!digest)
        return status_only(400);
    // `md5` comes from the caller. A mismatch ends here, before any byte reaches the session.
    if (*digest != md5)
        return status_only(401);
    switch (session->write_block(range.first, body)) {
        case BlockOutcome::kTaken:
            return status_only(206);
        case BlockOutcome::kCompleted:
            return json_answer(std::nullopt, download_url(*session));
        case BlockOutcome::kTooManySpans: {
            Answer answer = status_only(400);
            answer.content_type = "text/plain";
            answer.body = "too many separate spans";
            return answer;
        }
        case BlockOutcome::kDiffersFromHeld: {
            // Not a checksum failure: the block is intact, it is another file's. Sending it again
            // can never succeed, which 409 says.
            Answer answer = status_only(409);
            answer.content_type = "text/plain";
            answer.body = "the block differs from the bytes already held for this file";
            return answer;
        }
        // Leaves the switch for the 500 below.
        case BlockOutcome::kStorageFailed:
            break;
    }
    return status_only(500);
}

// An unfinished file is answered like an unknown one. The answer shares ownership of the session,
// which keeps it alive while the file is being sent.
Answer Requests::answer_download(const Request& request) {
    const auto session = store_.find(request.session_id);
    if (!session || !session->complete())
        return status_only(404);
    Answer answer;
    answer.file = session;
    return answer;
}

std::string Requests::download_url(const Session& session) const {
    return base_url + "/files/" + session.id() + "/" + url_escape(session.info().filename);
}

}  // namespace vod_service
