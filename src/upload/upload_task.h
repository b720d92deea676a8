// Uploads one local file: the upload request with the token, the scene query that tells which
// bytes the service already holds, then the missing bytes over parallel connections.
// Every step runs on the network thread; construction may happen on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_range.h"
#include "net/http_client.h"
#include "quilloncloud/engine_callbacks.h"
#include "upload/adaptive_connections.h"
#include "upload/connection.h"
#include "upload/retry_policy.h"
#include "upload/task.h"

namespace quilloncloudpublish {

// How many blocks each of `connections` connections keeps read ahead beyond the one it sends.
// Blocks read together are digested side by side (eight in one pass with AVX2), so more is
// cheaper; each holds a block's memory, so a task's blocks stay within 30 MiB where one block
// ahead for each connection allows that. From 1 to connection::max_read_ahead.
int blocks_read_ahead(int32_t connections, int32_t block_size);

// The range a new connection should take: of the remaining bytes not yet assigned to a running
// connection, a share of a single range longer than a block (split among the free connection
// slots), else the shortest range whole. False when nothing is left to assign.
bool choose_upload_range(const range_set& remaining, const std::vector<byte_range>& assigned,
                         int32_t connection_limit, int32_t block_size, byte_range& out);

// The upload request's answer: the service status (status_system_error when the answer is not
// JSON or names none) and the "url" member as it stands (empty when absent).
struct upload_answer {
    int32_t status = 0;
    std::string url;
};
upload_answer read_upload_answer(const std::string& body);

// Hears its requests through http_client::listener and its connections through
// connection::listener, and reports to the front end through upload_task_callbacks (the rule of
// quilloncloud/engine_callbacks.h holds for all three).
class upload_task : public task, private http_client::listener, private connection::listener {
  public:
    upload_task(const std::string& file_path, const std::string& token);
    ~upload_task() override;

    void set_callbacks(const upload_task_callbacks& callbacks) { _callbacks = callbacks; }

    int64_t file_size() const { return _file_size; }
    const range_set& remaining() const { return _remaining; }
    size_t connection_count() const { return _connections.size(); }

    // What the front end now says of the network, on the network thread: every task that waits
    // for it goes on when it is no longer said to be unreachable; one that waits to retry a
    // failure of the link gets that retry back and waits for the network when it is.
    static void on_network_said();

    // Reads the service's list of held spans ("0-99,200-") into the remaining ranges. A span
    // that is malformed, reversed or reaches past the end of the file is ignored whole.
    void parse_uploaded_ranges(const std::string& text);
    // The next range a new connection should take; false when nothing is left to assign.
    bool next_upload_range(byte_range& out) const;

  protected:
    bool on_start() override;
    void on_stop() override;
    void on_finish() override;

