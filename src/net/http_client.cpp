#include "net/http_client.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base/helpers.h"
#include "net/async_core.h"
#include "net/curl_option.h"

namespace quilloncloudpublish {

namespace {

std::function<void(const request_trace&)>& tracer() {
    // Never destroyed: a request may end while statics of other files go away at exit.
    static auto* const the_tracer = new std::function<void(const request_trace&)>;
    return *the_tracer;
}

}  // namespace

void set_request_tracer(std::function<void(const request_trace&)> observer) {
    tracer() = std::move(observer);
}

http_client::http_client() : _alive(std::make_shared<http_client*>(this)) {}

http_client::~http_client() {
    reset();
    _alive.reset();
}

void http_client::abandon_handle() {
    ++_generation;
    if (_handle) {
        async_core::instance().remove_request(_handle);
        _handle = nullptr;
    }
}

void http_client::reset() {
    abandon_handle();
    _header_list.reset();
    _request_body.clear();
    _response_headers.clear();
    _response_header_bytes = 0;
    _response_body.clear();
    _error_text.clear();
}

curl_easy_ptr http_client::new_handle() {
    _error_buffer[0] = '\0';
    _error_text.clear();
    _headers_ended = false;
    _socket_refused = false;
    curl_easy_ptr handle(curl_easy_init());
    if (!handle) {
        _error_text = "libcurl could not create a transfer";
        return handle;
    }
    curl_options options(handle.get());
    options.set(CURLOPT_URL, _url.c_str());
    options.set(CURLOPT_WRITEFUNCTION, &http_client::write_callback);
    options.set(CURLOPT_WRITEDATA, this);
    options.set(CURLOPT_HEADERFUNCTION, &http_client::header_callback);
    options.set(CURLOPT_HEADERDATA, this);
    options.set(CURLOPT_XFERINFOFUNCTION, &http_client::progress_callback);
    options.set(CURLOPT_XFERINFODATA, this);
    options.set(CURLOPT_NOPROGRESS, 0L);
    options.set(CURLOPT_POST, 1L);
    // Signals are no way to time out a transfer on a thread of a multi-threaded program.
    options.set(CURLOPT_NOSIGNAL, 1L);
    options.set(CURLOPT_CONNECTTIMEOUT, _options.connect_timeout);
    options.set(CURLOPT_LOW_SPEED_LIMIT, _options.low_speed_limit);
    options.set(CURLOPT_LOW_SPEED_TIME, _options.low_speed_time);
    options.set(CURLOPT_ERRORBUFFER, _error_buffer);
    options.set(CURLOPT_OPENSOCKETFUNCTION, &http_client::open_socket);
    options.set(CURLOPT_OPENSOCKETDATA, this);
    // Certificates are always verified (libcurl's default, never turned off here); a company CA
    // is added to the system's store, not put in its place.
    if (_options.ca) {
        options.set(CURLOPT_SSL_CTX_FUNCTION, &http_client::add_ca_bundle);
        options.set(CURLOPT_SSL_CTX_DATA, this);
    }
    if (!_options.proxy.empty())
        options.set(CURLOPT_PROXY, _options.proxy.c_str());
    // URLs come from settings and from the service's answers: whatever they say, only HTTP is
    // spoken, so an answer cannot point the engine at another protocol or port of its choosing.
    options.set(CURLOPT_PROTOCOLS_STR, "http,https");
    options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (!options.outcome()) {
        _error_text = options.outcome().reason();
        handle.reset();
    }
    return handle;
}

void http_client::perform_post(const std::string& url, const header_map& headers,
                               const std::string& body) {
    assert(async_core::in_loop_thread() && "network thread only");
    abandon_handle();
    _url = url;
    _request_body = body;
    curl_easy_ptr handle = new_handle();
    if (handle) {
        curl_options options(handle.get());
        options.set(CURLOPT_POSTFIELDS, _request_body.data())
            .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(_request_body.size()));
        set_request_headers(options, headers);
        if (!options.outcome()) {
            _error_text = options.outcome().reason();
            handle.reset();
        }
    }
    if (!handle) {
        // The reason is kept: the end reports it rather than a generic failure.
        fail_later(CURLE_FAILED_INIT);
        return;
    }
    submit(std::move(handle));
}

