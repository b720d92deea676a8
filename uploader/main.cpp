// The desktop uploader. Its jobs live in data.db in the working directory.
//
// Options for measurements and pictures (none is needed to use the program):
//   --quit-after-shown   print "shown_ms=N jobs=M" once the window is first painted, then quit
//   --add-folder DIR     after that, add the files of DIR and print "add_folder_ms=N jobs=M"
//   --screenshot FILE    save a picture of the window (PNG) once it is shown, then quit
#include "app_setup.h"
#include "upload_list_model.h"
#include "uploader_dialog.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QPixmap>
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
    parser.addOptions({quit_after_shown, add_folder, screenshot});
    parser.process(app);

    CUploaderDialog dialog;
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
