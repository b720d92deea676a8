#include "connection.h"

#include "log.h"
#include "protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace vod_service {
namespace {

// A client must send a whole request header this soon after the service starts waiting for it.
constexpr auto kHeaderTime = std::chrono::seconds(10);
// Bodies and answers must move at least kSpeedFloor bytes a second, judged over each window of
// kSpeedWindow: the floor of the uploader's own low-speed abort.
constexpr std::uint64_t kSpeedFloor = 1024;
constexpr auto kSpeedWindow = std::chrono::seconds(10);
// After an answer that leaves a body unread, what the client still sends is read and dropped this
// long: closing at once would reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);

// Where the parser would take one framing of the body and a proxy in front of the service
// another, the request is refused: a body is framed by a Content-Length or by chunked as the last
// and only coding, never both. HTTP/1.1 requires Host, and a proxy routing on it and a service
// that does not care would disagree on what a request without one means.
bool well_framed(const http::request_header<>& header) {
    if (header.version() >= 11 && header.count(http::field::host) != 1)
        return false;
    const auto codings = header.count(http::field::transfer_encoding);
    if (codings == 0)
        return true;
    if (codings > 1 || header.count(http::field::content_length) > 0)
        return false;
    return beast::iequals(header[http::field::transfer_encoding], "chunked");
}

}  // namespace

Connection::Connection(const ConnectionContext& context, tcp::socket socket,
                       std::uint64_t silent_id)
    : context_(context),
      stream_(std::move(socket), context.tls),
      socket_(stream_.socket()),
      timer_(stream_.get_executor()),
      pace_timer_(stream_.get_executor()),
      silent_id_(silent_id) {
    if (SSL* tls = stream_.tls_handle())
        SSL_set_ex_data(tls, connection_index(), this);
}

Connection::~Connection() {
    drop_lane();
    speak();
    busy();
    context_.places.connection_closed();
}

void Connection::speak() {
    if (std::exchange(silent_, false))
        context_.places.spoke(silent_id_);
}

void Connection::idle() {
    if (idle_id_ == 0)
        idle_id_ = context_.places.went_idle(weak_from_this());
}

void Connection::busy() {
    if (idle_id_ != 0)
        context_.places.busy_again(std::exchange(idle_id_, 0));
}

void Connection::evict_idle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
        error_code ec;
        const bool quiet =
            self->idle_id_ != 0 && self->buffer_.size() == 0 && self->socket_.available(ec) == 0;
        if (quiet && !ec)
            return self->abort();
        self->context_.places.way_refused();
    });
}

BlockBuffer& Connection::held() {
    return lane_ ? context_.desk.body(lane_) : block_;
}

char* Connection::scratch() {
    if (scratch_.allocated() == 0)
        scratch_.reserve(kPiece);
    return scratch_.tail();
}

void Connection::enter(Phase phase) {
    phase_ = phase;
    ++generation_;
    moved_ = 0;
    if (phase == Phase::kBusy || phase == Phase::kStalled) {
        timer_.cancel();
        return;
    }
    timer_.expires_after(phase == Phase::kHeader   ? kHeaderTime
                         : phase == Phase::kLinger ? kLingerTime
                                                   : kSpeedWindow);
    watch(generation_);
}

void Connection::watch(std::uint64_t generation) {
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
        if (ec || generation != self->generation_)
            return;
        const bool moving = self->phase_ == Phase::kBody || self->phase_ == Phase::kAnswer;
        const auto floor = kSpeedFloor * static_cast<std::uint64_t>(kSpeedWindow.count());
        if (moving && self->moved_ >= floor) {
            self->moved_ = 0;
            self->timer_.expires_after(kSpeedWindow);
            return self->watch(generation);
        }
        self->abort();
    });
}

void Connection::log(int status) {
    log_request(method_, path_, status, body_bytes_);
}

