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
          }) {
    speed_timer_ = new QTimer(this);
    speed_timer_->setInterval(1000);
    connect(speed_timer_, &QTimer::timeout, this, &UploadRun::RefreshSpeeds);
}

UploadRun::~UploadRun() {
    speed_timer_->stop();
    for (int row = 0; row < model_.rowCount(); ++row) {
        if (UploadJob* job = model_.job(row)) {
            ReleaseTask(*job);
        }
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
    SetRunning(true);
    StartNextJob();
}

void UploadRun::End() {
    running_ = false;
    StopAllJobs();
    emit activityChanged();
    emit runEnded();
}

void UploadRun::ReleaseTask(UploadJob& job) {
    if (job.task_id != 0) {
        qcp::stop_task(job.task_id);
        qcp::remove_task(job.task_id);
        job.task_id = 0;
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

void UploadRun::FailJobLocally(int row, int32_t status) {
    UploadJob* job = model_.job(row);
    model_.ClearSpeedText(row);
    model_.SetState(row, JOB_FAILED, status);
    store_.set_state(job->path, JOB_FAILED, status, std::string_view());
    emit jobEnded(row, status);
}

bool UploadRun::StartJob(int row) {
    UploadJob* job = model_.job(row);
    if (!Startable(job)) {
        return false;
    }
    if (job->missing) {
        // Its file was not there at start-up; it may be back by now.
        uint64_t size = 0;
        if (!FileInspector::Listable(job->path, &size)) {
            FailJobLocally(row, qcp::status_local_file_not_found);
            return false;
        }
        job->missing = false;
        job->file_size = size;
        job->icon =
            files_.IconFor(job->path, QStringView(job->path).mid(job->path.lastIndexOf(u'/') + 1));
        model_.RefreshWholeRow(row);
    }
    job->last_bytes = 0;
    job->last_tick = MonotonicMilliseconds();
    job->bytes_done = 0;
    job->total_bytes = job->file_size;
    job->reported = false;
    job->rate.reset();
    job->retry_at = 0;
    job->failure_reason.clear();

    const QByteArray native_path = QFile::encodeName(job->path);
    const std::string file_key = keys_.file_key.toStdString();
    qcp::upload_identity identity =
        qcp::upload_identity_for(native_path.toStdString(), file_key, job->identity);
    if (identity.status == qcp::status_success && !file_key.empty()) {
        identity = CheckLookAlikes(row, native_path.toStdString(), file_key, std::move(identity));
    }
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
        job->failure_reason = QString::fromStdString(identity.reason);
        FailJobLocally(row, identity.status);
        return false;
    }
    // Only an upload that starts is remembered.
    if (identity.record != job->identity) {
        job->identity = identity.record;
        store_.set_identity(job->path, identity.record);
    }
    const int32_t task_id = qcp::create_upload_task(native_path.constData(), token.c_str(),
                                                    {.progress = &JobReportRelay::ProgressCallback,
                                                     .state = &JobReportRelay::StateCallback,
                                                     .retry = &JobReportRelay::RetryCallback,
                                                     .detail = &JobReportRelay::DetailCallback,
                                                     .user_data = &relay_});
    job->task_id = task_id;
    if (task_id != 0) {
        model_.SetState(row, JOB_UPLOADING, job->error);
        speed_timer_->start();
        emit activityChanged();
        emit rowAdvanced(row);
    }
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
        if (!look || other == row || look->identity.empty() || look->file_size != job->file_size ||
            QStringView(look->path).mid(look->path.lastIndexOf(u'/') + 1) != name) {
            continue;
        }
        qcp::upload_identity verdict =
            qcp::upload_identity_for(native_path, file_key, look->identity);
        if (verdict.status != qcp::status_success) {
            return verdict;
        }
    }
    return identity;
}

bool UploadRun::StopJob(int row) {
    UploadJob* job = model_.job(row);
    if (!job || job->state != JOB_UPLOADING) {
        return false;
    }
    ReleaseTask(*job);
    job->progress = 0;
    job->retry_at = 0;
    model_.ClearSpeedText(row);
    model_.SetState(row, JOB_STOPPED, job->error);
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
    UploadJob* job = model_.job(row);
    const int64_t now = MonotonicMilliseconds();
    if (!job->reported) {
        // The first report of a resumed upload counts what the service already held: the rate
        // starts from it, so that only bytes sent in this run count as speed.
        job->reported = true;
        job->rate.reset();
    }
    // Every report feeds the window, also those that change nothing on screen.
    job->rate.add(now, bytes_done);
    job->bytes_done = bytes_done;
    job->total_bytes = total_bytes;
    const int percent = ProgressPercent(bytes_done, total_bytes);
    if (percent == job->progress) {
        return;  // the row changes at most once per percent, and by RefreshSpeeds
    }
    if (now - job->last_tick <= 0) {
        return;
    }
    // The rate over the last few seconds: a rate since the last percent swings by an order of
    // magnitude when parallel connections confirm their blocks in bursts.
    model_.SetSpeedText(row, SpeedCellText(*job, now));
    job->progress = percent;
    job->last_bytes = bytes_done;
    job->last_tick = now;
    model_.RefreshRow(row);
    emit rowAdvanced(row);
}

void UploadRun::RefreshSpeeds() {
    bool uploading = false;
    const int64_t now = MonotonicMilliseconds();
    for (int row = 0; row < model_.rowCount(); ++row) {
        UploadJob* job = model_.job(row);
        if (!job || job->state != JOB_UPLOADING || job->task_id == 0) {
            continue;
        }
        uploading = true;
        if (job->reported) {
            // Before the first report the count is not known yet; a 0 here would make the
            // held bytes of a resumed upload look sent in an instant.
            job->rate.add(now, job->bytes_done);
        }
        model_.SetSpeedText(row, SpeedCellText(*job, now));
        model_.RefreshSpeed(row);
    }
    if (!uploading) {
        speed_timer_->stop();
    }
}

QString UploadRun::SpeedCellText(UploadJob& job, int64_t now) {
    if (job.retry_at != 0 && now < job.retry_at) {
        return tr("重试 %1/%2").arg(job.retry_attempt).arg(job.retry_attempts);
    }
    job.retry_at = 0;
    return FormatSpeed(std::llround(job.rate.bytes_per_second()));
}

void UploadRun::OnJobRetry(int32_t task_id, int32_t attempt, int32_t attempts, int64_t wait_ms) {
    const int row = model_.RowOfTask(task_id);
    if (row < 0) {
        return;
    }
    UploadJob* job = model_.job(row);
    job->retry_attempt = attempt;
    job->retry_attempts = attempts;
    // At least a moment, so that even a retry without a wait shows in the row.
    const int64_t now = MonotonicMilliseconds();
    job->retry_at = now + std::max<int64_t>(wait_ms, 1);
    // The retry resumes from what the service holds: its first report is a new baseline.
    job->reported = false;
    model_.SetSpeedText(row, SpeedCellText(*job, now));
    model_.RefreshSpeed(row);
}

void UploadRun::OnJobDetail(int32_t task_id, const std::string& reason) {
    const int row = model_.RowOfTask(task_id);
    if (row >= 0) {
        model_.job(row)->failure_reason = QString::fromStdString(reason);
    }
}

void UploadRun::OnJobFinished(int32_t task_id, int32_t status_code,
                              const std::string& result_text) {
    const int row = model_.RowOfTask(task_id);
    if (row < 0) {
        return;
    }
    UploadJob* job = model_.job(row);
    job->task_id = 0;
    job->retry_at = 0;
    if (status_code == 0) {
        job->failure_reason.clear();  // the reasons of retries that came before the success
        job->url = QString::fromStdString(result_text);
    }
    const int state = status_code != 0 ? JOB_FAILED : JOB_SUCCEEDED;
    model_.ClearSpeedText(row);
    model_.SetState(row, state, status_code != 0 ? status_code : job->error);  // redraws the row
    const QString path = job->path;
    emit jobEnded(row, status_code);
    // The next upload first: writing the outcome may wait for another program's write lock on
    // data.db, and the engine can send meanwhile.
    if (running_) {
        StartNextJob();
    } else {
        emit activityChanged();
    }
    store_.set_state(path, state, status_code, std::string_view(result_text));
}
