#include "job_list_commands.h"

#include "file_inspector.h"
#include "store_messages.h"
#include "upload_record_store.h"
#include "upload_run.h"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// A hand-over step ends once it has worked this long, so that the window gets its turn.
constexpr qint64 kHandOverStepMs = 20;
// Paths checked, stored and listed between two looks at the clock.
constexpr size_t kHandOverChunk = 256;
// Paths a message about files that cannot be added names; it counts the rest.
constexpr qsizetype kRefusedNamed = 5;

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

JobListCommands::JobListCommands(UploadListModel& model, upload_record_store& store,
                                 FileInspector& files, UploadRun& run, QString db_path, Asks asks,
                                 QObject* parent)
    : QObject(parent),
      model_(model),
      store_(store),
      files_(files),
      run_(run),
      db_path_(std::move(db_path)),
      asks_(std::move(asks)) {
    // A timer, not a posted call, takes the steps: a step posted from a step may run in the
    // same turn as it, before the window paints.
    hand_over_timer_ = new QTimer(this);
    hand_over_timer_->setInterval(0);
    connect(hand_over_timer_, &QTimer::timeout, this, &JobListCommands::AddHandedOverStep);
}

JobListCommands::~JobListCommands() = default;

void JobListCommands::PauseView(bool paused) {
    if (asks_.pause_view) {
        asks_.pause_view(paused);
    }
}

QString JobListCommands::StoreProblemText() const {
    return StoreMessages::Problem(store_, db_path_);
}

void JobListCommands::AddChosenFiles() {
    const QStringList files = asks_.choose_files();
    if (!files.isEmpty()) {
        QStringList refused;
        AddFiles(files, &refused);
        TellRefused(refused);
    }
}

void JobListCommands::AddChosenFolder() {
    // In steps: a folder of 100,000 files must not hold the window.
    const QString folder = asks_.choose_folder();
    if (!folder.isEmpty()) {
        AddHandedOverPaths({folder});
    }
}

bool JobListCommands::AddJob(const QString& path) {
    QStringList refused;
    const int before = model_.total_jobs();
    AddFiles({path}, &refused);
    TellRefused(refused);
    return model_.total_jobs() > before;
}

void JobListCommands::AddFiles(const QStringList& paths, QStringList* refused) {
    if (paths.isEmpty()) {
        return;
    }
    if (!store_.can_take()) {
        // Listed but not stored, a job would vanish at the next start: it is refused, and said.
        store_refused_.append(paths);
        return;
    }
    std::vector<NewJobRow> candidates(size_t(paths.size()));
    for (qsizetype i = 0; i < paths.size(); ++i) {
        candidates[size_t(i)].path = paths[i];
    }
    // Checked before anything is stored: a row whose file cannot be listed would stay in
    // data.db unseen.
    std::vector<NewJobRow> listable = files_.Inspect(std::move(candidates), refused);
    if (listable.empty()) {
        return;
    }
    QStringList listable_paths;
    listable_paths.reserve(qsizetype(listable.size()));
    for (const NewJobRow& row : listable) {
        listable_paths.push_back(row.path);
    }
    // The list and data.db give each new job the same place: after every other.
    const int64_t first_position = model_.next_position();
    const std::vector<bool> added = store_.add_files(listable_paths, first_position);
    // Refused because the store stopped taking jobs meanwhile (the disk filled up), not
    // because they were listed already.
    const bool store_refused = !store_.can_take();
    std::vector<NewJobRow> rows;
    rows.reserve(listable.size());
    for (size_t i = 0; i < listable.size(); ++i) {
        if (added[i]) {
            listable[i].position = first_position + int64_t(i);
            rows.push_back(std::move(listable[i]));
        } else if (store_refused) {
            store_refused_.push_back(listable_paths[qsizetype(i)]);
        }
    }
    model_.AddJobs(std::move(rows));
}

void JobListCommands::AddFolderFiles(const QString& folder, QStringList* refused) {
    // Names only: the directory's file records (and the copies QDir caches) are gone before
    // the store and the list grow, which keeps the peak of a large folder low.
    const QStringList paths = [&folder] {
        const QStringList names =
            QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
        QStringList full;
        full.reserve(names.size());
        for (const QString& name : names) {
            full.push_back(prefix + name);
        }
        return full;
    }();
    PauseView(true);
    AddFiles(paths, refused);
    PauseView(false);
}

