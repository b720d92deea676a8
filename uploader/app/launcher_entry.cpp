/*
 * Turns progress and a job count into D-Bus broadcasts on the session bus. Show and Clear compare
 * against the values last sent and pass real changes to Send, which builds the message;
 * destruction goes through Clear.
 */
#include "launcher_entry.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace {

const QString kInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");

}  // namespace

LauncherEntry::LauncherEntry(QString desktop_file)
    : app_uri_(QStringLiteral("application://") + desktop_file) {
    // Any path of ours will do; listeners go by the app_uri. A digest keeps it a valid path
    // whatever the file's name holds.
    path_ = QStringLiteral("/com/canonical/unity/launcherentry/") +
            QString::fromLatin1(
                QCryptographicHash::hash(app_uri_.toUtf8(), QCryptographicHash::Md5).toHex());
}

LauncherEntry::~LauncherEntry() {
    Clear();
}

void LauncherEntry::Show(double progress, int64_t count) {
    // Clamped first, then rounded: 0.4996 becomes 500 and goes out as 0.5, while 1.7 becomes 1000.
    const auto permille = int64_t(std::lround(std::clamp(progress, 0.0, 1.0) * 1000.0));
    // Both must match to skip, so a changed count goes out even at equal progress.
    if (shown_ && permille == sent_permille_ && count == sent_count_) {
        return;
    }
    shown_ = true;
    sent_permille_ = permille;
    sent_count_ = count;
    Send(double(permille) / 1000.0, true, count, true);
}

void LauncherEntry::Clear() {
    // Keeps the destructor silent after an earlier Clear, or when nothing was ever shown.
    if (!shown_) {
        return;
    }
    shown_ = false;
    // No clamped progress gives -1, so the next Show cannot match and is sent.
    sent_permille_ = sent_count_ = -1;
    Send(0.0, false, 0, false);
}

void LauncherEntry::Send(double progress, bool progress_visible, int64_t count,
                         bool count_visible) {
    QDBusMessage signal = QDBusMessage::createSignal(path_, kInterface, QStringLiteral("Update"));
    // The cast makes the count travel as a 64-bit D-Bus integer.
    signal << app_uri_
           << QVariantMap{{QStringLiteral("progress"), progress},
                          {QStringLiteral("progress-visible"), progress_visible},
                          {QStringLiteral("count"), qint64(count)},
                          {QStringLiteral("count-visible"), count_visible}};
    QDBusConnection::sessionBus().send(signal);
}