  private:
    void send_upload_request();
    void fetch_upload_scene();
    // The request of _client has ended: the one _asking names.
    void on_http_done(http_client& client, CURLcode result, int http_status) override;
    void on_upload_request_done(CURLcode result, int http_status);
    void on_upload_scene_done(CURLcode result, int http_status);
    // Ends the run when the upload request or scene query failed as a transfer (a local read
    // error, or the network); true when it did.
    bool ended_by_transfer_error(CURLcode result);
    void on_connection_progress(connection& c) override;
    // With connections_per_task = auto: measures, and adds the connections that pay.
    void on_connection_block(connection& c) override;
    void on_connection_reads_low(connection& c) override;
    // Queues one progress report for this pass of the network loop.
    void schedule_progress();
    // Calls the front end's progress callback, outside libcurl's callbacks.
    void report_progress();
    // Ends with success, unless the file is no longer the one the upload began with; from a
    // later pass of the loop when called from a connection's handler.
    void finish_uploaded(bool from_handler);
    void on_connection_done(connection& c, int status) override;
    void start_connections();
    bool start_connection();
    // With connections_per_task = auto, when every byte left is assigned: splits the largest
    // unread tail of a running connection's range, for a new connection to take.
    bool split_busiest(byte_range& given);
    void remove_connection(connection& c);
    // Ends the task from a later pass of the network loop, if it still exists then.
    void finish_later(int32_t status);
    // Runs fn on this task from a later pass of the loop, unless it was stopped (or is gone) by
    // then: work queued by one run of the task never acts on a later one.
    template <typename Fn>
    void later(Fn fn);
    // The same after delay; the timer's id lets a stop or a change of plan cancel it.
    template <typename Fn>
    uint64_t later_after(std::chrono::milliseconds delay, Fn fn);
    // The task that task_id names, while it is still the run that queued work for it.
    static upload_task* same_run(int32_t task_id, uint64_t run);
    // Whether task_id still names this started task: a callback may have stopped or removed it.
    bool still_here(int32_t task_id) const;
    // Ends this attempt: after a transient failure with retries left, waits and tries again from
    // what the service holds (as long as retry_after asks, when the service said), otherwise
    // ends the task with status.
    // A failure of the link (link_failure) while the network is said to be unreachable spends
    // no retry: the task waits for the network instead.
    void fail(int32_t status, bool transient, const std::string& reason,
              std::optional<int64_t> retry_after = {}, bool link_failure = false);
    // Ends the task with a failure and its explanation.
    void finish_failed(int32_t status, const std::string& reason);
    void wait_to_retry(int32_t status);
    // Waits for the network to be said back, trying again after a while all the same.
    void wait_for_network(int32_t status);
    // The network is no longer said to be unreachable: a task that waits goes on at once.
    void network_back();
    // The network is said to be unreachable: a retry of a failure of the link that is still to
    // come is given back, and the task waits for the network instead.
    void network_gone();
    // Tells the front end that the task no longer waits for the network, if it was told it did.
    void report_network_back();
    void report_detail(int32_t status);
    void retry();
    // Cancels the request and the connections in flight; the task itself stays as it is.
    void cancel_transfers();
    // Bytes the service has confirmed, as far as this task knows.
    int64_t confirmed_bytes() const;

    std::string _file_path;
    std::string _token;
    http_client _client;
    // Which request _client carries.
    enum class asking { nothing, upload_request, scene } _asking = asking::nothing;
    // The file as the task found it; nothing when it could not be examined.
    std::optional<file_identity> _identity;
    int64_t _file_size = -1;
    std::string _upload_url;
    range_set _remaining;
    std::list<std::unique_ptr<connection>> _connections;
    int32_t _connection_limit = 1;
    // Set with connections_per_task = auto: how many connections _connection_limit grows to.
    std::optional<adaptive_connections> _adaptive;
    int32_t _block_size;
    transfer_options _options;
    std::string _upload_request_url;
    std::string _url;
    // The newest file URL a finished connection brought back.
    std::string _received_url;
    // A progress report is queued for this pass of the network loop.
    bool _progress_pending = false;
    // What the last confirmed report said; none yet at the first.
    uint64_t _confirmed_reported = UINT64_MAX;
    int32_t _retry_count = 0;
    int32_t _retry_delay_ms = 0;
    int32_t _retries_used = 0;
    int64_t _confirmed_at_retry = 0;
    uint64_t _retry_timer = 0;
    // The wait the service asked for before the next retry, if it did.
    std::optional<int64_t> _retry_after_ms;
    // A block was answered 200: the service said it holds the whole file.
    bool _service_holds_file = false;
    // Every range was acknowledged without a 200; the scene query in flight checks the file.
    bool _checking_whole = false;
    // Times the bytes a service acknowledged but lacked were sent again.
    int32_t _resends_used = 0;
    // Counts the runs of this task: a stop ends one, so queued work can tell it is stale.
    uint64_t _run = 0;
    // Whether the pending retry follows a failure of the link.
    bool _retry_for_link = false;
    // Where the task stands with the network: waiting for it (a timer set for a try all the
    // same), or trying while it is said to be unreachable.
    enum class network_wait { none, waiting, trying } _network_wait = network_wait::none;
    // Waits for the network in a row, for the doubling of the tries meanwhile.
    int32_t _network_waits = 0;
    // The front end was told that the task waits for the network.
    bool _network_wait_told = false;
    // Why the last attempt failed.
    std::string _failure_reason;
    // Why the ca_bundle file cannot be used; empty when it can, or when none is named.
    std::string _ca_failure;
    upload_task_callbacks _callbacks;
};

}  // namespace quilloncloudpublish
