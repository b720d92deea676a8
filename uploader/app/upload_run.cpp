/*
 * Takes jobs from the list to the engine and brings the engine's reports back to the list. A start
 * settles the job's identity and token, makes a task and hands its id to the model; reports carry
 * that id, and the handlers look up its row, dropping the report when there is none. The end of
 * one job starts the next: by a scan of the list while running_ is set, otherwise from the
 * one_by_one_ queue. Both ways go through StartJob, and its false means that the caller must try
 * another job itself.
 */
#include "upload_run.h"

#include "file_inspector.h"
#include "job_format.h"
#include "quilloncloud/engine.h"
#include "quilloncloud/status_codes.h"
#include "quilloncloud/upload_identity.h"
#include "quilloncloud/upload_token.h"
#include "upload_list_model.h"
#include "upload_record_store.h"

#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace qcp = quilloncloudpublish;

UploadRun::UploadRun(UploadListModel& model, upload_record_store& store, FileInspector& files,
                     const UserInfo& keys, QObject* parent)
    : QObject(parent),
      model_(model),
      store_(store),
      files_(files),
      keys_(keys),
      relay_(
          this,
          [this](int32_t task_id, uint64_t done, uint64_t total) {
              OnJobProgress(task_id, done, total);
          },
          [this](int32_t task_id, int32_t status, const std::string& result) {
              OnJobFinished(task_id, status, result);
          },
          [this](int32_t task_id, int32_t attempt, int32_t attempts, int64_t wait_ms,
                 int32_t /*status*/) { OnJobRetry(task_id, attempt, attempts, wait_ms); },
          [this](int32_t task_id, int32_t /*status*/, const std::string& reason) {
              OnJobDetail(task_id, reason);
          },
          [this](int32_t task_id, bool waiting) { OnJobNetworkWait(task_id, waiting); },
          [this](int32_t task_id, uint64_t confirmed) { OnJobConfirmed(task_id, confirmed); }) {
    // Created idle: StartJob starts it, and RefreshSpeeds stops it once no row uploads.
    speed_timer_ = new QTimer(this);
    speed_timer_->setInterval(1000);
    connect(speed_timer_, &QTimer::timeout, this, &UploadRun::RefreshSpeeds);
    // Set before any job can start, because calling an empty std::function throws.
    make_task_ = &qcp::create_upload_task;
}

UploadRun::~UploadRun() {
    // Each task was given &relay_ as its user_data. Members are destroyed after this body, so the
    // tasks end here while relay_ still exists; model_ must still exist too.
    speed_timer_->stop();
    for (int row = 0; row < model_.rowCount(); ++row) {
        ReleaseTask(row);
    }
}

void UploadRun::SetRunning(bool running) {
    running_ = running;
    emit activityChanged();
}

void UploadRun::Begin() {
    if (running_) {
        return;
    }
    // Jobs still queued are waiting or stopped, so the scan of the list finds them without the
    // queue.
    one_by_one_.clear();
    SetRunning(true);
    StartNextJob();
}

void UploadRun::End() {
    // Cleared before the jobs stop: each StopJob emits activityChanged, and a slot reading
    // running() must already see the run as off.
    running_ = false;
    one_by_one_.clear();
    StopAllJobs();
    emit activityChanged();
    emit runEnded();
}

void UploadRun::ReleaseTask(int row) {
    const UploadJob* job = model_.job(row);
    // A task_id of 0 means no task, so a second call for the same row does nothing. The model is
    // told last because both engine calls still read the id through job.
    if (job && job->task_id != 0) {
        qcp::stop_task(job->task_id);
        qcp::remove_task(job->task_id);
        model_.TaskReleased(row);
    }
}

int UploadRun::UploadingRow() const {
    for (int row = 0; row < model_.rowCount(); ++row) {
        const UploadJob* job = model_.job(row);
        if (job && job->state == JOB_UPLOADING) {
            return row;
        }
    }
    return -1;
}

bool UploadRun::Startable(const UploadJob* job) {
    return job && !job->held && (job->state == JOB_WAITING || job->state == JOB_STOPPED);
}

bool UploadRun::HasStartable() const {
    for (int row = 0; row < model_.rowCount(); ++row) {
        if (Startable(model_.job(row))) {
            return true;
        }
    }
    return false;
}

void UploadRun::StartNextJob() {
    // Each call scans again from row 0. With row 0 held, row 1 waiting but its file gone, and row
    // 2 waiting, row 0 is skipped, StartJob(1) fails and row 2 starts. The loop has to go on by
    // itself, since a job that never reached the engine brings no OnJobFinished.
    for (int row = 0; row < model_.rowCount(); ++row) {
        if (!Startable(model_.job(row))) {
            continue;
        }
        if (StartJob(row)) {
            return;
        }
        // The job failed before it reached the engine; the run goes on with the next one.
    }
    running_ = false;
    emit activityChanged();
    emit runEnded();
}