void Connection::abort() {
    error_code ignored;
    timer_.cancel();
    pace_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void Connection::start() {
    if (!stream_.tls())
        return wait_for_request();
    // The handshake has the time of a request header; one that fails just ends the connection.
    enter(Phase::kHeader);
    stream_.async_handshake([self = shared_from_this()](error_code ec) {
        if (ec)
            return self->abort();
        self->wait_for_request();
    });
}

void Connection::wait_for_request() {
    enter(Phase::kHeader);
    parser_.emplace();
    // Each kind of request bounds its own body. (Boost 1.74 compares a length with boost::none as
    // over the limit, so "no limit" is the largest one.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Under TLS the next request may already sit decrypted or undecrypted inside the TLS layer,
    // where a wait on the socket does not see it.
    if (buffer_.size() > 0)
        return read_header();
    // Kept alive after an answer with nothing more asked yet: at the cap, this place may go to a
    // client with work.
    if (answered_)
        idle();
    if (stream_.tls())
        return read_header();
    // A pipelined request is already in the buffer; otherwise wait until the client has something
    // to say before reading, so an idle connection holds no read buffer.
    buffer_.shrink_to_fit();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (ec)
            return self->abort();
        self->busy();
        self->read_header();
    });
}

void Connection::read_header() {
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
}

void Connection::on_header(error_code ec) {
    speak();
    busy();
    if (ec) {
        // A header that is not HTTP gets an answer; a client that went away does not.
        const bool malformed =
            ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (!malformed || !socket_.is_open())
            return abort();
        method_ = "-";
        path_ = "-";
        keep_alive_ = false;
        return reply(status_only(400, true));
    }
    const auto& header = parser_->get();
    method_ = std::string(header.method_string());
    const std::string_view target = header.target();
    path_ = percent_decode(target.substr(0, target.find('?')));
    keep_alive_ = header.keep_alive();
    body_bytes_ = 0;
    if (!well_framed(header)) {
        keep_alive_ = false;
        return reply(status_only(400, true));
    }
    const bool has_body =
        parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
    request_ = context_.requests.classify(header.method(), path_, header);
    switch (request_.kind) {
        case Kind::kRefused:
            return reply(status_only(request_.refusal, has_body));
        case Kind::kDownload: {
            Answer answer = context_.requests.answer_download(request_);
            answer.close = answer.close || has_body;
            return reply(std::move(answer));
        }
        case Kind::kBlock:
            if (context_.requests.drops(request_)) {
                log(0);
                return abort();
            }
            break;
        default:
            break;
    }
    start_body();
}

void Connection::start_body() {
    held_body_ = request_.kind != Kind::kDiscard;
    if (held_body_) {
        const auto length = parser_->content_length();
        if (length && *length > context_.max_body)
            return reply(status_only(413, true));
        // A chunked body may be as long as any body allowed.
        const std::size_t expected = length ? static_cast<std::size_t>(*length)
                                            : (parser_->chunked() ? context_.max_body : 0);
        block_ = context_.buffers.take_block();
        block_.place_at(request_.kind == Kind::kBlock ? request_.range.first : 0);
        bool reserved = false;
        try {
            reserved = block_.reserve(expected, &context_.buffers.budget());
        } catch (const std::bad_alloc&) {
        }
        if (!reserved) {
            // Over the service's body memory (or out of memory): the client is asked to come back
            // in a moment, when bodies in progress have been taken and their memory is free.
            context_.buffers.give_back_block(std::move(block_));
            Answer busy = status_only(503, true);
            busy.retry_after = 1;
            return reply(std::move(busy));
        }
        if (request_.kind == Kind::kBlock)
            lane_ = context_.desk.open(std::move(block_), this, expected);
    }
    // Over TLS the body is read from the socket a piece at a time, not a record at a time.
    if (ReadAheadSocket* tls = stream_.tls_socket()) {
        BlockBuffer ahead = context_.buffers.take_read_ahead();
        if (ahead.allocated() > 0) {
            ahead.place_at(0);
            ahead.reserve(ahead.allocated());
            tls->read_ahead(std::move(ahead));
        }
    }
    // A body of known length is read straight from the socket into where it goes; the parser
    // only takes chunked bodies apart.
    raw_left_ = parser_->chunked() ? 0 : parser_->content_length().value_or(0);
    if (parser_->chunked())
        buffer_.reserve(kPiece);
    enter(Phase::kBody);
    const auto expect = parser_->get()[http::field::expect];
    if (parser_->is_done() || !beast::iequals(expect, "100-continue"))
        return read_body();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec)
                             return self->abort();
                         self->read_body();
                     });
}

bool Connection::held_back(void (Connection::*next)()) {
    if (!context_.pacer || RatePacer::clock::now() >= paced_until_)
        return false;
    pace_timer_.expires_at(paced_until_);
    pace_timer_.async_wait([self = shared_from_this(), next](error_code ec) {
        if (ec || !self->socket_.is_open())
            return;
        ((*self).*next)();
    });
    return true;
}

