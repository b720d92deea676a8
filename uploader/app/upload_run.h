// The upload run: which job uploads next, the engine task of each uploading job, and what the
// engine reports about it, reflected into the job list's model and the record store. It has no
// widget: the main window owns one, asks it to start and stop, and shows what it signals, so the
// run can be driven and checked without a window. Everything here runs on the UI thread.
#pragma once

#include "engine_reports.h"
#include "quilloncloud/engine_callbacks.h"
#include "quilloncloud/upload_identity.h"
#include "upload_job.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class FileInspector;
class QTimer;
class UploadListModel;
class upload_record_store;

class UploadRun : public QObject {
    Q_OBJECT
  public:
    // The model, store, file inspector and keys belong to the caller and outlive the run. The
    // keys are read at each job's start, so a change of keys applies to the next job.
    UploadRun(UploadListModel& model, upload_record_store& store, FileInspector& files,
              const UserInfo& keys, QObject* parent = nullptr);
    // Ends every task still carried by a job: no report may arrive once the run is gone.
    ~UploadRun() override;

    // Whether the run is on: when a job ends, the next waiting one starts.
    bool running() const { return running_; }
    // Whether anything uploads: the run is on, or a job started on its own (a retry) still
    // uploads. Stopping then stops it too, however it was started.
    bool busy() const { return running_ || UploadingRow() >= 0; }

    // Turns the run on and starts the first waiting job. The caller checks the keys first.
    void Begin();
    // Turns the run off and stops every uploading job; what the service holds is kept, so they
    // resume next time.
    void End();

    // Starts the first waiting or stopped job from the top that is not held; ends the run when
    // none is left.
    void StartNextJob();
    // Uploads the jobs of the rows one after another, in the list's order, without turning the
    // run on (re-upload): the first at once unless a job uploads, each next one when the one
    // before ends. A stop ends them. The rows' jobs must be startable (waiting or stopped).
    void StartOneByOne(const std::vector<int>& rows);
    // Whether jobs wait to be uploaded one by one.
    bool one_by_one() const { return !one_by_one_.empty(); }
    // Whether the list holds a job the run would start.
    bool HasStartable() const;
    // Starts the job of the row. False when the row holds no job that may start (a held one
    // may not), or the job
    // failed before it reached the engine (its row then shows the failure).
    bool StartJob(int row);
    bool StopJob(int row);
    void StopAllJobs();
    // Ends the task of the row's job, if it has one, so that none of its reports outlives it.
    void ReleaseTask(int row);

    // The row of the uploading job, or -1.
    int UploadingRow() const;

    // The engine's reports, as they reach the UI thread. Public so that tests can feed them.
    void OnJobProgress(int32_t task_id, uint64_t bytes_done, uint64_t total_bytes);
    void OnJobFinished(int32_t task_id, int32_t status_code, const std::string& result_text);
    // The engine waits wait_ms before retry `attempt` of at most `attempts`: the speed cell
    // shows the attempt, the progress cell's tip the time left until it.
    void OnJobRetry(int32_t task_id, int32_t attempt, int32_t attempts, int64_t wait_ms);
    // Why the upload is about to retry or has failed; the failed job's tip shows it.
    void OnJobDetail(int32_t task_id, const std::string& reason);
    // The engine waits for the network before it goes on with the job (waiting), or goes on.
    void OnJobNetworkWait(int32_t task_id, bool waiting);
    // The service has confirmed holding bytes_confirmed of the job's file.
    void OnJobConfirmed(int32_t task_id, uint64_t bytes_confirmed);
    // Once a second while a job uploads: the model takes each upload's rate anew.
    void RefreshSpeeds();

    const JobReportRelay& reports() const { return relay_; }

    // How a job's engine task is made: the engine's create_upload_task, whose contract is a task
    // id, 0 when no task could be made. Replaceable so that a run can be shown an engine that
    // refuses, which the real one cannot be made to do on demand.
    using TaskMaker = std::function<int32_t(const char* path, const char* token,
                                            const quilloncloudpublish::upload_task_callbacks&)>;
    void UseTaskMaker(TaskMaker maker) { make_task_ = std::move(maker); }

  signals:
    // busy() may have changed: a job started or ended, or the run was turned on or off.
    void activityChanged();
    // The run has ended: no job was left to start, or it was turned off.
    void runEnded();
    // The row's job started or moved on; a view that follows the upload keeps it in sight.
    void rowAdvanced(int row);
    // The row's job has ended with `status` (0: uploaded), in the engine or before reaching it.
    void jobEnded(int row, int status);

  private:
    // A job a run may start: waiting or stopped, and not held.
    static bool Startable(const UploadJob* job);
    void FailJobLocally(int row, int32_t status, const QString& reason = {});
    // The job's own verdict, or a refusal when another job of the same name and size began an
    // upload under the same file key with other bytes.
    quilloncloudpublish::upload_identity CheckLookAlikes(
        int row, const std::string& native_path, const std::string& file_key,
        quilloncloudpublish::upload_identity identity) const;
    void SetRunning(bool running);
    // Starts the next job waiting to be uploaded one by one; false when none could start.
    bool StartNextOneByOne();

    UploadListModel& model_;
    upload_record_store& store_;
    FileInspector& files_;
    const UserInfo& keys_;
    bool running_ = false;
    // Paths of the jobs waiting to be uploaded one by one, in order.
    std::deque<QString> one_by_one_;
    JobReportRelay relay_;
    QTimer* speed_timer_ = nullptr;
    TaskMaker make_task_;
};
