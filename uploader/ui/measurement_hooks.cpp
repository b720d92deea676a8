/*
 * Adds hidden command-line options that time the program, take a picture of it or run an upload
 * unattended, with results printed on stdout and told by the exit code. The constructor registers
 * the options, so it must come before the parser reads the arguments; Prepare then checks the
 * keys, and Attach connects to the dialog's signals before its first paint. That first paint sets
 * off the work, in a fixed order: report, add a folder, then picture, run or quit. A run reports
 * later, when runEnded arrives.
 */
#include "measurement_hooks.h"

#include "quilloncloud/error_log.h"
#include "upload_list_model.h"
#include "uploader_dialog.h"

#include <QApplication>
#include <QPixmap>
#include <QUrl>

#include <cstdio>

namespace {

// An option the program takes but --help does not show.
QCommandLineOption Hidden(QCommandLineOption option) {
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}

}  // namespace

MeasurementHooks::MeasurementHooks(QCommandLineParser& parser)
    : parser_(parser),
      quit_after_shown_(Hidden(QCommandLineOption(
          QStringLiteral("quit-after-shown"), QStringLiteral("Report start-up time and quit.")))),
      add_folder_(Hidden(QCommandLineOption(QStringLiteral("add-folder"),
                                            QStringLiteral("Add the files of a folder once shown."),
                                            QStringLiteral("DIR")))),
      quit_after_run_(Hidden(QCommandLineOption(
          QStringLiteral("quit-after-run"),
          QStringLiteral("Start the run once shown, report its time and outcome, and quit.")))),
      print_recorded_(Hidden(QCommandLineOption(
          QStringLiteral("print-recorded"),
          QStringLiteral("Print a line once a job's state is written to data.db.")))),
      screenshot_(Hidden(QCommandLineOption(
          QStringLiteral("screenshot"), QStringLiteral("Save a picture of the window and quit."),
          QStringLiteral("FILE")))) {
    // The options are kept as members because the same objects are used later to ask the parser
    // what was set.
    parser_.addOptions(
        {quit_after_shown_, add_folder_, quit_after_run_, print_recorded_, screenshot_});
}

// Call it after parsing and before Attach, which copies the keys read here into the dialog. False
// means that a key is missing or empty and the reason is logged; without the option it is true and
// the environment is not read.
bool MeasurementHooks::Prepare() {
    // A measured run takes its keys from the environment; without them the run would open the
    // user information dialog and wait for someone to type them.
    if (parser_.isSet(quit_after_run_)) {
        run_keys_.access_key = qEnvironmentVariable("UPLOADER_ACCESS_KEY");
        run_keys_.secret_key = qEnvironmentVariable("UPLOADER_SECRET_KEY");
        if (run_keys_.access_key.isEmpty() || run_keys_.secret_key.isEmpty()) {
            quilloncloudpublish::log_error(
                "uploader", "--quit-after-run needs UPLOADER_ACCESS_KEY and UPLOADER_SECRET_KEY");
            return false;
        }
    }
    return true;
}

// The connected functions keep this object and since_start by reference, so both must live as long
// as the dialog can emit.
void MeasurementHooks::Attach(CUploaderDialog& dialog, const QElapsedTimer& since_start) {
    if (parser_.isSet(print_recorded_)) {
        QObject::connect(&dialog, &CUploaderDialog::stateRecorded, &dialog,
                         [](const QString& path, int state) {
                             // Encoding keeps each record on one line with no space inside the
                             // path: /tmp/a b is printed as %2Ftmp%2Fa%20b.
                             std::printf("recorded state=%d %s\n", state,
                                         QUrl::toPercentEncoding(path).constData());
                             // Output to a pipe is held back in a buffer; flushing lets a reader
                             // see each line as the state is recorded.
                             std::fflush(stdout);
                         });
    }
    if (parser_.isSet(quit_after_run_)) {
        dialog.user_info() = run_keys_;
        // Connected before the folder is added on the first paint, so its refused files are
        // counted; the counts of several additions are summed.
        QObject::connect(&dialog, &CUploaderDialog::filesRefused, &dialog,
                         [this](int count) { refused_ += count; });
        QObject::connect(&dialog, &CUploaderDialog::runEnded, &dialog, [this, &dialog] {
            const UploadListModel& model = *dialog.model();
            // Refused files never become jobs, so they are counted apart: 10 of 10 jobs succeeded
            // with 1 file refused is still a failure, though the line says failed=0. An empty list
            // with nothing refused passes, as 0 equals 0.
            const bool all = model.succeeded_jobs() == model.total_jobs() && refused_ == 0;
            std::printf("run_ms=%lld outcome=%s jobs=%d succeeded=%d failed=%d\n",
                        static_cast<long long>(running_.elapsed()), all ? "succeeded" : "failed",
                        model.total_jobs(), model.succeeded_jobs(), model.failed_jobs());
            std::fflush(stdout);
            QApplication::exit(all ? 0 : 1);
        });
    }
    QObject::connect(
        &dialog, &CUploaderDialog::firstPainted, &dialog, [this, &dialog, &since_start] {
            if (parser_.isSet(quit_after_shown_)) {
                // Printed before a folder is added, so that the start-up time does not include
                // that work.
                std::printf("shown_ms=%lld jobs=%d\n",
                            static_cast<long long>(since_start.elapsed()),
                            dialog.model()->total_jobs());
            }
            if (parser_.isSet(add_folder_)) {
                QElapsedTimer adding;
                adding.start();
                // Jobs may be in the list already; the difference gives those added, so 5 before
                // and 105 after print jobs=100.
                const int before = dialog.model()->total_jobs();
                dialog.AddFolder(parser_.value(add_folder_));
                // Paints at once instead of when the event loop comes round to it, so that the
                // time includes showing the new rows.
                dialog.repaint();
                std::printf("add_folder_ms=%lld jobs=%d\n",
                            static_cast<long long>(adding.elapsed()),
                            dialog.model()->total_jobs() - before);
            }
            // Sends out both lines above before any of the ways to quit below.
            std::fflush(stdout);
            if (parser_.isSet(screenshot_)) {
                // Taken after the folder was added, so the picture shows its jobs. When a run is
                // asked for as well, the picture wins: the return below leaves before it starts.
                const bool saved = dialog.grab().save(parser_.value(screenshot_), "PNG");
                if (!saved) {
                    quilloncloudpublish::log_error("uploader", "could not save %s",
                                                   qPrintable(parser_.value(screenshot_)));
                }
                QApplication::exit(saved ? 0 : 1);
                return;
            }
            if (parser_.isSet(quit_after_run_)) {
                // Started before the records are stored, so run_ms includes the time that takes.
                running_.start();
                if (!dialog.StoreRecords()) {
                    // No run: its outcomes could not be written down. Failed, and why.
                    const UploadListModel& model = *dialog.model();
                    // The same form as the line of a finished run, so that a reader needs to know
                    // only one; the exit code is 1 as for any failed run.
                    std::printf("run_ms=0 outcome=failed jobs=%d succeeded=%d failed=%d\n",
                                model.total_jobs(), model.succeeded_jobs(), model.failed_jobs());
                    std::fflush(stdout);
                    quilloncloudpublish::log_error("uploader", "%s",
                                                   qPrintable(dialog.StoreProblemText()));
                    QApplication::exit(1);
                    return;
                }
                dialog.ToggleRun();
                // The run goes on after this returns, and the runEnded handler ends the program.
                // Falling through to the check below would quit in the middle of it when both
                // options are set.
                return;
            }
            if (parser_.isSet(quit_after_shown_)) {
                QApplication::quit();
            }
        });
}