void JobListCommands::AddFolder(const QString& folder) {
    QStringList refused;
    AddFolderFiles(folder, &refused);
    TellRefused(refused);
}

void JobListCommands::AddDroppedPaths(const QStringList& paths) {
    // A dropped folder may hold 100,000 files, and so may a drop of a whole folder's files: such
    // a drop goes in steps like the add-folder command, in the order dropped, its first step at
    // once. A few files go in at once.
    const bool many = size_t(paths.size()) > kHandOverChunk ||
                      std::any_of(paths.begin(), paths.end(),
                                  [](const QString& path) { return QFileInfo(path).isDir(); });
    if (many) {
        AddHandedOverPaths(paths);
        AddHandedOverStep();
        return;
    }
    QStringList refused;
    AddFiles(paths, &refused);
    TellRefused(refused);
}

void JobListCommands::TellRefused(const QStringList& refused) {
    const auto named = [](const QStringList& paths) {
        QString list;
        for (qsizetype i = 0; i < std::min(paths.size(), kRefusedNamed); ++i) {
            list += u'\n' + paths[i];
        }
        if (paths.size() > kRefusedNamed) {
            list += QStringLiteral("\n……");
        }
        return list;
    };
    if (!store_refused_.isEmpty()) {
        QStringList paths;
        paths.swap(store_refused_);
        const QString problem = StoreProblemText();
        const QString why = problem.isEmpty() ? StoreMessages::ReasonWords(store_) : problem;
        asks_.tell(
            tr("有 %n 个文件未添加：任务列表现在无法保存新任务。", nullptr, int(paths.size())) +
            u'\n' + why + named(paths));
        emit filesRefused(int(paths.size()));
    }
    if (refused.isEmpty()) {
        return;
    }
    emit filesRefused(int(refused.size()));
    QString message;
    if (refused.size() == 1) {
        message = tr("无法添加“%1”：文件不存在、不可读或不是普通文件。").arg(refused.front());
    } else {
        message = tr("有 %n 个文件无法添加：文件不存在、不可读或不是普通文件。", nullptr,
                     int(refused.size())) +
                  named(refused);
    }
    asks_.tell(message);
}

void JobListCommands::AddHandedOverPaths(const QStringList& paths) {
    handed_over_.insert(handed_over_.end(), paths.begin(), paths.end());
    handed_over_known_ += size_t(paths.size());
    if (!handed_over_.empty()) {
        ShowAddProgress();
        hand_over_timer_->start();
    }
}

void JobListCommands::ShowAddProgress() {
    emit addingProgressed(true, handed_over_done_, handed_over_known_);
}

bool JobListCommands::ListFolderStep(const QElapsedTimer& working) {
    while (working.elapsed() < kHandOverStepMs) {
        if (!listing_->hasNext()) {
            // Its files take its place in the queue, in name order (QDir::Name's order).
            std::sort(listed_.begin(), listed_.end());
            for (auto path = listed_.rbegin(); path != listed_.rend(); ++path) {
                handed_over_.push_front(std::move(*path));
            }
            handed_over_known_ += listed_.size();
            listed_ = {};
            listing_.reset();
            return true;
        }
        for (int i = 0; i < 1024 && listing_->hasNext(); ++i) {
            listed_.push_back(listing_->next());
        }
    }
    return false;
}