void http_client::set_request_headers(curl_options& options, const header_map& headers) {
    _header_list.reset();
    bool closing = false;
    for (const auto& [name, value] : headers) {
        if (strcasecmp(name.c_str(), "Connection") == 0 && strcasecmp(value.c_str(), "close") == 0)
            closing = true;
        if (!slist_append(_header_list, format_text("%s: %s", name.c_str(), value.c_str()).c_str()))
            break;
    }
    // libcurl does not read the headers it is given: without this it would keep a connection
    // this request asked the server to close, and the next request could go out on it just as
    // the server closes it, failing with "Connection reset by peer".
    if (closing)
        options.set(CURLOPT_FORBID_REUSE, 1L);
    if (_header_list) {
        // A block is posted at once: waiting for "100 Continue" would cost a round trip each.
        slist_append(_header_list, "Expect:");
    }
    if (_header_list)
        options.set(CURLOPT_HTTPHEADER, _header_list.get());
}

void http_client::submit(curl_easy_ptr handle) {
    // The core owns the handle from here; this client keeps its address only to cancel it.
    _handle = handle.get();
    _started = std::chrono::steady_clock::now();
    _bytes_sent = 0;
    async_core::instance().add_request(
        std::move(handle), [this](CURLcode result, int status) { handle_done(result, status); });
}

void http_client::fail_later(CURLcode result) {
    _started = std::chrono::steady_clock::now();
    _bytes_sent = 0;
    std::weak_ptr<http_client*> alive = _alive;
    uint64_t generation = _generation;
    async_core::instance().post([alive, generation, result] {
        auto self = alive.lock();
        if (!self || (*self)->_generation != generation)
            return;
        (*self)->handle_done(result, 0);
    });
}

std::string http_client::response_header(const std::string& name) const {
    auto it = _response_headers.find(name);
    if (it != _response_headers.end())
        return it->second;
    for (const auto& [key, value] : _response_headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    }
    return {};
}

void http_client::handle_done(CURLcode result, int http_status) {
    assert(async_core::in_loop_thread() && "network thread only");
    // The core lets the handle go only after this returns: what the failing call said is there.
    long os_error = 0;
    if (_handle && result != CURLE_OK)
        curl_easy_getinfo(_handle, CURLINFO_OS_ERRNO, &os_error);
    _handle = nullptr;
    if (result == CURLE_OK && !_headers_ended) {
        // libcurl takes a connection closed inside the headers for an answer without a body:
        // a "200" whose headers never ended is no word from the service, only a broken link.
        result = CURLE_RECV_ERROR;
        http_status = 0;
        _error_text = "the connection closed inside the answer's headers";
    }
    // libcurl tells a socket, pipe or thread it could not have as a failed connect or name
    // lookup; the cause the user can act on is the limit on open files.
    if (result != CURLE_OK && result != CURLE_READ_ERROR && _error_text.empty() &&
        (_socket_refused || os_error == EMFILE || os_error == ENFILE || out_of_descriptors()))
        _error_text = out_of_descriptors_text;
    if (result != CURLE_OK && _error_text.empty())
        _error_text = _error_buffer[0] ? _error_buffer : curl_easy_strerror(result);
    if (const auto& trace = tracer()) {
        const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - _started;
        try {
            trace({_url, result, http_status, _error_text, _bytes_sent, _response_body.size(),
                   taken.count()});
        } catch (...) {
            // A trace is advisory; a failing observer must not change the request's end.
        }
    }
    on_done(result, http_status);
    if (_listener)
        _listener->on_http_done(*this, result, http_status);  // last: may destroy this client
}

void http_client::on_progress(uint64_t, uint64_t, uint64_t, uint64_t) {}
void http_client::on_done(CURLcode, int) {}

