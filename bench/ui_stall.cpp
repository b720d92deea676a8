// How long the desktop window's event loop goes without a turn while its add-folder command adds
// a folder: a 0 ms timer notes the gap between its turns, which is the longest time input would
// have waited. Prints "add_folder_steps_ms=N jobs=M longest_stall_ms=G".
// Usage (offscreen): QT_QPA_PLATFORM=offscreen bench_ui_stall DATA_DB FOLDER
#include "upload_list_model.h"
#include "uploader_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_ui_stall DATA_DB FOLDER\n");
        return 2;
    }
    UploaderOptions options;
    options.db_path = QString::fromLocal8Bit(argv[1]);
    options.manage_engine = false;  // nothing uploads
    CUploaderDialog window(options);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    window.choose_folder = [&folder] { return folder; };
    window.tell = [](const QString& message) { std::fprintf(stderr, "%s\n", qPrintable(message)); };

    QElapsedTimer total;
    QElapsedTimer gap;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, &window, [&] {
        longest = std::max(longest, gap.restart());
        if (window.handed_over_backlog() == 0) {
            ticker.stop();
            std::printf("add_folder_steps_ms=%lld jobs=%d longest_stall_ms=%lld\n",
                        static_cast<long long>(total.elapsed()), window.model()->total_jobs(),
                        static_cast<long long>(longest));
            std::fflush(stdout);
            QApplication::quit();
        }
    });
    QObject::connect(&window, &CUploaderDialog::firstPainted, &window, [&] {
        total.start();
        gap.start();
        window.RunCommand(CUploaderDialog::kCmdAddFolder);
        ticker.start();
    });
    window.show();
    return QApplication::exec();
}
