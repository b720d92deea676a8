// The defaults of setting.ini's numbers and the bounds the engine clamps them to, for the engine
// that reads them and for a front end that offers them (engine_settings.h includes this).
#pragma once

#include <cstdint>

namespace quilloncloudpublish {

inline constexpr int32_t default_connections_per_task = 3;
inline constexpr int32_t min_connections_per_task = 1;
// Each connection holds a socket and a block buffer: a count in the thousands (a typing slip, or
// a large file in small blocks) would run the process out of descriptors rather than upload.
inline constexpr int32_t max_connections_per_task = 64;
// connections_per_task may also say this: each file measures how many connections its link
// takes (from 2, growing while the rate rises with them, at most 16).
inline constexpr const char* connections_per_task_auto = "auto";

inline constexpr int32_t default_upload_block_size = 2097152;
inline constexpr int32_t min_upload_block_size = 1024;
inline constexpr int32_t max_upload_block_size = 4194304;

// Seconds; at least 1 each.
inline constexpr int32_t default_connect_timeout = 30;
inline constexpr int32_t default_low_speed_time = 60;
// Bytes a second, at least 1. A peer that drips a byte now and then must not hold a transfer
// open: 1 KiB/s is far below any link an upload is worth trying on.
inline constexpr int32_t default_low_speed_limit = 1024;

inline constexpr int32_t default_retry_count = 3;
inline constexpr int32_t max_retry_count = 100;
// retry_delay is written in seconds and kept in milliseconds.
inline constexpr int32_t default_retry_delay_ms = 1000;
inline constexpr int32_t max_retry_delay_ms = 60000;

// Bytes a second for all uploads together; 0: no limit.
inline constexpr int64_t default_max_upload_rate = 0;

}  // namespace quilloncloudpublish
