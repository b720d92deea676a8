// The desktop's own preferences for long unattended runs: what the uploader tells the desktop
// while a run is on. They are no engine settings, so they live in a small INI file of the
// desktop's (desktop.ini beside window.ini), never in setting.ini.
#pragma once

#include <QString>
#include <QStringList>

struct DesktopPreferences {
    // Keeps the session from idle sleep while a run is on.
    bool stay_awake = true;
    // A desktop notification when a run ends or a job fails for a reason the user must act on,
    // while the window is not active.
    bool notify = true;
    // The run's progress and remaining jobs on the dock and task bar.
    bool launcher = true;
    // An item in the system tray with the run's progress and a menu.
    bool tray = false;
    // Watched folders (自动上传目录): their new files join the list once settled.
    QStringList watch_folders;
    // A new file of a watched folder starts the run when none is on.
    bool watch_start = false;

    // What the file says; defaults for what it lacks, and all defaults without a file name.
    static DesktopPreferences Load(const QString& file);
    // False when the file could not be written.
    bool Save(const QString& file) const;

    bool operator==(const DesktopPreferences&) const = default;
};
