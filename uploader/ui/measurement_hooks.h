// Options for measurements, pictures and tests: bench.sh, scripts/screenshot.sh and the uploader's
// tests start the real program with them. None is needed to use the program, so --help does not
// list them; they are accepted all the same.
//   --quit-after-shown   print "shown_ms=N jobs=M" once the window is first painted, then quit
//   --add-folder DIR     after that, add the files of DIR and print "add_folder_ms=N jobs=M"
//   --quit-after-run     after that, start the run; when it ends, print
//                        "run_ms=N outcome=succeeded|failed jobs=M succeeded=S failed=F" and
//                        quit (status 0 when every job succeeded). A job list that cannot
//                        record the run, or files it refused, give outcome=failed and status 1
//                        (without a run when the list cannot record it). The keys come from
//                        UPLOADER_ACCESS_KEY and UPLOADER_SECRET_KEY, as for uploader-cli, so
//                        that no secret stands on a command line and no dialog waits for a user.
//   --print-recorded     print "recorded state=S PATH" once a job's state is in data.db (the
//                        path percent-encoded, so that each job gives one line)
//   --screenshot FILE    save a picture of the window (PNG) once it is shown, then quit
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QElapsedTimer>

#include "upload_job.h"

class CUploaderDialog;

class MeasurementHooks {
  public:
    // Adds the options to parser, hidden from its help.
    explicit MeasurementHooks(QCommandLineParser& parser);

    // Once the parser has read the command line: false, said on standard error, when an option
    // lacks what it needs (the keys of --quit-after-run); the program then ends with status 2.
    bool Prepare();

    // Hooks the options into the dialog, before it is shown. since_start runs from the
    // program's start. Both must outlive the dialog's event loop.
    void Attach(CUploaderDialog& dialog, const QElapsedTimer& since_start);

  private:
    QCommandLineParser& parser_;
    QCommandLineOption quit_after_shown_;
    QCommandLineOption add_folder_;
    QCommandLineOption quit_after_run_;
    QCommandLineOption print_recorded_;
    QCommandLineOption screenshot_;
    // The keys of a measured run, from the environment.
    UserInfo run_keys_;
    // Files the window refused (given on the command line, or with --add-folder).
    int refused_ = 0;
    QElapsedTimer running_;
};