std::size_t Connection::paced(std::size_t room) const {
    return context_.pacer ? std::min(room, context_.pacer->piece()) : room;
}

void Connection::read_body() {
    if (!parser_->chunked())
        return read_raw();
    if (parser_->is_done())
        return finish_request();
    if (held_back(&Connection::read_body))
        return;
    auto& body = parser_->get().body();
    std::size_t room = kPiece;
    bool probe = false;
    if (!held_body_) {
        body.data = scratch();
    } else if (held().room() > 0) {
        body.data = held().tail();
        room = held().room();
    } else {
        // Full, yet the body goes on (a chunked body has no length to refuse up front): one byte
        // more tells whether it is longer than allowed.
        body.data = &overflow_;
        room = 1;
        probe = true;
    }
    room = paced(room);
    body.size = room;
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this(), room, probe](error_code ec, std::size_t) {
                              self->on_body(ec, room, probe);
                          });
}

void Connection::on_body(error_code ec, std::size_t room, bool probe) {
    if (ec == http::error::need_buffer)
        ec = {};
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
        // A chunk size that does not fit, or a chunk line that is not one: the client hears why
        // before the connection closes, as for a malformed header.
        drop_lane();
        keep_alive_ = false;
        return reply(status_only(400, true));
    }
    if (ec)
        return abort();
    const std::size_t got = room - parser_->get().body().size;
    if (probe && got > 0) {
        drop_lane();
        return reply(status_only(413, true));
    }
    took(got);
    read_body();
}

void Connection::read_raw() {
    if (raw_left_ == 0)
        return finish_request();
    if (held_back(&Connection::read_raw))
        return;
    char* into = held_body_ ? held().tail() : scratch();
    const auto room = paced(static_cast<std::size_t>(
        std::min<std::uint64_t>(held_body_ ? held().room() : kPiece, raw_left_)));
    // What came in behind the header is taken first.
    if (buffer_.size() > 0) {
        const std::size_t n = net::buffer_copy(net::buffer(into, room), buffer_.data());
        buffer_.consume(n);
        return on_raw(n);
    }
    stream_.async_read_some(net::buffer(into, room),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                                if (ec)
                                    return self->abort();
                                self->on_raw(n);
                            });
}

void Connection::on_raw(std::size_t n) {
    raw_left_ -= n;
    took(n);
    read_raw();
}

void Connection::took(std::size_t n) {
    moved_ += n;
    body_bytes_ += n;
    if (context_.pacer && n > 0)
        paced_until_ = context_.pacer->charge(n);
    if (held_body_) {
        if (lane_) {
            context_.desk.add(lane_, n);
        } else {
            block_.commit(n);
        }
    }
}

void Connection::finish_request() {
    enter(Phase::kBusy);
    if (ReadAheadSocket* tls = stream_.tls_socket())
        context_.buffers.give_back_read_ahead(tls->stop_reading_ahead());
    if (context_.requests.stalls(request_)) {
        log(0);
        drop_lane();
        context_.buffers.give_back_block(std::move(block_));
        // Never answered: what the client sends is dropped until it gives up or the service stops.
        enter(Phase::kStalled);
        return drain();
    }
    if (request_.kind == Kind::kBlock) {
        body_read_ = std::chrono::steady_clock::now();
        return finish_block(false);
    }
    const std::string_view body = block_.view();
    Answer answer = status_only(200);
    if (request_.kind == Kind::kUpload) {
        answer = context_.requests.answer_upload(body);
    } else if (request_.kind == Kind::kSceneQuery) {
        answer = context_.requests.answer_scene(request_, body);
    }
    context_.buffers.give_back_block(std::move(block_));
    reply(std::move(answer));
}

void Connection::finish_block(bool waited) {
    // The desk calls back from another thread when the digest can be had: when the body's last
    // bytes have been digested alongside another body, or when a thread doing that lets go. It
    // holds the connection weakly; the timer below keeps it alive. A call back that comes after
    // the timer has had the block answered finds another lane, or none, and is ignored.
    const auto resume = [weak = weak_from_this(), lane = std::weak_ptr(lane_),
                         executor = stream_.get_executor()] {
        net::post(executor, [weak, lane] {
            const auto self = weak.lock();
            if (self && self->lane_ && self->lane_ == lane.lock())
                self->finish_block(true);
        });
    };
    auto finished = context_.desk.finish(lane_, !waited, resume);
    if (!finished) {
        // A wait for a partner has its limit, after which the rest is digested alone; a wait for
        // another thread to let go is short, and this only catches a call back that never came.
        timer_.expires_after(DigestDesk::kPartnerWindow);
        timer_.async_wait([self = shared_from_this(), generation = generation_](error_code ec) {
            if (!ec && generation == self->generation_ && self->lane_)
                self->finish_block(true);
        });
        return;
    }
    lane_.reset();
    block_ = std::move(finished->body);
    Answer answer = context_.requests.answer_block(request_, block_.view(), finished->digest);
    context_.buffers.give_back_block(std::move(block_));
    // The delay counts from the body's end: a wait for a partner's bytes is part of it.
    reply(std::move(answer), body_read_);
}

