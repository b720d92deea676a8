// One HTTP POST at a time over one libcurl easy handle, driven by the network core. Used on the
// network thread only; the handlers run inside the network loop.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/ca_certificates.h"
#include "net/curl_option.h"
#include "qcp_common/c_handles.h"
#include "quilloncloud/setting_bounds.h"

namespace quilloncloudpublish {

// What every transfer of a task is set up with.
struct transfer_options {
    // Time limits (see http_client::set_time_limits).
    long connect_timeout = default_connect_timeout;
    long low_speed_time = default_low_speed_time;
    long low_speed_limit = default_low_speed_limit;
    // Certificates trusted besides the system's (a company's own CA), read from the ca_bundle
    // file beforehand; null: none.
    std::shared_ptr<const ca_certificates> ca;
    // The proxy for every request, over the environment's http_proxy/https_proxy; empty: the
    // environment decides.
    std::string proxy;
};

// One request as it ended, for a front end's trace of the traffic (uploader-cli --verbose). It
// holds the URL, never the headers or the body, where the token and the digests travel.
struct request_trace {
    const std::string& url;
    CURLcode result;
    int http_status;           // 0 unless result is CURLE_OK
    const std::string& error;  // why it failed, empty on CURLE_OK
    uint64_t bytes_sent;       // of the body
    uint64_t bytes_received;   // of the answer's body
    double seconds;            // from the request's start to its end
};

// Who hears of every request that ends, on the network thread; empty: nobody. Set it before the
// network thread starts (init_engine), or while no request runs.
void set_request_tracer(std::function<void(const request_trace&)> tracer);

class http_client {
  public:
    using header_map = std::map<std::string, std::string>;

    // What the owner of a request hears of it, on the network thread (the rule of
    // quilloncloud/engine_callbacks.h holds).
    class listener {
      public:
        // libcurl's counters moved. Runs inside libcurl's own callback: it must not destroy the
        // client nor cancel its request.
        virtual void on_http_progress(http_client& /*client*/, uint64_t /*download_now*/,
                                      uint64_t /*download_total*/, uint64_t /*upload_now*/,
                                      uint64_t /*upload_total*/) {}
        // The request ended: libcurl's result, and the HTTP status (0 unless the result is
        // CURLE_OK). Once per request; never for one abandoned or reset. May destroy the client.
        virtual void on_http_done(http_client& client, CURLcode result, int http_status) = 0;

      protected:
        ~listener() = default;
    };

    http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;
    // Abandons a request in flight without calling any handler.
    virtual ~http_client();

    // Starts a POST of body to url; returns at once. The end comes through the listener.
    void perform_post(const std::string& url, const header_map& headers, const std::string& body);
    // Abandons the request in flight, if any, and clears request and response.
    void reset();

    std::string response_header(const std::string& name) const;
    const std::string& response_body() const { return _response_body; }
    const std::string& url() const { return _url; }
    // Why the last request failed to complete, in libcurl's words when it has them (which
    // certificate check failed, which host could not be reached); empty after a success.
    const std::string& error_text() const { return _error_text; }
    bool in_flight() const { return _handle != nullptr; }

    // Who hears the requests of this client; none: nobody. It must outlive the requests.
    void set_listener(listener* owner) { _listener = owner; }

    // Every transfer gets a connect time-out and aborts when it moves less than
    // low_speed_bytes a second for low_speed_seconds, so neither a silent peer nor one that
    // drips a byte now and then can hold a request for ever.
    void set_time_limits(long connect_seconds, long low_speed_seconds,
                         long low_speed_bytes = default_low_speed_limit) {
        _options.connect_timeout = connect_seconds;
        _options.low_speed_time = low_speed_seconds;
        _options.low_speed_limit = low_speed_bytes;
    }
    // Time limits, certificates and proxy.
    void set_options(const transfer_options& options) { _options = options; }

    // An answer body beyond this ends the request as a failed transfer: the service's answers
    // are small, and a hostile one must not fill the memory.
    static constexpr size_t max_response_bytes = 1024 * 1024;

    // Called by the network core when the transfer has ended; ends with the listener's report.
    void handle_done(CURLcode result, int http_status);

  protected:
    // What a kind of request adds to every one of its requests, before the listener hears of
    // them (a block request keeps its counters and frees its block).
    virtual void on_progress(uint64_t download_now, uint64_t download_total, uint64_t upload_now,
                             uint64_t upload_total);
    virtual void on_done(CURLcode result, int http_status);

    // Builds the header list from the map (in the map's order) and sets it on the handle.
    void set_request_headers(curl_options& options, const header_map& headers);
    // A new easy handle with the options every request shares: URL, callbacks, time limits, POST.
    // Null when libcurl cannot make one.
    curl_easy_ptr new_handle();
    // The request in flight, owned by the network core; null without one.
    CURL* handle_in_flight() const { return _handle; }
    // Hands a configured handle to the network core; from then on the core owns it.
    void submit(curl_easy_ptr handle);
    // Reports a failure through the normal completion path later, on the network thread, unless
    // this client is gone or reset by then.
    void fail_later(CURLcode result);
    // Cancels the request in flight, if any, without its completion.
    void abandon_handle();
    // Why a callback of ours ended the transfer, kept as the failure's explanation. Network
    // thread; never throws.
    void keep_failure_reason(const char* reason) noexcept;
    // libcurl's header callback: one header line into the response headers (the fuzz targets
    // feed it lines directly).
    static size_t header_callback(char* data, size_t size, size_t count, void* user) noexcept;

    CURL* _handle = nullptr;  // the request in flight, to cancel it; the network core owns it
    std::string _url;
    curl_slist_ptr _header_list;
    std::string _request_body;
    header_map _response_headers;
    std::string _response_body;
    std::string _error_text;

  private:
    static size_t write_callback(char* data, size_t size, size_t count, void* user) noexcept;
    static int progress_callback(void* user, curl_off_t download_total, curl_off_t download_now,
                                 curl_off_t upload_total, curl_off_t upload_now) noexcept;
    static CURLcode add_ca_bundle(CURL* handle, void* ssl_ctx, void* user) noexcept;
    static curl_socket_t open_socket(void* user, curlsocktype purpose,
                                     curl_sockaddr* address) noexcept;

    listener* _listener = nullptr;
    // The request in flight: when it started and how much of its body went out.
    std::chrono::steady_clock::time_point _started;
    uint64_t _bytes_sent = 0;
    uint64_t _last_download_now = UINT64_MAX;
    uint64_t _last_upload_now = UINT64_MAX;
    transfer_options _options;
    bool _socket_refused = false;  // the transfer's socket was refused for want of descriptors
    size_t _response_header_bytes = 0;
    // The blank line that ends the answer's headers has come (for the last status line seen).
    bool _headers_ended = false;
    // libcurl's explanation of a failure; the network core detaches it with the callbacks.
    char _error_buffer[CURL_ERROR_SIZE] = {};
    // Lets queued work find out whether this client still exists; network thread only.
    std::shared_ptr<http_client*> _alive;
    uint64_t _generation = 0;
};

}  // namespace quilloncloudpublish
