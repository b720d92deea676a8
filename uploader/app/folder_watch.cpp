/*
 * Finds new files by listing the watched folders and hands each on once it has stopped changing.
 * Watch lists a newly added folder once to learn what it already holds; later scans, set off by a
 * directory event or by Poll, put unknown paths into settling. Poll compares those with the disk
 * at each tick and moves the unchanged ones to known before fileSettled goes out. All of this
 * shares state_, whose keys are cleaned absolute paths.
 */
#include "folder_watch.h"

#include "job_format.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace {

constexpr int kDefaultPollMs = 1000;

}  // namespace

FolderWatch::FolderWatch(QObject* parent) : QObject(parent) {
    watcher_ = new QFileSystemWatcher(this);
    poll_ = new QTimer(this);
    poll_->setInterval(kDefaultPollMs);
    connect(poll_, &QTimer::timeout, this, &FolderWatch::Poll);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this](const QString& folder) {
        // Scan reaches its entry through state_[folder], which would create one for a folder no
        // longer watched.
        if (state_.contains(folder)) {
            Scan(folder, false);
            UpdateTimer();
        }
    });
}

FolderWatch::~FolderWatch() = default;

void FolderWatch::SetSettleMs(int settle_ms) {
    settle_ms_ = settle_ms;
}

void FolderWatch::SetPollMs(int poll_ms) {
    poll_->setInterval(poll_ms);
}

void FolderWatch::Watch(const QStringList& folders) {
    QStringList cleaned;
    for (const QString& folder : folders) {
        // One spelling per folder, as it becomes the key in state_: "/data/in/" and "/data/./in"
        // both give "/data/in" and are watched once.
        const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
        if (!path.isEmpty() && !cleaned.contains(path)) {
            cleaned.push_back(path);
        }
    }
    // folders_ still holds the previous list here, so it is replaced only after this comparison.
    for (const QString& folder : folders_) {
        if (!cleaned.contains(folder)) {
            watcher_->removePath(folder);
            state_.remove(folder);
        }
    }
    for (const QString& folder : cleaned) {
        if (!state_.contains(folder)) {
            state_.insert(folder, Folder());
            Scan(folder, true);
        }
    }
    folders_ = cleaned;
    UpdateTimer();
    emit missingChanged();
}

QStringList FolderWatch::missing() const {
    QStringList gone;
    for (const QString& folder : folders_) {
        if (!state_.value(folder).present) {
            gone.push_back(folder);
        }
    }
    return gone;
}

void FolderWatch::Scan(const QString& folder, bool first) {
    Folder& state = state_[folder];
    const bool was_present = state.present;
    state.present = QFileInfo(folder).isDir();
    if (!state.present) {
        // Settling files went with their folder; those it held before stay seen.
        state.settling.clear();
        // Only a change is told, so polling a folder that stays away is silent. Taking the path
        // off the watcher lets addPath set a new watch when the folder returns.
        if (was_present || first) {
            watcher_->removePath(folder);
            emit missingChanged();
        }
        return;
    }
    if (!was_present) {
        // Watched before it is listed, so a file created in between still brings an event.
        watcher_->addPath(folder);
        if (!first) {
            emit missingChanged();
        }
    }
    const qint64 now = MonotonicMilliseconds();
    const QFileInfoList files =
        QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& file : files) {
        const QString path = file.absoluteFilePath();
        if (state.known.contains(path)) {
            continue;
        }
        if (first) {
            state.known.insert(path);  // there before the watch began
            continue;
        }
        // A file already settling keeps its entry, so further events in the folder don't restart
        // its wait.
        if (!state.settling.contains(path)) {
            state.settling.insert(path, Seen{file.size(), file.lastModified(), now});
        }
    }
}

void FolderWatch::Poll() {
    const qint64 now = MonotonicMilliseconds();
    // Collected first and emitted after the loops: a receiver may call Watch, which changes
    // folders_ and state_ while they would still be iterated.
    QStringList settled;
    for (const QString& folder : folders_) {
        Folder& state = state_[folder];
        if (!state.present || !QFileInfo(folder).isDir()) {
            // Back again? Or gone without a word from inotify, as a folder renamed away.
            Scan(folder, false);
            continue;
        }
        for (auto seen = state.settling.begin(); seen != state.settling.end();) {
            const QFileInfo file(seen.key());
            if (!file.isFile()) {
                seen = state.settling.erase(seen);  // gone again before it settled
                continue;
            }
            // A change starts the wait again: with 5000 ms, a file last seen changed at 12000
            // settles at the first poll from 17000 on.
            if (file.size() != seen->size || file.lastModified() != seen->modified) {
                *seen = Seen{file.size(), file.lastModified(), now};
            } else if (now - seen->unchanged_since >= settle_ms_) {
                // Known before it leaves settling, or the next scan would take it for new. The key
                // is read before erase ends the iterator's use.
                state.known.insert(seen.key());
                settled.push_back(seen.key());
                seen = state.settling.erase(seen);
                continue;
            }
            ++seen;
        }
    }
    UpdateTimer();
    for (const QString& path : settled) {
        emit fileSettled(path);
    }
}

void FolderWatch::UpdateTimer() {
    // A folder's own disappearance is not always an event of its own (a rename of a folder
    // above it, a network share that drops): the timer looks while any folder is watched.
    const bool needed = !folders_.isEmpty();
    // Starting a running timer begins its interval anew, so frequent directory events could keep
    // putting Poll off.
    if (needed && !poll_->isActive()) {
        poll_->start();
    } else if (!needed) {
        poll_->stop();
    }
}