void Connection::drop_lane() {
    // Another thread may still be reading the body: the desk then keeps its memory until it is
    // done, and block_ is left empty.
    if (lane_)
        block_ = context_.desk.close(lane_);
    lane_.reset();
}

void Connection::reply(Answer answer, std::chrono::steady_clock::time_point ready) {
    if (context_.delay_ms <= 0)
        return send(std::move(answer));
    enter(Phase::kBusy);
    timer_.expires_at(ready + std::chrono::milliseconds(context_.delay_ms));
    timer_.async_wait([self = shared_from_this(), generation = generation_,
                       answer = std::make_shared<Answer>(std::move(answer))](error_code ec) {
        if (ec || generation != self->generation_)
            return;
        self->send(std::move(*answer));
    });
}

void Connection::send(Answer answer) {
    std::uint64_t length = answer.body.size();
    if (answer.file) {
        file_ = UniqueFd(::open(answer.file->data_path().c_str(), O_RDONLY | O_CLOEXEC));
        if (file_) {
            file_offset_ = 0;
            file_end_ = answer.file->info().size;
            length = file_end_;
            answer.content_type = "application/octet-stream";
        } else {
            answer = status_only(500, answer.close);
            length = 0;
        }
    }
    log(answer.status);

    close_after_ = answer.close || !keep_alive_;
    std::string_view reason = http::obsolete_reason(http::int_to_status(answer.status));
    if (reason.empty() || reason.front() == '<')
        reason = "Status";
    out_ = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason) + "\r\n";
    if (!answer.content_type.empty())
        out_ += "Content-Type: " + answer.content_type + "\r\n";
    if (!answer.range.empty())
        out_ += "Range: " + answer.range + "\r\n";
    if (answer.retry_after > 0)
        out_ += "Retry-After: " + std::to_string(answer.retry_after) + "\r\n";
    out_ += "Content-Length: " + std::to_string(length) + "\r\n";
    if (close_after_) {
        out_ += "Connection: close\r\n";
    } else if (parser_->get().version() < 11) {
        out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    out_ += answer.body;
    enter(Phase::kAnswer);
    write_out(out_.data(), out_.size());
}

void Connection::write_out(const char* data, std::size_t size) {
    // Piece by piece rather than in one composed write, so the timer sees a slow reader's progress.
    stream_.async_write_some(net::buffer(data, size),
                             [self = shared_from_this(), data, size](error_code ec, std::size_t n) {
                                 if (ec)
                                     return self->abort();
                                 self->moved_ += n;
                                 if (n < size)
                                     return self->write_out(data + n, size - n);
                                 self->on_written();
                             });
}

void Connection::on_written() {
    if (file_ && file_offset_ < file_end_) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file_end_ - file_offset_));
        ssize_t got;
        do {
            got = ::pread(file_.get(), scratch(), want, static_cast<off_t>(file_offset_));
        } while (got < 0 && errno == EINTR);
        // A file that ends early cannot finish an answer whose length is already sent.
        if (got <= 0)
            return abort();
        file_offset_ += static_cast<std::uint64_t>(got);
        return write_out(scratch(), static_cast<std::size_t>(got));
    }
    file_ = UniqueFd();
    out_.clear();
    if (close_after_)
        return linger();
    answered_ = true;
    wait_for_request();
}

void Connection::linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    enter(Phase::kLinger);
    drain();
}

void Connection::drain() {
    // Small reads: what is dropped needs no speed, and a burst of refused bodies then touches a
    // few pages per connection instead of a whole piece.
    constexpr std::size_t kDrainPiece = 16 * 1024;
    socket_.async_read_some(net::buffer(scratch(), kDrainPiece),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                                if (ec)
                                    return self->abort();
                                self->drain();
                            });
}

}  // namespace vod_service
