// The states of a job.
#pragma once

// A job's state, one name from the engine's report to the state column of data.db: the list
// model, the run, the store and the export all speak of it as a JobState (only waiting,
// succeeded and failed are ever written to data.db).
enum JobState : int {
    JOB_WAITING = 0,
    JOB_UPLOADING = 1,
    JOB_STOPPED = 2,
    JOB_SUCCEEDED = 3,
    JOB_FAILED = 4,
};
