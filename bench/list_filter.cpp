// How long the desktop window takes to show what the find bar leaves of a long job list: from a
// letter typed in the find bar's field to the list painted with the result, for a first letter
// (every job looked at), a second (narrower) and clearing the field (every job back). The jobs
// are listed only (no files, nothing stored); the filter reads the records, never the disk.
// Prints "jobs=N first_letter_ms=A first_shown=a second_letter_ms=B second_shown=b clear_ms=C
// all_shown=c".
// Usage (offscreen): QT_QPA_PLATFORM=offscreen bench_list_filter DATA_DB [JOBS]
#include "find_bar.h"
#include "job_filter_model.h"
#include "upload_list_ctrl.h"
#include "upload_list_model.h"
#include "uploader_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>

#include <cstdio>
#include <cstdlib>

namespace {

// Sends the key to the field as typing does, and waits until the list has painted the result.
double TimeKey(CUploaderDialog& window, int key, const QString& text) {
    QLineEdit* field = window.find_bar()->field();
    QElapsedTimer timer;
    timer.start();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(field, &release);
    // What the event loop does before the user sees the list: the layout, then one paint.
    QApplication::processEvents();
    window.list()->viewport()->repaint();
    return double(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_list_filter DATA_DB [JOBS]\n");
        return 2;
    }
    const int jobs = argc == 3 ? std::atoi(argv[2]) : 100000;
    UploaderOptions options;
    options.db_path = QString::fromLocal8Bit(argv[1]);
    options.manage_engine = false;  // nothing uploads
    CUploaderDialog window(options);
    // Names as a camera card and an editor's exports give them: some match any letter.
    std::vector<NewJobRow> rows(static_cast<size_t>(jobs));
    for (int i = 0; i < jobs; ++i) {
        rows[size_t(i)].path = QStringLiteral("/media/footage/day-%1/clip-%2.mp4")
                                   .arg(i % 30, 2, 10, QLatin1Char('0'))
                                   .arg(i, 6, 10, QLatin1Char('0'));
        rows[size_t(i)].file_size = 1000;
    }
    window.model()->AddJobs(std::move(rows));
    window.show();
    QApplication::processEvents();
    window.OpenFind();
    QApplication::processEvents();

    const double first = TimeKey(window, Qt::Key_1, QStringLiteral("1"));
    const int first_shown = window.shown()->rowCount();
    const double second = TimeKey(window, Qt::Key_2, QStringLiteral("2"));
    const int second_shown = window.shown()->rowCount();
    window.find_bar()->field()->selectAll();
    const double clear = TimeKey(window, Qt::Key_Backspace, QString());
    const int all_shown = window.shown()->rowCount();
    std::printf(
        "jobs=%d first_letter_ms=%.1f first_shown=%d second_letter_ms=%.1f second_shown=%d "
        "clear_ms=%.1f all_shown=%d\n",
        window.model()->total_jobs(), first, first_shown, second, second_shown, clear, all_shown);
    return 0;
}
