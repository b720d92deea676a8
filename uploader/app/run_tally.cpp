/*
 * Adds up a run from what has ended, counted by JobEnded, and from the rows still in the list,
 * which Look walks afresh each time. Begin starts each run by clearing the counters and the rate's
 * samples. Look also feeds confirmed_rate_ one sample per call, so calling it changes later
 * speeds; Line only formats the result.
 */
#include "run_tally.h"

#include "job_format.h"
#include "upload_job.h"
#include "upload_list_model.h"

#include <QCoreApplication>

#include <cmath>

void RunTally::Begin() {
    finished_bytes_ = 0;
    uploaded_ = 0;
    failed_ = 0;
    confirmed_rate_.reset();
}

void RunTally::JobEnded(bool succeeded, uint64_t size) {
    if (succeeded) {
        ++uploaded_;
        finished_bytes_ += size;
    } else {
        ++failed_;
    }
}

RunTally::Glance RunTally::Look(const UploadListModel& model) {
    Glance glance;
    glance.done = finished_bytes_;
    glance.total = finished_bytes_;
    bool moving = false;
    for (int row = 0; row < model.rowCount(); ++row) {
        const UploadJob* job = model.job(row);
        if (!job || job->held) {
            continue;
        }
        if (job->state == JOB_UPLOADING) {
            // The size stands in for total_bytes while that is 0. Capping done at it keeps total -
            // done from wrapping below zero: 120 bytes done of 100 count as 100.
            const uint64_t size = job->total_bytes != 0 ? job->total_bytes : job->file_size;
            glance.done += std::min(job->bytes_done, size);
            glance.total += size;
            moving = moving || (!job->network_wait && job->retry_at == 0);
            ++glance.jobs_left;
        } else if (job->state == JOB_WAITING || job->state == JOB_STOPPED) {
            glance.total += job->file_size;
            ++glance.jobs_left;
        }
    }
    confirmed_rate_.add(MonotonicMilliseconds(), model.bytes_confirmed());
    // A job that waits for the network or a retry moves nothing, whatever came before.
    glance.bytes_per_second = moving ? confirmed_rate_.bytes_per_second() : 0.0;
    if (glance.bytes_per_second > 0) {
        // Rounded up: 1000 bytes left at 300 a second give 4 seconds. At speed 0 the field stays
        // empty.
        glance.seconds_left =
            int64_t(std::ceil(double(glance.total - glance.done) / glance.bytes_per_second));
    }
    return glance;
}

QString RunTally::Line(const Glance& glance) {
    return QCoreApplication::translate("RunTally", "已上传 %1 / %2，速度 %3，剩余时间 %4")
        .arg(FormatSize(glance.done).trimmed(), FormatSize(glance.total).trimmed(),
             FormatRateLimit(std::llround(glance.bytes_per_second)),
             FormatTimeLeft(glance.seconds_left));
}
