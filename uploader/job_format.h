// Texts and arithmetic of the job list that need no widget: sizes, percentages, speeds.
#pragma once

#include <QString>

#include <cstdint>

// "N  B" up to and including 1024 bytes, then "%5.1f KB" below 1024 KiB, else "%5.1f MB".
QString FormatSize(uint64_t size);

// Whole percent of done over total, truncated; a total of 0 gives 0 instead of a division.
int ProgressPercent(uint64_t bytes_done, uint64_t total_bytes);

// Bytes per second since the last shown change; elapsed_ms must be positive.
int64_t SpeedBytesPerSecond(uint64_t bytes_done, uint64_t last_bytes, int64_t elapsed_ms);

// "%5.2f KB": thousands of bytes per second with two decimals.
QString FormatSpeed(int64_t bytes_per_second);

// Monotonic milliseconds for last_tick; never jumps with the wall clock.
int64_t MonotonicMilliseconds();
