/*
 * Keeps the preferences in an INI file through QSettings; Load and Save share the key names below,
 * so what one writes the other finds again.
 */
#include "desktop_preferences.h"

#include <QSettings>

namespace {

const QString kStayAwake = QStringLiteral("run/stay_awake");
const QString kNotify = QStringLiteral("run/notify");
const QString kLauncher = QStringLiteral("run/launcher");
const QString kTray = QStringLiteral("run/tray");
const QString kWatchFolders = QStringLiteral("watch/folders");
const QString kWatchStart = QStringLiteral("watch/start");

}  // namespace

DesktopPreferences DesktopPreferences::Load(const QString& file) {
    DesktopPreferences preferences;
    if (file.isEmpty()) {
        return preferences;
    }
    const QSettings settings(file, QSettings::IniFormat);
    // Each fallback is the value the struct was initialized with, so the defaults stand in one
    // place: a file without run/tray leaves tray false.
    preferences.stay_awake = settings.value(kStayAwake, preferences.stay_awake).toBool();
    preferences.notify = settings.value(kNotify, preferences.notify).toBool();
    preferences.launcher = settings.value(kLauncher, preferences.launcher).toBool();
    preferences.tray = settings.value(kTray, preferences.tray).toBool();
    preferences.watch_folders = settings.value(kWatchFolders).toStringList();
    preferences.watch_start = settings.value(kWatchStart, preferences.watch_start).toBool();
    return preferences;
}

bool DesktopPreferences::Save(const QString& file) const {
    // Without a file name there is nothing to write, and that counts as success.
    if (file.isEmpty()) {
        return true;
    }
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue(kStayAwake, stay_awake);
    settings.setValue(kNotify, notify);
    settings.setValue(kLauncher, launcher);
    settings.setValue(kTray, tray);
    settings.setValue(kWatchFolders, watch_folders);
    settings.setValue(kWatchStart, watch_start);
    // setValue changes only the copy in memory. sync writes the file now, so that status() can
    // tell of a failed write.
    settings.sync();
    return settings.status() == QSettings::NoError;
}
