// The desktop uploader. Its jobs live in data.db in the per-user data folder
// (~/.local/share/uploader), or in the folder given with --data-dir DIR. One uploader runs per
// folder: a second start brings the first one's window forward and ends with status 0. Files and
// folders named on the command line are added to the job list as if dropped on it (by the
// uploader already running on the folder, when there is one), which is how the desktop entry's
// "Exec=uploader %F" hands over files dropped on the launcher.
//
// Options for measurements and pictures (none is needed to use the program):
//   --quit-after-shown   print "shown_ms=N jobs=M" once the window is first painted, then quit
//   --add-folder DIR     after that, add the files of DIR and print "add_folder_ms=N jobs=M"
//   --quit-after-run     after that, start the run; when it ends, print
//                        "run_ms=N outcome=succeeded|failed jobs=M succeeded=S failed=F" and
//                        quit (status 0 when every job succeeded). The keys come from
//                        UPLOADER_ACCESS_KEY and UPLOADER_SECRET_KEY, as for uploader-cli, so
//                        that no secret stands on a command line and no dialog waits for a user.
//   --print-recorded     print "recorded state=S PATH" once a job's state is in data.db (the
//                        path percent-encoded, so that each job gives one line)
//   --settings FILE      the engine reads FILE instead of setting.ini
//   --screenshot FILE    save a picture of the window (PNG) once it is shown, then quit
#include "app_setup.h"
#include "key_store.h"
#include "quilloncloud/engine_settings.h"
#include "single_instance.h"
#include "upload_list_model.h"
#include "uploader_dialog.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstring>

#ifndef QCP_VERSION
#define QCP_VERSION "unknown"
#endif

namespace {

struct CommandLine {
    QCommandLineParser parser;
    QCommandLineOption help;
    QCommandLineOption version;
    QCommandLineOption quit_after_shown{QStringLiteral("quit-after-shown"),
                                        QStringLiteral("Report start-up time and quit.")};
    QCommandLineOption add_folder{QStringLiteral("add-folder"),
                                  QStringLiteral("Add the files of a folder once shown."),
                                  QStringLiteral("DIR")};
    QCommandLineOption quit_after_run{
        QStringLiteral("quit-after-run"),
        QStringLiteral("Start the run once shown, report its time and outcome, and quit.")};
    QCommandLineOption print_recorded{
        QStringLiteral("print-recorded"),
        QStringLiteral("Print a line once a job's state is written to data.db.")};
    QCommandLineOption settings{QStringLiteral("settings"),
                                QStringLiteral("Read the engine's settings from FILE."),
                                QStringLiteral("FILE")};
    QCommandLineOption screenshot{QStringLiteral("screenshot"),
                                  QStringLiteral("Save a picture of the window and quit."),
                                  QStringLiteral("FILE")};
    QCommandLineOption data_dir{
        QStringLiteral("data-dir"),
        QStringLiteral("Keep data.db in DIR instead of the per-user data folder."),
        QStringLiteral("DIR")};

    CommandLine() : help(parser.addHelpOption()), version(parser.addVersionOption()) {
        parser.setApplicationDescription(
            QStringLiteral("Uploads video files to the Quilloncloud video-on-demand service."));
        parser.addOptions({data_dir, settings, quit_after_shown, add_folder, quit_after_run,
                           print_recorded, screenshot});
        parser.addPositionalArgument(
            QStringLiteral("files"),
            QStringLiteral("Files and folders to add to the job list, as if dropped on it."),
            QStringLiteral("[FILE...]"));
    }
};

void NameApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("uploader"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QCP_VERSION));
}