void JobListCommands::AddHandedOverStep() {
    QElapsedTimer working;
    working.start();
    PauseView(true);
    // A folder of 100,000 files is listed over several steps too.
    while ((listing_ || !handed_over_.empty()) && working.elapsed() < kHandOverStepMs) {
        if (listing_ && !ListFolderStep(working)) {
            break;
        }
        QStringList files;
        while (!handed_over_.empty() && size_t(files.size()) < kHandOverChunk) {
            QString path = std::move(handed_over_.front());
            handed_over_.pop_front();
            if (QFileInfo(path).isDir()) {
                listing_ = std::make_unique<QDirIterator>(
                    path, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
                ++handed_over_done_;
                break;
            }
            files.push_back(std::move(path));
        }
        handed_over_done_ += size_t(files.size());
        AddFiles(files, &handed_over_refused_);
    }
    PauseView(false);
    if (listing_ || !handed_over_.empty()) {
        ShowAddProgress();
        return;
    }
    hand_over_timer_->stop();
    handed_over_known_ = handed_over_done_ = 0;
    emit addingProgressed(false, 0, 0);
    QStringList refused;
    refused.swap(handed_over_refused_);
    TellRefused(refused);
}

bool JobListCommands::MoveStoreAside() {
    using kind = upload_record_store::problem_kind;
    if (store_.problem() != kind::damaged && store_.problem() != kind::folder) {
        return false;
    }
    const QString db = QFileInfo(db_path_).absoluteFilePath();
    // A new name that nothing holds yet: the original is kept whole, never replaced.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = db + QStringLiteral(".unusable-") + stamp;
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo::exists(aside + QStringLiteral("-wal"));
         ++n) {
        aside = db + QStringLiteral(".unusable-%1-%2").arg(stamp).arg(n);
    }
    // The jobs the window lists go into the new file; what the old one kept unwritten is
    // among them.
    store_.forget_pending();
    store_.close_store();
    const auto move = [](const QString& from, const QString& to) {
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) ==
               0;
    };
    const auto reopen = [this] {
        store_.open_store(db_path_);
        emit storeReopened();
    };
    if (!move(db, aside)) {
        const int error = errno;
        reopen();
        asks_.tell(
            tr("无法把 %1 移到一旁：%2").arg(db, QString::fromLocal8Bit(std::strerror(error))));
        return false;
    }
    // Its write-ahead log goes with it: left here, SQLite would read it into the new file.
    for (const QString& suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFileInfo::exists(db + suffix) && !move(db + suffix, aside + suffix)) {
            const int error = errno;
            move(aside, db);
            reopen();
            asks_.tell(tr("无法把 %1 移到一旁：%2")
                           .arg(db + suffix, QString::fromLocal8Bit(std::strerror(error))));
            return false;
        }
    }
    if (!store_.open_store(db_path_)) {
        emit storeReopened();
        asks_.tell(tr("已把 %1 移到 %2，但无法新建任务列表。").arg(db, aside) + u'\n' +
                   StoreProblemText());
        return false;
    }
    int carried = 0;
    {
        upload_record_store::batch group(store_);
        for (int row = 0; row < model_.rowCount(); ++row) {
            const UploadJob* job = model_.job(row);
            if (!job || !store_.add_file(job->path)) {
                continue;
            }
            ++carried;
            store_.set_position(job->path, job->position);
            // Only finished outcomes are kept, as ever; the rest waits for the next run.
            const bool finished = job->state == JOB_SUCCEEDED || job->state == JOB_FAILED;
            if (finished) {
                store_.set_state(job->path, job->state, job->error,
                                 std::string_view(job->url.toUtf8().toStdString()));
            }
            if (job->held) {
                store_.set_held(job->path, true);
            }
        }
    }
    emit storeReopened();
    asks_.inform(
        tr("已把无法使用的任务列表移到 %1（原样保留），并新建了任务列表，其中保存了列表中的 %n "
           "个任务。",
           nullptr, carried)
            .arg(aside));
    return true;
}

void JobListCommands::Delete(std::vector<int> rows) {
    if (rows.empty() || !asks_.confirm(tr("您确定要删除所有选中的上传任务?"))) {
        return;
    }
    // An uploading job's task ends first, so that none of its reports outlives the job.
    bool deleted_uploading = false;
    for (int row : rows) {
        if (const UploadJob* job = model_.job(row); job && job->state == JOB_UPLOADING) {
            run_.ReleaseTask(row);
            deleted_uploading = true;
        }
    }
    emit deleting();
    // From the bottom up, a run of neighbouring rows at a time: the rows above keep their
    // numbers, and jobs added meanwhile go below every selected row.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const size_t total = rows.size();
    auto step = [this, rows = std::move(rows), total](std::chrono::milliseconds budget) mutable {
        QElapsedTimer working;
        working.start();
        upload_record_store::batch group(store_);
        while (!rows.empty() && working.elapsed() < budget.count()) {
            size_t begin = rows.size() - 1;
            while (begin > 0 && rows[begin - 1] == rows[begin] - 1 && rows.size() - begin < 256) {
                --begin;
            }
            const std::vector<int> run(rows.begin() + qsizetype(begin), rows.end());
            rows.resize(begin);
            QStringList paths;
            for (const auto& job : model_.RemoveRows(run)) {
                paths.push_back(job->path);
            }
            store_.remove_files(paths);
        }
        return SteppedWork::Progress{total - rows.size(), total, rows.empty()};
    };
    RunWork(tr("正在删除上传任务..."), std::move(step), [this, deleted_uploading](bool) {
        if (!deleted_uploading) {
            return;
        }
        if (run_.running()) {
            run_.StartNextJob();
        } else {
            emit activityChanged();
        }
    });
}

