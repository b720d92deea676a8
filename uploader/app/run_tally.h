// The whole run at a glance: bytes done of the run's total, its speed, its time left and the
// jobs still to go, for the footer, the dock and the tray. The run's total is what it has
// uploaded since it began plus what is left in the list for it (the uploading job and every
// waiting or stopped job that is not held), so jobs added during the run count as they come.
#pragma once

#include "quilloncloud/transfer_rate.h"

#include <QString>

#include <cstdint>
#include <optional>

class UploadListModel;

class RunTally {
  public:
    struct Glance {
        uint64_t done = 0;
        uint64_t total = 0;
        double bytes_per_second = 0;
        std::optional<int64_t> seconds_left;
        // Jobs the run has still to upload, the uploading one included.
        int64_t jobs_left = 0;
        // How far the run is, 0 to 1.
        double fraction() const { return total == 0 ? 0.0 : double(done) / double(total); }
    };

    // A new run: nothing done yet.
    void Begin();
    // A job of the run ended; `size` is its file's size.
    void JobEnded(bool succeeded, uint64_t size);

    int uploaded() const { return uploaded_; }
    int failed() const { return failed_; }

    // The run as the list shows it now. Its speed is the rate at which the service confirms
    // bytes, over the looks of the last seconds (the caller looks about once a second): the bytes
    // a row counts as sent include what waits in the sockets' buffers, which swallow a block at
    // once against a slow service.
    Glance Look(const UploadListModel& model);
    // The footer's line: "已上传 1.2 GB / 40.0 GB，速度 12.3 MB/s，剩余时间 0:45:10".
    static QString Line(const Glance& glance);

  private:
    // Longer than the answers of a few blocks sent side by side, which come close together.
    static constexpr int64_t kRateWindowMs = 10000;

    uint64_t finished_bytes_ = 0;
    quilloncloudpublish::transfer_rate confirmed_rate_{kRateWindowMs};
    int uploaded_ = 0;
    int failed_ = 0;
};
