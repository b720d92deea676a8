// The desktop uploader. Its jobs live in data.db in the per-user data folder
// (~/.local/share/uploader), or in the folder given with --data-dir DIR. One uploader runs per
// folder: a second start brings the first one's window forward and ends with status 0. Files and
// folders named on the command line are added to the job list as if dropped on it (by the
// uploader already running on the folder, when there is one), which is how the desktop entry's
// "Exec=uploader %F" hands over files dropped on the launcher. --settings FILE makes the engine
// read FILE instead of setting.ini. The options for measurements and pictures are in
// measurement_hooks.h. Where the desktop's language is English, so is the interface (app_setup.h).
#include "app_setup.h"
#include "desktop_color_scheme.h"
#include "desktop_identity.h"
#include "key_store.h"
#include "measurement_hooks.h"
#include "quilloncloud/engine_settings.h"
#include "quilloncloud/error_log.h"
#include "single_instance.h"
#include "uploader_dialog.h"
#include "window_place.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>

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
    QCommandLineOption settings{QStringLiteral("settings"),
                                QStringLiteral("Read the engine's settings from FILE."),
                                QStringLiteral("FILE")};
    QCommandLineOption data_dir{
        QStringLiteral("data-dir"),
        QStringLiteral("Keep data.db in DIR instead of the per-user data folder."),
        QStringLiteral("DIR")};
    MeasurementHooks hooks{parser};

    CommandLine() : help(parser.addHelpOption()), version(parser.addVersionOption()) {
        parser.setApplicationDescription(
            QStringLiteral("Uploads video files to the Quilloncloud video-on-demand service."));
        parser.addOptions({data_dir, settings});
        parser.addPositionalArgument(
            QStringLiteral("files"),
            QStringLiteral("Files and folders to add to the job list, as if dropped on it."),
            QStringLiteral("[FILE...]"));
    }
};

void NameApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("uploader"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QCP_VERSION));
    QGuiApplication::setApplicationDisplayName(CUploaderDialog::ProgramTitle());
    // The Wayland app id: the compositor finds the installed desktop entry (its icon and name)
    // by it.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopEntryId));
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

    ChoosePlatformTheme();
    QApplication app(argc, argv);
    // Before the first text is made: the program's name is one of them.
    InstallTranslations(DesktopLanguage());
    NameApplication();
    ApplyApplicationLook(app);
    // Light or dark as the desktop prefers, for as long as the program runs.
    new DesktopColorScheme(&app);
    parser.process(app);
    const QCommandLineOption& data_dir = command_line.data_dir;
    if (!command_line.hooks.Prepare()) {
        return 2;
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
        quilloncloudpublish::log_error("uploader", "cannot create the data folder %s",
                                       qPrintable(folder));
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
    // The desktop's own preferences, beside window.ini; the engine's keys stay in setting.ini.
    options.preferences_file =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/quilloncloud-uploader/desktop.ini");
    CUploaderDialog dialog(options);
    // Beside the per-user setting.ini, but a file of its own: the window's places are no setting.
    dialog.RememberWindowIn(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/quilloncloud-uploader/window.ini"));
    ConnectHandOver(instance, dialog);
    command_line.hooks.Attach(dialog, since_start);
    dialog.AddDroppedPaths(given);
    dialog.show();
    const int status = QApplication::exec();
    // Keys confirmed just before quitting reach the password store first (a moment at most).
    if (KeyStore* keys = dialog.key_store()) {
        keys->WaitForWrites(3000);
    }
    return status;
}
