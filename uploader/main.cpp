// The desktop uploader. Its jobs live in data.db in the per-user data folder
// (~/.local/share/uploader), or in the folder given with --data-dir DIR. One uploader runs per
// folder: a second start brings the first one's window forward and ends with status 0.
//
// Options for measurements and pictures (none is needed to use the program):
//   --quit-after-shown   print "shown_ms=N jobs=M" once the window is first painted, then quit
//   --add-folder DIR     after that, add the files of DIR and print "add_folder_ms=N jobs=M"
//   --screenshot FILE    save a picture of the window (PNG) once it is shown, then quit
#include "app_setup.h"
#include "single_instance.h"
#include "upload_list_model.h"
#include "uploader_dialog.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[]) {
    QElapsedTimer since_start;
    since_start.start();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("uploader"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    ApplyApplicationLook(app);

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption quit_after_shown(QStringLiteral("quit-after-shown"),
                                              QStringLiteral("Report start-up time and quit."));
    const QCommandLineOption add_folder(QStringLiteral("add-folder"),
                                        QStringLiteral("Add the files of a folder once shown."),
                                        QStringLiteral("DIR"));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the window and quit."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption data_dir(
        QStringLiteral("data-dir"),
        QStringLiteral("Keep data.db in DIR instead of the per-user data folder."),
        QStringLiteral("DIR"));
    parser.addOptions({data_dir, quit_after_shown, add_folder, screenshot});
    parser.process(app);

    const QString folder = parser.isSet(data_dir)
                               ? parser.value(data_dir)
                               : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create the data folder %s\n", qPrintable(folder));
        return 1;
    }
    SingleInstance instance(folder);
    if (!instance.Claim()) {
        return 0;  // the uploader already running on this folder shows its window instead
    }

    UploaderOptions options;
    options.db_path = QDir(folder).filePath(QStringLiteral("data.db"));
    CUploaderDialog dialog(options);
    QObject::connect(&instance, &SingleInstance::raiseRequested, &dialog,
                     [&dialog] { BringToFront(&dialog); });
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
        if (parser.isSet(quit_after_shown)) {
            QApplication::quit();
        }
    });
    dialog.show();
    return QApplication::exec();
}
