// How uploader-cli hears that it should stop: SIGINT and SIGTERM, and a standard output whose
// reader has gone away.
//
// The first SIGINT or SIGTERM only asks the run to stop: the current file is stopped through the
// engine (what the service holds stays, so the next run resumes) and its outcome is printed. A
// second one ends the process at once. SIGPIPE is ignored, so a closed standard output shows up
// as a failed write (EPIPE) and ends the run cleanly instead of killing it mid-file.
#pragma once

#include <csignal>

namespace uploader_cli {

// Installs the handlers and the wake pipe; a signal ignored at start (a script's background job)
// is left ignored. Call once from main, before any other thread exists.
void install_stop_signals();

// The signal that asked the run to stop, or 0. Any thread.
int stop_signal();

// Becomes readable once a stop was asked for, for a wait in poll(); -1 before
// install_stop_signals.
int stop_wake_fd();

// Keeps SIGINT and SIGTERM blocked in the calling thread for its lifetime, so that threads it
// starts (the engine's) inherit the block and the handler runs on the main thread, where waits
// are written to be interrupted.
class stop_signals_blocked {
  public:
    stop_signals_blocked();
    ~stop_signals_blocked();
    stop_signals_blocked(const stop_signals_blocked&) = delete;
    stop_signals_blocked& operator=(const stop_signals_blocked&) = delete;

  private:
    sigset_t _previous;
};

// Whether the reader of fd (a pipe or socket) has gone away, without writing to it. false for
// anything else (a terminal, a file).
bool output_reader_gone(int fd);

}  // namespace uploader_cli
