#include "upload/upload_task.h"

#include "upload/upload_task_later.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <mutex>

#include "base/helpers.h"
#include "base/settings.h"
#include "net/async_core.h"
#include "net/ca_certificates.h"
#include "qcp_common/c_handles.h"
#include "quilloncloud/status_codes.h"
#include "upload/task_manager.h"

namespace quilloncloudpublish {

namespace {

int32_t read_service_status(const cJSON* root) {
    const cJSON* status = cJSON_GetObjectItem(root, "status");
    if (cJSON_IsNumber(status))
        return status->valueint;  // cJSON clamps to the int range
    if (cJSON_IsString(status) && status->valuestring) {
        return to_int(status->valuestring, status_system_error);
    }
    return status_system_error;
}

// A byte position: decimal digits only, no sign, within 63 bits. Anything else is not one.
std::optional<uint64_t> parse_position(const std::string& text) {
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    return value;
}

}  // namespace

// The ca_bundle file's certificates (none without one), read once per settings load, on the
// thread that builds a task (never the network thread, which must not wait on a file).
static result<std::shared_ptr<const ca_certificates>> trusted_certificates(
    const std::shared_ptr<const settings>& config) {
    if (config->ca_bundle().empty())
        return std::shared_ptr<const ca_certificates>();
    static std::mutex lock;
    static std::weak_ptr<const settings> read_for;
    static std::optional<result<std::shared_ptr<const ca_certificates>>> read;
    std::lock_guard<std::mutex> guard(lock);
    if (read_for.lock() != config || !read) {
        read = ca_certificates::load(config->ca_bundle());
        read_for = config;
    }
    return *read;
}

upload_answer read_upload_answer(const std::string& body) {
    json_ptr root(cJSON_ParseWithLength(body.data(), body.size()));
    if (!root)
        return upload_answer{status_system_error, std::string()};
    const cJSON* url = cJSON_GetObjectItem(root.get(), "url");
    return upload_answer{read_service_status(root.get()),
                         cJSON_IsString(url) && url->valuestring ? url->valuestring : ""};
}

upload_task::upload_task(const std::string& file_path, const std::string& token)
    : _file_path(file_path), _token(token), _identity(identify_file(file_path)) {
    // Its own copy: a reload meanwhile must not change the settings under a task being built.
    const std::shared_ptr<const settings> held = settings::current();
    const settings& config = *held;
    _file_size = _identity ? _identity->size : -1;
    _connection_limit = std::max(config.connections_per_task(), min_connections_per_task);
    if (config.connections_auto()) {
        _adaptive.emplace();
        _connection_limit = _adaptive->count();
    }
    _block_size = config.upload_block_size();
    _options.connect_timeout = config.connect_timeout();
    _options.low_speed_time = config.low_speed_time();
    _options.low_speed_limit = config.low_speed_limit();
    const auto trusted = trusted_certificates(held);
    if (trusted)
        _options.ca = *trusted;
    else
        _ca_failure = trusted.reason();
    _options.proxy = config.proxy();
    _upload_request_url = config.upload_request_url();
    _retry_count = config.retry_count();
    _retry_delay_ms = config.retry_delay_ms();
    _client.set_options(_options);
    _client.set_listener(this);
    async_core::instance().upload_rate().set_configured_rate(config.max_upload_rate());
}

upload_task::~upload_task() {
    stop();
}

void upload_task::finish_later(int32_t status) {
    const int32_t task_id = id();
    // The task may be stopped and removed before this runs: look it up by id, never by pointer.
    async_core::instance().post([task_id, status] {
        if (task* t = task_manager::instance().find_task(task_id))
            t->finish(status);
    });
}

bool upload_task::on_start() {
    assert(async_core::in_loop_thread() && "network thread only");
    // A CA file that cannot be used fails before any connection, saying which file and why,
    // rather than each handshake failing with libcurl's "error signaled by ssl ctx callback".
    if (!_ca_failure.empty()) {
        _failure_reason = _ca_failure;
        finish_later(status_network_error);
        return false;
    }
    // A folder, a device or a pipe has no bytes to upload in blocks.
    if (!_identity || !_identity->regular || _file_size <= 0) {
        _failure_reason = !_identity            ? "the local file is missing or out of reach"
                          : !_identity->regular ? "the path is not a regular file"
                                                : "the local file is empty";
        finish_later(status_local_file_not_found);
        return false;
    }
    if (!is_http_url(_upload_request_url)) {
        finish_later(status_network_error);
        return false;
    }
    _service_holds_file = false;
    _checking_whole = false;
    _resends_used = 0;
    send_upload_request();
    return true;
}

void upload_task::send_upload_request() {
    // Built with the JSON writer so that any token text gives valid JSON.
    json_ptr body(cJSON_CreateObject());
    std::string text;
    if (body && cJSON_AddStringToObject(body.get(), "token", _token.c_str())) {
        if (json_text_ptr printed{cJSON_PrintUnformatted(body.get())})
            text = printed.get();
    }
    _client.reset();
    http_client::header_map headers;
    headers["Connection"] = "close";
    headers["Content-Type"] = "application/json";
    headers["Content-Length"] = int_to_text(static_cast<int32_t>(text.size()));
    _asking = asking::upload_request;
    _client.perform_post(_upload_request_url, headers, text);
}

void upload_task::on_http_done(http_client&, CURLcode result, int http_status) {
    const asking answered = _asking;
    _asking = asking::nothing;
    if (answered == asking::upload_request)
        on_upload_request_done(result, http_status);
    else if (answered == asking::scene)
        on_upload_scene_done(result, http_status);
}

bool upload_task::ended_by_transfer_error(CURLcode result) {
    if (result == CURLE_OK)
        return false;
    if (result == CURLE_READ_ERROR)
        finish(status_read_local_file_failed);
    else
        fail(status_network_error, true, _client.error_text(), {}, is_link_failure(result));
    return true;
}

void upload_task::on_upload_request_done(CURLcode result, int http_status) {
    assert(async_core::in_loop_thread() && "network thread only");
    if (ended_by_transfer_error(result))
        return;
    if (http_status != 200) {
        fail(status_upload_request_failed, is_transient_http_status(http_status),
             format_text("the upload request was answered with HTTP %d", http_status),
             retry_after_ms(http_status, _client.response_header("Retry-After"),
                            static_cast<int64_t>(std::time(nullptr))));
        return;
    }
    const upload_answer answer = read_upload_answer(_client.response_body());
    if (answer.status != 0) {
        finish(answer.status);
        return;
    }
    const std::string& upload_url = answer.url;
    // The answer decides where the file's bytes go: only ever to an HTTP service.
    if (!is_http_url(upload_url)) {
        finish_failed(status_network_error, "the service gave no http or https upload URL");
        return;
    }
    _upload_url = upload_url;
    _client.reset();
    fetch_upload_scene();
}

void upload_task::fetch_upload_scene() {
    _client.reset();
    http_client::header_map headers;
    headers["Connection"] = "close";
    headers["Content-Range"] = format_text("bytes */%s", int64_to_text(_file_size).c_str());
    headers["Content-Length"] = "0";
    _asking = asking::scene;
    _client.perform_post(_upload_url, headers, std::string());
}

void upload_task::on_upload_scene_done(CURLcode result, int http_status) {
    assert(async_core::in_loop_thread() && "network thread only");
    if (ended_by_transfer_error(result))
        return;
    if (http_status == 308) {
        parse_uploaded_ranges(_client.response_header("Range"));
        if (_remaining.empty()) {
            // Nothing to send, and nothing else would ever end the task. A service that holds
            // the whole file says so with 200; spans alone are not its word that the file is
            // whole, so this is no success.
            finish_failed(status_fetch_scene_failed,
                          "the service lists every byte as held but does not confirm the file "
                          "as whole");
            return;
        }
        if (_checking_whole) {
            // Every range was sent and acknowledged, yet the service lacks some of it. Send it
            // again while retries last; never call the file uploaded on acknowledgements alone.
            _checking_whole = false;
            if (_resends_used >= _retry_count) {
                finish_failed(
                    status_fetch_scene_failed,
                    format_text(
                        "the service acknowledged every block but still lacks "
                        "%s bytes of the file",
                        int64_to_text(static_cast<int64_t>(_remaining.total_length())).c_str()));
                return;
            }
            ++_resends_used;
        }
        start_connections();
        // What the service already holds, before this run sends a byte: a front end counts
        // this run's bytes from here.
        schedule_progress();
        // A try made while the network is said to be unreachable got its answer: the network is
        // there, whatever the report.
        if (_network_wait == network_wait::trying) {
            _network_wait = network_wait::none;
            _network_waits = 0;
        }
        if (_network_wait_told)
            later([](upload_task& t) { t.report_network_back(); });
        return;
    }
    if (http_status == 200) {
        // The service's word that the file is whole; a body may name the file's URL.
        _url = read_upload_answer(_client.response_body()).url;
        if (!is_http_url(_url))
            _url.clear();
        finish_uploaded(false);
        return;
    }
    fail(status_fetch_scene_failed, is_transient_http_status(http_status),
         format_text("the upload scene query was answered with HTTP %d", http_status),
         retry_after_ms(http_status, _client.response_header("Retry-After"),
                        static_cast<int64_t>(std::time(nullptr))));
}

void upload_task::parse_uploaded_ranges(const std::string& text) {
    assert(_file_size > 0 && "_file_size > 0");
    const auto size = static_cast<uint64_t>(_file_size);
    _remaining.clear();
    _remaining.add(byte_range{0, size});
    for (const std::string& piece : split_commas(text)) {
        // Inclusive "FIRST-LAST", or "FIRST-" for the rest of the file. A span that does not
        // read as one lies about what is held: counting any of it would leave a hole in the
        // uploaded file, so the whole span is ignored.
        const size_t dash = piece.find('-');
        if (dash == std::string::npos)
            continue;
        const std::optional<uint64_t> first = parse_position(trim(piece.substr(0, dash)));
        const std::string last_text = trim(piece.substr(dash + 1));
        const std::optional<uint64_t> last =
            last_text.empty() ? std::optional<uint64_t>(size - 1) : parse_position(last_text);
        if (!first || !last || *last < *first || *last >= size)
            continue;
        _remaining.subtract(byte_range{*first, *last - *first + 1});
    }
}

bool choose_upload_range(const range_set& remaining, const std::vector<byte_range>& assigned,
                         int32_t connection_limit, int32_t block_size, byte_range& out) {
    int64_t free_slots =
        static_cast<int64_t>(connection_limit) - static_cast<int64_t>(assigned.size());
    if (free_slots < 1)
        free_slots = 1;
    range_set candidates = remaining;
    for (const byte_range& r : assigned)
        candidates.subtract(r);
    if (candidates.total_length() == 0)
        return false;
    if (candidates.size() == 1) {
        const byte_range& only = candidates[0];
        if (only.length > static_cast<uint64_t>(block_size)) {
            out = byte_range{only.offset, std::max<uint64_t>(
                                              only.length / static_cast<uint64_t>(free_slots), 1)};
        } else {
            out = only;
        }
    } else {
        out = candidates.shortest();
    }
    assert(out.length > 0 && "upload_range.length() > 0");
    return true;
}

bool upload_task::next_upload_range(byte_range& out) const {
    std::vector<byte_range> assigned;
    assigned.reserve(_connections.size());
    for (const auto& c : _connections)
        assigned.push_back(c->range());
    return choose_upload_range(_remaining, assigned, _connection_limit, _block_size, out);
}

void upload_task::start_connections() {
    if (_adaptive)
        _adaptive->restart(_connection_limit, confirmed_bytes(),
                           adaptive_connections::clock::now());
    for (int32_t turn = 0; turn < _connection_limit; ++turn)
        start_connection();
}

bool upload_task::start_connection() {
    byte_range range;
    if (!next_upload_range(range) && !(_adaptive && split_busiest(range)))
        return false;
    const int read_ahead = blocks_read_ahead(_connection_limit, _block_size);
    auto created = std::make_unique<connection>(_file_path, *_identity, _upload_url, range,
                                                _block_size, _options, read_ahead);
    connection* c = created.get();
    c->set_listener(this);
    _connections.push_back(std::move(created));
    c->upload_next_block();
    return true;
}

int blocks_read_ahead(int32_t connections, int32_t block_size) {
    // The default three connections of 2 MiB read four ahead each: passes of eight or nine blocks
    // and a peak of about 42 MiB. 4 MiB blocks read one ahead, as before.
    constexpr int64_t most_held = 30 * 1024 * 1024;
    const int64_t round = std::max<int64_t>(static_cast<int64_t>(connections) * block_size, 1);
    return static_cast<int>(
        std::clamp<int64_t>(most_held / round - 1, 1, connection::max_read_ahead));
}

bool upload_task::split_busiest(byte_range& given) {
    // Every byte left is some connection's: the one with most still ahead of it shares.
    connection* most = nullptr;
    for (const auto& c : _connections) {
        if (!most || c->free_tail() > most->free_tail())
            most = c.get();
    }
    return most && most->split_tail(given);
}

void upload_task::on_connection_block(connection&) {
    if (!_adaptive)
        return;
    const int32_t wanted =
        _adaptive->on_block(confirmed_bytes(), adaptive_connections::clock::now());
    const int32_t before = _connection_limit;
    while (_connection_limit < wanted) {
        ++_connection_limit;
        if (!start_connection()) {
            // Too little is left to share: the connections there are finish it.
            _connection_limit = static_cast<int32_t>(_connections.size());
            break;
        }
    }
    // More connections read fewer blocks ahead each, so that the task's blocks stay within what
    // the first ones were given.
    if (_connection_limit != before) {
        const int read_ahead = blocks_read_ahead(_connection_limit, _block_size);
        for (const auto& c : _connections)
            c->set_read_ahead(read_ahead);
    }
}

void upload_task::on_connection_reads_low(connection& c) {
    // The other connections' next blocks join the same reads: queued together, their digests
    // share the lanes of one pass instead of each connection's two or three running alone.
    std::vector<block_loader::read_request> reads;
    c.top_up(reads);
    for (const auto& other : _connections) {
        if (other.get() != &c)
            other->top_up(reads);
    }
    async_core::instance().loader().load_together(std::move(reads));
}

void upload_task::on_connection_progress(connection&) {
    schedule_progress();
}

void upload_task::schedule_progress() {
    // This may run inside libcurl's progress callback. The front end may stop or remove tasks from
    // its callback, which must not destroy a transfer under libcurl: report once libcurl has
    // returned, one report for however many moves there were in this pass of the loop.
    if (!_callbacks.progress || _progress_pending)
        return;
    _progress_pending = true;
    const int32_t task_id = id();
    async_core::instance().defer([task_id] {
        if (auto* t = dynamic_cast<upload_task*>(task_manager::instance().find_task(task_id)))
            t->report_progress();
    });
}

void upload_task::report_progress() {
    _progress_pending = false;
    if (!started() || finished())
        return;  // stopped since: a stop reports nothing
    int64_t held = _file_size - static_cast<int64_t>(_remaining.total_length());
    int64_t on_its_way = 0;
    for (const auto& c : _connections) {
        held += c->sent();
        if (c->has_block())
            on_its_way += static_cast<int64_t>(c->block_uploaded_now());
    }
    const auto total = static_cast<uint64_t>(_file_size);
    const auto clamp = [total](int64_t bytes) {
        return std::min(static_cast<uint64_t>(std::max<int64_t>(bytes, 0)), total);
    };
    const uint64_t done = clamp(held + on_its_way);
    const uint64_t confirmed_now = clamp(held);
    const int32_t task_id = id();
    const upload_task_callbacks callbacks = _callbacks;
    if (callbacks.confirmed && confirmed_now != _confirmed_reported) {
        _confirmed_reported = confirmed_now;
        callbacks.confirmed(task_id, confirmed_now, total, callbacks.user_data);
        // The handler may have stopped or removed this task.
        auto* self = dynamic_cast<upload_task*>(task_manager::instance().find_task(task_id));
        if (self != this || !started() || finished())
            return;
    }
    // Last: the callback may destroy this task.
    callbacks.progress(task_id, done, total, callbacks.user_data);
}

void upload_task::finish_uploaded(bool from_handler) {
    // The service holds what was read; if the file changed meanwhile, that is not this file.
    const int32_t status =
        identify_file(_file_path) == _identity ? status_success : status_read_local_file_failed;
    if (status != status_success) {
        _failure_reason = "the local file changed during its upload";
        _url.clear();  // the address of other bytes than the file's
    }
    if (from_handler)
        later([status](upload_task& t) { t.finish(status); });
    else
        finish(status);
}

void upload_task::finish_failed(int32_t status, const std::string& reason) {
    _failure_reason = reason;
    finish(status);
}

void upload_task::report_detail(int32_t status) {
    if (_callbacks.detail && !_failure_reason.empty())
        _callbacks.detail(id(), status, _failure_reason.c_str(), _callbacks.user_data);
}

int64_t upload_task::confirmed_bytes() const {
    int64_t confirmed = _file_size - static_cast<int64_t>(_remaining.total_length());
    for (const auto& c : _connections)
        confirmed += c->sent();
    return confirmed;
}

void upload_task::remove_connection(connection& c) {
    _connections.remove_if([&c](const std::unique_ptr<connection>& p) { return p.get() == &c; });
}

void upload_task::on_connection_done(connection& c, int status) {
    assert(async_core::in_loop_thread() && "network thread only");
    if (status != 0) {
        // Every connection goes, the reporting one too; the task ends or retries from a later
        // pass, once this connection's handler has returned.
        fail(status, c.transient_failure(), c.failure_reason(), c.retry_after(), c.link_failure());
        return;
    }
    _remaining.subtract(c.range());
    // The service answers the block that completes the file with its URL, but that answer can
    // be handled before a sibling's last 206: keep the newest URL any connection received, so a
    // finished upload never loses its URL to the order in which answers are read.
    std::string url = c.url();
    if (!url.empty())
        _received_url = url;
    if (c.file_complete())
        _service_holds_file = true;
    remove_connection(c);
    if (!_remaining.empty()) {
        start_connection();
    } else if (_service_holds_file) {
        _url = _received_url;
        finish_uploaded(true);
    } else {
        // Every block was acknowledged with 206, but only a 200 says the service holds the
        // whole file: ask it what it holds.
        _checking_whole = true;
        later([](upload_task& t) { t.fetch_upload_scene(); });
    }
}

void upload_task::cancel_transfers() {
    _client.reset();
    for (auto& c : _connections)
        c.reset();
    _connections.clear();
}

void upload_task::on_stop() {
    assert(async_core::in_loop_thread() && "network thread only");
    // Whatever is in flight or waiting, the upload request, the scene query and a retry
    // included, is cancelled: a stopped task sends nothing more and reports nothing.
    ++_run;
    cancel_transfers();
    if (_retry_timer != 0) {
        async_core::instance().cancel_timer(_retry_timer);
        _retry_timer = 0;
    }
    _retry_for_link = false;
    _network_wait = network_wait::none;
    _network_waits = 0;
    _network_wait_told = false;
}

void upload_task::on_finish() {
    // The task is out of the registry by now: neither callback can destroy it under us.
    if (result() != status_success)
        report_detail(result());
    if (_callbacks.state)
        _callbacks.state(id(), result(), _url.c_str(), _callbacks.user_data);
}

}  // namespace quilloncloudpublish