// --help and --version answer on a terminal; a GUI application would first need a display.
bool AsksForHelpOrVersion(int argc, char* argv[]) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        for (const char* name : {"-h", "--help", "-?", "--help-all", "-v", "--version"}) {
            if (std::strcmp(argv[i], name) == 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    QElapsedTimer since_start;
    since_start.start();

    CommandLine command_line;
    QCommandLineParser& parser = command_line.parser;
    if (AsksForHelpOrVersion(argc, argv)) {
        QCoreApplication terminal(argc, argv);
        NameApplication();
        parser.process(terminal);  // prints the answer and exits with status 0
        return 0;
    }

    QApplication app(argc, argv);
    NameApplication();
    ApplyApplicationLook(app);
    parser.process(app);
    const QCommandLineOption& quit_after_shown = command_line.quit_after_shown;
    const QCommandLineOption& add_folder = command_line.add_folder;
    const QCommandLineOption& screenshot = command_line.screenshot;
    const QCommandLineOption& data_dir = command_line.data_dir;
    const QCommandLineOption& quit_after_run = command_line.quit_after_run;

    // A measured run takes its keys from the environment; without them the run would open the
    // user information dialog and wait for someone to type them.
    UserInfo run_keys;
    if (parser.isSet(quit_after_run)) {
        run_keys.access_key = qEnvironmentVariable("UPLOADER_ACCESS_KEY");
        run_keys.secret_key = qEnvironmentVariable("UPLOADER_SECRET_KEY");
        if (run_keys.access_key.isEmpty() || run_keys.secret_key.isEmpty()) {
            std::fprintf(stderr,
                         "--quit-after-run needs UPLOADER_ACCESS_KEY and UPLOADER_SECRET_KEY\n");
            return 2;
        }
    }
    if (parser.isSet(command_line.settings)) {
        // Before the window starts the engine, which reads its settings once.
        quilloncloudpublish::set_settings_file(
            QFile::encodeName(parser.value(command_line.settings)).toStdString());
    }

    const QString folder = parser.isSet(data_dir)
                               ? parser.value(data_dir)
                               : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create the data folder %s\n", qPrintable(folder));
        return 1;
    }
    QStringList given;
    for (const QString& path : parser.positionalArguments()) {
        given.append(QFileInfo(path).absoluteFilePath());
    }
    SingleInstance instance(folder);
    if (!instance.Claim(given)) {
        // The uploader already running on this folder shows its window and adds them, unless
        // the hand-over could not be made (said on standard error).
        return instance.problem().isEmpty() ? 0 : 1;
    }

    UploaderOptions options;
    options.db_path = QDir(folder).filePath(QStringLiteral("data.db"));
    options.key_store = true;
    CUploaderDialog dialog(options);
    ConnectHandOver(instance, dialog);
    if (parser.isSet(command_line.print_recorded)) {
        QObject::connect(&dialog, &CUploaderDialog::stateRecorded, &dialog,
                         [](const QString& path, int state) {
                             std::printf("recorded state=%d %s\n", state,
                                         QUrl::toPercentEncoding(path).constData());
                             std::fflush(stdout);
                         });
    }
    dialog.AddDroppedPaths(given);
    if (parser.isSet(quit_after_run)) {
        dialog.user_info() = run_keys;
    }
    QElapsedTimer running;
    QObject::connect(&dialog, &CUploaderDialog::runEnded, &dialog, [&] {
        if (!parser.isSet(quit_after_run)) {
            return;
        }
        const UploadListModel& model = *dialog.model();
        const bool all = model.succeeded_jobs() == model.total_jobs();
        std::printf("run_ms=%lld outcome=%s jobs=%d succeeded=%d failed=%d\n",
                    static_cast<long long>(running.elapsed()), all ? "succeeded" : "failed",
                    model.total_jobs(), model.succeeded_jobs(), model.failed_jobs());
        std::fflush(stdout);
        QApplication::exit(all ? 0 : 1);
    });
    QObject::connect(&dialog, &CUploaderDialog::firstPainted, &dialog, [&] {
        if (parser.isSet(quit_after_shown)) {
            std::printf("shown_ms=%lld jobs=%d\n", static_cast<long long>(since_start.elapsed()),
                        dialog.model()->total_jobs());
        }
        if (parser.isSet(add_folder)) {
            QElapsedTimer adding;
            adding.start();
            const int before = dialog.model()->total_jobs();
            dialog.AddFolder(parser.value(add_folder));
            dialog.repaint();
            std::printf("add_folder_ms=%lld jobs=%d\n", static_cast<long long>(adding.elapsed()),
                        dialog.model()->total_jobs() - before);
        }
        std::fflush(stdout);
        if (parser.isSet(screenshot)) {
            const bool saved = dialog.grab().save(parser.value(screenshot), "PNG");
            if (!saved) {
                std::fprintf(stderr, "could not save %s\n", qPrintable(parser.value(screenshot)));
            }
            QApplication::exit(saved ? 0 : 1);
            return;
        }
        if (parser.isSet(quit_after_run)) {
            running.start();
            dialog.ToggleRun();
            return;
        }
        if (parser.isSet(quit_after_shown)) {
            QApplication::quit();
        }
    });
    dialog.show();
    const int status = QApplication::exec();
    // Keys confirmed just before quitting reach the password store first (a moment at most).
    if (KeyStore* keys = dialog.key_store()) {
        keys->WaitForWrites(3000);
    }
    return status;
}
