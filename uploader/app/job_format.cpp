/*
 * Turns raw byte counts, rates and times into the strings the job list shows, as free functions
 * that keep no state between calls.
 */
#include "job_format.h"

#include "quilloncloud/progress_text.h"

#include <QCoreApplication>

#include <chrono>
#include <cmath>

QString FormatSize(uint64_t size) {
    if (size <= 1024) {
        return QString::asprintf("%llu  B", static_cast<unsigned long long>(size));
    }
    // Single precision on purpose: it decides the rounding of the shown digits.
    const float kb = static_cast<float>(static_cast<double>(size) / 1024.0);
    // The unit is chosen before rounding, so 1048575 bytes is 1023.999 KB and shows as "1024.0
    // KB"; one byte more gives "  1.0 MB". MB is the largest unit.
    if (kb >= 1024.0f) {
        const float mb = kb / 1024.0f;
        return QString::asprintf("%5.1f MB", static_cast<double>(mb));
    }
    return QString::asprintf("%5.1f KB", static_cast<double>(kb));
}

int ProgressPercent(uint64_t bytes_done, uint64_t total_bytes) {
    // The engine's arithmetic, so that the window and uploader-cli show the same percent.
    return quilloncloudpublish::progress_percent(bytes_done, total_bytes);
}

QString FormatSpeed(int64_t bytes_per_second) {
    // Divides by 1000, unlike FormatRateLimit's 1024: 1500 gives " 1.50 KB", padded to five
    // characters.
    return QString::asprintf("%5.2f KB", static_cast<double>(bytes_per_second) / 1000.0);
}

QString FormatRateLimit(int64_t bytes_per_second) {
    const auto rate = static_cast<double>(bytes_per_second);
    if (bytes_per_second >= 1024 * 1024) {
        return QString::asprintf("%.2f MB/s", rate / (1024.0 * 1024.0));
    }
    if (bytes_per_second >= 1024) {
        return QString::asprintf("%.2f KB/s", rate / 1024.0);
    }
    return QString::asprintf("%lld B/s", static_cast<long long>(bytes_per_second));
}

QString FormatTimeLeft(std::optional<int64_t> seconds) {
    if (!seconds || *seconds < 0) {
        return QStringLiteral("--:--:--");
    }
    // Hours are neither padded nor capped: 3725 gives "1:02:05", 360000 gives "100:00:00".
    return QString::asprintf("%lld:%02d:%02d", static_cast<long long>(*seconds / 3600),
                             static_cast<int>(*seconds / 60 % 60), static_cast<int>(*seconds % 60));
}

QString UploadingToolTip(double bytes_per_second, std::optional<int64_t> seconds_left) {
    // The rate is rounded to whole bytes for FormatSpeed, and trimmed() drops the padding that
    // function puts before short numbers.
    return QCoreApplication::translate("JobFormat", "<b>速度:</b> %1/S<br><b>剩余时间:</b> %2")
        .arg(FormatSpeed(std::llround(bytes_per_second)).trimmed(), FormatTimeLeft(seconds_left));
}

int64_t MonotonicMilliseconds() {
    using namespace std::chrono;
    // The clock's starting point is arbitrary, so only differences between two results mean
    // anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