void UploadRun::StartOneByOne(const std::vector<int>& rows) {
    for (int row : rows) {
        if (const UploadJob* job = model_.job(row); Startable(job)) {
            // The path is kept, not the row: rows may shift before the job's turn comes, so
            // StartNextOneByOne looks the path up again.
            one_by_one_.push_back(job->path);
        }
    }
    // With an upload under way the queue just waits; OnJobFinished takes it up.
    if (UploadingRow() < 0) {
        StartNextOneByOne();
    }
}

bool UploadRun::StartNextOneByOne() {
    while (!one_by_one_.empty()) {
        // Moved out before pop_front() destroys the element. A path no longer in the list matches
        // no row and is passed over.
        const QString path = std::move(one_by_one_.front());
        one_by_one_.pop_front();
        for (int row = 0; row < model_.rowCount(); ++row) {
            const UploadJob* job = model_.job(row);
            if (job && job->path == path) {
                // One that failed before it reached the engine lets the next one go.
                if (StartJob(row)) {
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

// Records a failure that has no engine task behind it. It starts no other job; the callers return
// false, and the loops above them go on.
void UploadRun::FailJobLocally(int row, int32_t status, const QString& reason) {
    model_.JobFailed(row, status, reason);
    store_.set_state(model_.job(row)->path, JOB_FAILED, status, std::string_view());
    emit jobEnded(row, status);
}

bool UploadRun::StartJob(int row) {
    const UploadJob* job = model_.job(row);
    if (!Startable(job)) {
        return false;
    }
    if (job->missing) {
        // Its file was not there at start-up; it may be back by now.
        uint64_t size = 0;
        // The size measured now goes to the model before the token below is built from
        // job->file_size.
        if (!FileInspector::Listable(job->path, &size)) {
            FailJobLocally(row, qcp::status_local_file_not_found);
            return false;
        }
        model_.FileFound(
            row, size,
            files_.IconFor(job->path, QStringView(job->path).mid(job->path.lastIndexOf(u'/') + 1)));
    }

    const QByteArray native_path = QFile::encodeName(job->path);
    const std::string file_key = keys_.file_key.toStdString();
    qcp::upload_identity identity =
        qcp::upload_identity_for(native_path.toStdString(), file_key, job->identity);
    // Look-alikes matter only under a shared file key, and a job already refused needs no second
    // check. The result may turn a success into a refusal.
    if (identity.status == qcp::status_success && !file_key.empty()) {
        identity = CheckLookAlikes(row, native_path.toStdString(), file_key, std::move(identity));
    }
    // Built even when the identity was refused, then with the plain file key. Its check comes
    // first, so a job failing on both counts reports status_upload_request_failed.
    const std::string token = qcp::build_upload_token(
        job->path.toStdString(), job->file_size, keys_.access_key.toStdString(),
        keys_.secret_key.toStdString(),
        identity.status == qcp::status_success ? identity.file_key : file_key,
        keys_.callback_url.toStdString(), keys_.is_public);
    if (token.empty()) {
        // An over-long name, key or URL: the job fails whole instead of uploading a cut value.
        FailJobLocally(row, qcp::status_upload_request_failed);
        return false;
    }
    if (identity.status != qcp::status_success) {
        FailJobLocally(row, identity.status, QString::fromStdString(identity.reason));
        return false;
    }
    // Only an upload that starts is remembered.
    if (identity.record != job->identity) {
        model_.SetIdentity(row, identity.record);
        store_.set_identity(job->path, identity.record);
    }
    const int32_t task_id = make_task_(native_path.constData(), token.c_str(),
                                       {.progress = &JobReportRelay::ProgressCallback,
                                        .state = &JobReportRelay::StateCallback,
                                        .retry = &JobReportRelay::RetryCallback,
                                        .detail = &JobReportRelay::DetailCallback,
                                        .network_wait = &JobReportRelay::NetworkWaitCallback,
                                        .confirmed = &JobReportRelay::ConfirmedCallback,
                                        .user_data = &relay_});
    if (task_id == 0) {
        // Nothing carries the upload and nothing will report on it: the job fails here, so that
        // the run goes on instead of showing an upload in progress that never moves.
        FailJobLocally(row, qcp::status_system_error, tr("上传引擎未能创建上传任务"));
        return false;
    }
    // Gives the row its task id, by which RowOfTask matches the engine's reports to it.
    model_.JobStarted(row, task_id, MonotonicMilliseconds());
    speed_timer_->start();
    emit activityChanged();
    emit rowAdvanced(row);
    return true;
}

qcp::upload_identity UploadRun::CheckLookAlikes(int row, const std::string& native_path,
                                                const std::string& file_key,
                                                qcp::upload_identity identity) const {
    // Under one file key, jobs of the same name and size go to one session on the service: one
    // whose upload began with other bytes (another card's clip) must not hand this job its URL.
    const UploadJob* job = model_.job(row);
    const QStringView name = QStringView(job->path).mid(job->path.lastIndexOf(u'/') + 1);
    for (int other = 0; other < model_.rowCount(); ++other) {
        const UploadJob* look = model_.job(other);
        // An empty identity means no upload of that job is on record, so there is nothing to
        // compare with. For "/card1/C1.MP4" and "/card2/C1.MP4" of equal size, the second is
        // tested against the record of the first.
        if (!look || other == row || look->identity.empty() || look->file_size != job->file_size ||
            QStringView(look->path).mid(look->path.lastIndexOf(u'/') + 1) != name) {
            continue;
        }
        // Tests this job's file against the other job's record. Only a refusal is used; a success
        // is dropped, and the caller's identity is returned unchanged.
        qcp::upload_identity verdict =
            qcp::upload_identity_for(native_path, file_key, look->identity);
        if (verdict.status != qcp::status_success) {
            return verdict;
        }
    }
    return identity;
}

bool UploadRun::StopJob(int row) {
    const UploadJob* job = model_.job(row);
    if (!job || job->state != JOB_UPLOADING) {
        return false;
    }
    // Comes before JobStopped, while the row still carries the id of the task to end.
    ReleaseTask(row);
    model_.JobStopped(row);
    // A stop, by the user or a hold, ends the uploads one by one as it ends the run.
    one_by_one_.clear();
    emit activityChanged();
    return true;
}

void UploadRun::StopAllJobs() {
    for (int row = 0; row < model_.rowCount(); ++row) {
        const UploadJob* job = model_.job(row);
        if (job && job->state == JOB_UPLOADING) {
            StopJob(row);
        }
    }
}

void UploadRun::OnJobProgress(int32_t task_id, uint64_t bytes_done, uint64_t total_bytes) {
    const int row = model_.RowOfTask(task_id);
    if (row < 0) {
        return;  // the job was stopped, deleted or has finished meanwhile
    }
    // Views are told to follow the row only when the model returns true for this report.
    if (model_.JobProgressed(row, bytes_done, total_bytes, MonotonicMilliseconds())) {
        emit rowAdvanced(row);
    }
}

void UploadRun::RefreshSpeeds() {
    bool uploading = false;
    const int64_t now = MonotonicMilliseconds();
    for (int row = 0; row < model_.rowCount(); ++row) {
        const UploadJob* job = model_.job(row);
        if (!job || job->state != JOB_UPLOADING || job->task_id == 0) {
            continue;
        }
        uploading = true;
        model_.JobTicked(row, now);
    }
    // The end of a job does not stop the timer; the first tick that finds no row uploading does,
    // up to a second later.
    if (!uploading) {
        speed_timer_->stop();
    }
}

void UploadRun::OnJobRetry(int32_t task_id, int32_t attempt, int32_t attempts, int64_t wait_ms) {
    const int row = model_.RowOfTask(task_id);
    if (row >= 0) {
        // The current time goes along so that the wait can be counted down: 4000 ms reported at
        // 10000 is due at 14000.
        model_.JobRetrying(row, attempt, attempts, wait_ms, MonotonicMilliseconds());
    }
}

void UploadRun::OnJobNetworkWait(int32_t task_id, bool waiting) {
    const int row = model_.RowOfTask(task_id);
    if (row >= 0) {
        model_.JobWaitingForNetwork(row, waiting);
    }
}

void UploadRun::OnJobConfirmed(int32_t task_id, uint64_t bytes_confirmed) {
    const int row = model_.RowOfTask(task_id);
    if (row >= 0) {
        model_.JobConfirmed(row, bytes_confirmed);
    }
}

void UploadRun::OnJobDetail(int32_t task_id, const std::string& reason) {
    const int row = model_.RowOfTask(task_id);
    if (row >= 0) {
        model_.JobExplained(row, QString::fromStdString(reason));
    }
}

void UploadRun::OnJobFinished(int32_t task_id, int32_t status_code,
                              const std::string& result_text) {
    const int row = model_.RowOfTask(task_id);
    if (row < 0) {
        return;
    }
    // The model gets the result text only on status 0, while the store below gets it whatever the
    // status.
    model_.JobFinished(row, status_code,
                       status_code == 0 ? QString::fromStdString(result_text) : QString());
    // Copied now, because the slots of jobEnded and the next start may change the model before the
    // store is written.
    const JobState state = model_.job(row)->state;
    const QString path = model_.job(row)->path;
    emit jobEnded(row, status_code);
    // The next upload first: writing the outcome may wait for another program's write lock on
    // data.db, and the engine can send meanwhile.
    if (running_) {
        StartNextJob();
    } else if (!StartNextOneByOne()) {
        emit activityChanged();
    }
    store_.set_state(path, state, status_code, std::string_view(result_text));
}
