// The export command of the job list: data.db read on a thread and connection of its own while
// the window goes on, ended through the stepped work. Part of JobListCommands.
#include "job_list_commands.h"
#include "store_messages.h"
#include "upload_record_store.h"

#include <QDir>
#include <QElapsedTimer>

#include <atomic>
#include <climits>
#include <thread>

namespace {

// The export's own thread and what it has done; whoever drops the last reference waits for it.
struct ExportThread {
    // Set before done.
    upload_record_store::export_result result;
    bool exported = false;
    std::atomic<size_t> written{0};
    std::atomic<size_t> total{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread thread;
    ~ExportThread() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
    }
};

}  // namespace

void JobListCommands::Export(int state_filter) {
    const QString path = asks_.choose_export_file();
    if (path.isEmpty()) {
        return;
    }
    const QString source = store_.file_for_export();
    if (source.isEmpty()) {
        asks_.tell(tr("无法导出：任务列表无法读取。") + u'\n' + StoreProblemText());
        return;
    }
    // Read from a connection of its own on another thread: 100,000 lines take a while, and
    // the window goes on meanwhile.
    auto exporting = std::make_shared<ExportThread>();
    exporting->thread = std::thread([exporting = exporting.get(), source, path, state_filter] {
        exporting->exported = upload_record_store::export_file(
            source, path, state_filter,
            [exporting](size_t written, size_t total) {
                exporting->written = written;
                exporting->total = total;
                return !exporting->stop;
            },
            &exporting->result);
        exporting->done = true;
    });
    auto step = [exporting](std::chrono::milliseconds budget) {
        // Waits for the thread a slice at most, so that a short export shows no dialog.
        QElapsedTimer waiting;
        waiting.start();
        while (!exporting->done && waiting.elapsed() < budget.count()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return SteppedWork::Progress{exporting->written, exporting->total, exporting->done};
    };
    RunWork(tr("正在导出上传任务..."), std::move(step), [this, exporting, path](bool cancelled) {
        exporting->stop = true;
        if (cancelled || !exporting->done) {
            return;  // the thread removes what it wrote
        }
        if (exporting->exported) {
            asks_.inform(tr("已导出 %n 行到 %1", nullptr,
                            int(std::min<size_t>(exporting->result.lines, INT_MAX)))
                             .arg(QDir::toNativeSeparators(path)));
        } else {
            asks_.tell(StoreMessages::ExportFailure(path, exporting->result));
        }
    });
}