void http_client::keep_failure_reason(const char* reason) noexcept {
    // libcurl would only say that a write failed; the reason the callback had is the one worth
    // reporting. The first one stands.
    try {
        if (_error_text.empty())
            _error_text = reason;
    } catch (...) {
    }
}

size_t http_client::write_callback(char* data, size_t size, size_t count, void* user) noexcept {
    auto* self = static_cast<http_client*>(user);
    const size_t bytes = size * count;
    if (bytes > max_response_bytes - std::min(max_response_bytes, self->_response_body.size())) {
        self->keep_failure_reason("the answer was longer than 1 MiB");
        return 0;
    }
    try {
        self->_response_body.append(data, bytes);
    } catch (const std::exception& e) {
        self->keep_failure_reason(e.what());
        return 0;  // libcurl turns a short write into a failed transfer
    } catch (...) {
        return 0;
    }
    return bytes;
}

size_t http_client::header_callback(char* data, size_t size, size_t count, void* user) noexcept {
    auto* self = static_cast<http_client*>(user);
    const size_t bytes = size * count;
    self->_response_header_bytes += bytes;
    if (self->_response_header_bytes > max_response_bytes) {
        self->keep_failure_reason("the answer's headers were longer than 1 MiB");
        return 0;
    }
    // A status line starts a header block (a proxy's answer to CONNECT comes first, then the
    // service's); a blank line ends it.
    if (bytes >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
        self->_headers_ended = false;
    else if ((bytes == 2 && data[0] == '\r' && data[1] == '\n') || (bytes == 1 && data[0] == '\n'))
        self->_headers_ended = true;
    try {
        std::string line(data, bytes);
        std::string name = trim(split_first(line, ':'));
        std::string value = trim(line);
        if (!value.empty())
            self->_response_headers[name] = value;
    } catch (const std::exception& e) {
        self->keep_failure_reason(e.what());
        return 0;
    } catch (...) {
        return 0;
    }
    return bytes;
}

curl_socket_t http_client::open_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
    // As libcurl would open it; only why it could not is kept, for the failure's reason.
    const curl_socket_t socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD && (errno == EMFILE || errno == ENFILE))
        static_cast<http_client*>(user)->_socket_refused = true;
    return socket;
}

CURLcode http_client::add_ca_bundle(CURL*, void* ssl_ctx, void* user) noexcept {
    // Certificates read before any connection: nothing here opens a file.
    auto* self = static_cast<http_client*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    try {
        const result<void> added =
            store ? self->_options.ca->add_to(store)
                  : result<void>(failure{"no certificate store to add the CA file to"});
        if (added)
            return CURLE_OK;
        self->keep_failure_reason(added.reason().c_str());
    } catch (...) {
        self->keep_failure_reason("the CA file could not be trusted");
    }
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
}

int http_client::progress_callback(void* user, curl_off_t download_total, curl_off_t download_now,
                                   curl_off_t upload_total, curl_off_t upload_now) noexcept {
    auto* self = static_cast<http_client*>(user);
    const auto dl_now = static_cast<uint64_t>(download_now);
    const auto ul_now = static_cast<uint64_t>(upload_now);
    self->_bytes_sent = ul_now;  // before the check below: it compares with the last request too
    if (dl_now == self->_last_download_now && ul_now == self->_last_upload_now)
        return 0;
    self->_last_download_now = dl_now;
    self->_last_upload_now = ul_now;
    try {
        self->on_progress(dl_now, static_cast<uint64_t>(download_total), ul_now,
                          static_cast<uint64_t>(upload_total));
        if (self->_listener) {
            self->_listener->on_http_progress(*self, dl_now, static_cast<uint64_t>(download_total),
                                              ul_now, static_cast<uint64_t>(upload_total));
        }
    } catch (...) {
        // Progress is advisory; a failing observer must not abort the transfer.
    }
    return 0;
}

}  // namespace quilloncloudpublish
