// Watched folders (自动上传目录): a file that appears in one of them is handed on once it has
// stopped changing (its size and modification time the same for the settling time), once. Files
// that were there when the watch began are left alone. A folder that disappears (an unmounted
// drive) is said and looked for again until it returns; files it held before count as seen.
// inotify through QFileSystemWatcher for the folders, a timer for the files still settling.
// UI thread only.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QFileSystemWatcher;
class QTimer;

class FolderWatch : public QObject {
    Q_OBJECT
  public:
    static constexpr int kDefaultSettleMs = 5000;

    explicit FolderWatch(QObject* parent = nullptr);
    ~FolderWatch() override;

    // Watches exactly these folders from now on; a folder kept from before keeps what it saw.
    void Watch(const QStringList& folders);
    // How long a new file must stay unchanged before it is handed on.
    void SetSettleMs(int settle_ms);
    // How often the folders and the files still settling are looked at.
    void SetPollMs(int poll_ms);

    const QStringList& folders() const { return folders_; }
    // The watched folders that are not there now.
    QStringList missing() const;

  signals:
    // A new file has settled; each path once.
    void fileSettled(const QString& path);
    // missing() has changed.
    void missingChanged();

  private:
    struct Seen {
        qint64 size = -1;
        QDateTime modified;
        qint64 unchanged_since = 0;
    };
    struct Folder {
        bool present = false;
        QSet<QString> known;            // handed on, or there before the watch began
        QHash<QString, Seen> settling;  // new files still changing
    };

    void Scan(const QString& folder, bool first);
    void Poll();
    void UpdateTimer();

    QStringList folders_;
    QHash<QString, Folder> state_;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* poll_ = nullptr;
    int settle_ms_ = kDefaultSettleMs;
};
