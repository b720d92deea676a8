// Texts and arithmetic of the job list that need no widget: sizes, percentages, speeds.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// "N  B" up to and including 1024 bytes, then "%5.1f KB" below 1024 KiB, else "%5.1f MB".
QString FormatSize(uint64_t size);

// Whole percent of done over total, truncated; a total of 0 gives 0 instead of a division.
int ProgressPercent(uint64_t bytes_done, uint64_t total_bytes);

// "%5.2f KB": thousands of bytes per second with two decimals.
QString FormatSpeed(int64_t bytes_per_second);

// An upload limit as setting.ini counts it (1024 and 1024 * 1024): "4.00 MB/s", "512.00 KB/s",
// "900 B/s".
QString FormatRateLimit(int64_t bytes_per_second);

// "H:MM:SS" of a time left; "--:--:--" when it is not known.
QString FormatTimeLeft(std::optional<int64_t> seconds);

// The progress cell's tool tip of an uploading job: its rate and time left, both from the
// same sliding window.
QString UploadingToolTip(double bytes_per_second, std::optional<int64_t> seconds_left);

// Monotonic milliseconds for last_tick; never jumps with the wall clock.
int64_t MonotonicMilliseconds();