void JobListCommands::Reset(const std::vector<int>& rows) {
    if (rows.empty() || !asks_.confirm(tr("您确定要重置所有选中的上传任务状态吗?"))) {
        return;
    }
    if (run_.running()) {
        run_.End();
    }
    // Rows keep their numbers meanwhile: the progress dialog keeps the list from being edited,
    // and new jobs only ever go below the existing ones.
    size_t next = 0;
    auto step = [this, rows, next](std::chrono::milliseconds budget) mutable {
        QElapsedTimer working;
        working.start();
        upload_record_store::batch group(store_);
        for (; next < rows.size() && (next % 64 != 0 || working.elapsed() < budget.count());
             ++next) {
            const int row = rows[next];
            const UploadJob* job = model_.job(row);
            if (!job) {
                continue;
            }
            // A job retried outside the run may still upload; it must not finish after its
            // reset.
            run_.ReleaseTask(row);
            model_.SetState(row, JOB_WAITING, 0);
            store_.set_state(job->path, JOB_WAITING, 0);
        }
        return SteppedWork::Progress{next, rows.size(), next >= rows.size()};
    };
    RunWork(tr("正在重置上传任务..."), std::move(step), {});
}

void JobListCommands::RunWork(const QString& label, SteppedWork::Step step,
                              std::function<void(bool cancelled)> finished) {
    auto* work = new SteppedWork(this, label, std::move(step), asks_.watch);
    work_ = work;
    connect(work, &SteppedWork::finished, this, [this, finished](bool cancelled) {
        work_ = nullptr;
        if (finished) {
            finished(cancelled);
        }
        emit workFinished(cancelled);
    });
    work->Start();
}

void JobListCommands::Retry(const std::vector<int>& rows) {
    if (rows.size() != 1) {
        return;
    }
    const UploadJob* job = model_.job(rows.front());
    if (!job || job->state != JOB_FAILED || job->held) {
        return;
    }
    if (!store_.can_record()) {
        asks_.tell(tr("无法开始上传：任务列表无法保存上传结果。") + u'\n' + StoreProblemText());
        return;
    }
    if (!asks_.ensure_keys()) {
        return;
    }
    model_.SetState(rows.front(), JOB_WAITING, 0);
    store_.set_state(job->path, JOB_WAITING, 0);
    run_.StartJob(rows.front());
}

void JobListCommands::Hold(const std::vector<int>& rows, bool hold) {
    bool stopped_upload = false;
    upload_record_store::batch group(store_);
    for (int row : rows) {
        const UploadJob* job = model_.job(row);
        if (!job || job->held == hold || (hold && job->state == JOB_SUCCEEDED)) {
            continue;
        }
        if (hold && job->state == JOB_UPLOADING) {
            // Stopped like any upload: what the service holds stays for the release.
            run_.StopJob(row);
            stopped_upload = true;
        }
        store_.set_held(job->path, hold);
        model_.SetHeld(row, hold);
    }
    // The run moves on past a held job, and picks up a released one when it has nothing to do.
    if (run_.running() && (stopped_upload || (!hold && run_.UploadingRow() < 0))) {
        run_.StartNextJob();
    }
}

std::vector<int> JobListCommands::Move(const std::vector<int>& rows, UploadListModel::Move move) {
    std::vector<UploadListModel::MovedJob> moved;
    std::vector<int> now = model_.MoveJobs(rows, move, &moved);
    {
        upload_record_store::batch group(store_);
        for (const auto& job : moved) {
            store_.set_position(job.path, job.position);
        }
    }
    if (moved.empty()) {
        now.clear();
    }
    return now;
}

void JobListCommands::CopyUrls(const std::vector<int>& rows) {
    QStringList urls;
    for (int row : rows) {
        const UploadJob* job = model_.job(row);
        if (job && job->state == JOB_SUCCEEDED && !job->url.isEmpty()) {
            urls.push_back(job->url);
        }
    }
    if (!urls.isEmpty()) {
        QGuiApplication::clipboard()->setText(urls.join(u'\n'));
    }
}

void JobListCommands::OpenFolder(const std::vector<int>& rows) {
    const UploadJob* job = rows.size() == 1 ? model_.job(rows.front()) : nullptr;
    if (job) {
        asks_.open_url(QUrl::fromLocalFile(QFileInfo(job->path).absolutePath()));
    }
}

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
