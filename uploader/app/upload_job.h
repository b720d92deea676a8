// The records the front end keeps per listed file and for the account, and the job states.
#pragma once

#include "job_state.h"
#include "quilloncloud/transfer_rate.h"

#include <QIcon>
#include <QString>

#include <cstdint>
#include <string>

// One listed file and its upload. Owned by the list model, which alone writes it: everyone else
// sees a const view and tells the model what happened. Used on the UI thread only.
struct UploadJob {
    QIcon icon;    // small file icon, may be null
    QString path;  // full local path; the job's identity in the store
    uint64_t file_size = 0;
    JobState state = JOB_WAITING;
    int progress = 0;         // percentage last shown, 0..100
    int32_t error = 0;        // status code of the last failure
    int32_t task_id = 0;      // engine task uploading the job, 0 when none
    uint64_t last_bytes = 0;  // bytes done at the last shown progress change
    int64_t last_tick = 0;    // monotonic milliseconds at that change
    // The newest report of the running upload, and the rate over its last few seconds: the
    // speed cell and the progress cell's tool tip both read it.
    uint64_t bytes_done = 0;
    uint64_t total_bytes = 0;
    // Whether the running task has reported yet: its first report gives what the service held
    // already, the baseline of the rate, not bytes sent.
    bool reported = false;
    quilloncloudpublish::transfer_rate rate;
    // What the service has confirmed holding of the running task's file; the first report is
    // what it held when the task began, which the run's count of confirmed bytes leaves out.
    uint64_t confirmed_bytes = 0;
    bool confirmed_reported = false;
    // The rate the speed cell shows, in bytes per second: taken once per percent and once a
    // second, so that the cell does not flicker with every report; -1 before the first.
    int64_t shown_rate = -1;
    // While the engine waits before an automatic retry: which attempt of how many, and the
    // monotonic milliseconds at which it begins (0: no retry pending).
    int32_t retry_attempt = 0;
    int32_t retry_attempts = 0;
    int64_t retry_at = 0;
    // The engine waits for the network to come back before it goes on with the upload, without
    // spending a retry.
    bool network_wait = false;
    // The engine's explanation of the newest failure of the running or last upload; empty when
    // none was given.
    QString failure_reason;
    // The URL the service gave the finished upload; empty otherwise.
    QString url;
    // Held by the user: the run passes the job by until it is released.
    bool held = false;
    // The job's place in the list's stored order (lowest first); not a row number.
    int64_t position = 0;
    // A stored job whose file could not be listed when the job list was loaded (gone, not
    // readable, not a regular file): shown so that it can be removed; a run checks it again.
    bool missing = false;
    // What the file was when its newest upload began (upload_identity_for's record), so that an
    // upload never resumes into the old session of a file edited since; empty when none began.
    std::string identity;
};

// The account keys and token options; held in memory by the main window, never stored.
struct UserInfo {
    QString access_key;
    QString secret_key;
    QString file_key;
    QString callback_url;
    bool is_public = true;
};
