// What a run of uploader-cli says on standard output about each file and at its end, as text
// lines or JSON lines, and how each file ended.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "quilloncloud/transfer_rate.h"

namespace uploader_cli {

// A wait before an automatic retry, as the engine announced it.
struct retry_wait {
    int32_t attempt = 0;
    int32_t max_attempts = 0;
    int64_t wait_ms = 0;
    int32_t status = 0;
    std::string reason;
};
// How one file ended.
struct file_outcome {
    enum kind { ok, failed, stopped, dry_run };
    kind how = failed;
    int32_t status = 0;
    std::string url;
    std::string reason;
    uint64_t sent = 0;
    double seconds = 0;
    uint64_t size = 0;  // of the file, for a dry run's line
};
// Writes what the run has to say to standard output, as text lines or JSON lines, and notices
// when nobody reads it any more. Any thread: several files may end at once (--transfers).
class reporter {
  public:
    reporter(FILE* out, bool json, bool quiet) : _out(out), _json(json), _quiet(quiet) {}

    // size: nothing when it is not known yet.
    void started(const std::string& path, std::optional<uint64_t> size);
    void progress(const std::string& path, uint64_t done, uint64_t total,
                  const quilloncloudpublish::transfer_rate& rate);
    void retrying(const std::string& path, const retry_wait& wait);
    // A path named again, which the run passes by.
    void skipped(const std::string& path);
    void finished(const std::string& path, const file_outcome& outcome);
    // With --json, the last line of the run: what became of its files, and how long it took.
    void summary(double seconds, int exit_code);

    // A write failed (EPIPE: the reader is gone; a full disk) or the reader of a pipe has gone
    // away.
    bool closed();
    // Why the output ended, for the message on standard error.
    std::string why_closed();

  private:
    void write(const std::string& line);

    FILE* _out;
    bool _json;
    bool _quiet;
    bool _closed = false;
    int _write_error = 0;
    // Several files may end at once (--transfers): one line and one count at a time.
    std::mutex _lock;
    // Files by outcome, files named again, and the bytes the run moved, for the summary.
    uint64_t _count[4] = {};
    uint64_t _skipped = 0;
    uint64_t _sent = 0;
};

}  // namespace uploader_cli
