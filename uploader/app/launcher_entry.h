// The run's progress and its remaining jobs on the dock and the task bar: the launcher-entry
// signal (com.canonical.Unity.LauncherEntry.Update) that KDE Plasma's task manager and the GNOME
// docks read, naming the program by its desktop file. A signal, so nothing waits for an answer
// and nothing breaks without a listener. UI thread only.
#pragma once

#include "desktop_identity.h"

#include <QString>

#include <cstdint>

class LauncherEntry {
  public:
    // The desktop file the entry belongs to, as the desktop knows it.
    explicit LauncherEntry(QString desktop_file = QString::fromLatin1(kDesktopEntryId) +
                                                  QStringLiteral(".desktop"));
    // Leaves no progress bar behind on the dock.
    ~LauncherEntry();
    LauncherEntry(const LauncherEntry&) = delete;
    LauncherEntry& operator=(const LauncherEntry&) = delete;

    // Shows `progress` (0 to 1) and `count` jobs left; sends only what changed.
    void Show(double progress, int64_t count);
    // Hides the progress and the count.
    void Clear();

    // "application://<desktop file>".
    const QString& app_uri() const { return app_uri_; }
    // The object path the signal comes from.
    const QString& path() const { return path_; }

  private:
    void Send(double progress, bool progress_visible, int64_t count, bool count_visible);

    QString app_uri_;
    QString path_;
    bool shown_ = false;
    // What the dock was last told, in thousandths, so that a long run sends a few thousand
    // signals at most.
    int64_t sent_permille_ = -1;
    int64_t sent_count_ = -1;
};
