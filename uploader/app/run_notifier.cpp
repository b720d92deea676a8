/*
 * Words the end of a run and the failures a user must mend, sends them to the desktop's
 * notification server, and turns a click back into showWindowRequested. RunEnded and JobNeedsUser
 * only build text; Send makes the call and, when the reply comes, keeps the id the server gave in
 * ours_. The two bus slots look ids up there, since the server's signals may also concern other
 * programs' notifications. An id stays in the set from the reply until NotificationClosed.
 */
#include "run_notifier.h"

#include "desktop_identity.h"

#include "quilloncloud/status_codes.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kShowAction = QStringLiteral("default");
// The service's own access-key refusal.
constexpr int kUnknownKey = 132;

}  // namespace

RunNotifier::RunNotifier(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Qt matches these slots by their text at run time, so a renamed slot or a changed argument
    // type still compiles but the signal no longer arrives.
    bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(OnActionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(OnClosed(uint, uint)));
}

bool RunNotifier::NeedsUser(int status) {
    return status == kUnknownKey || status == quilloncloudpublish::status_read_local_file_failed;
}

void RunNotifier::RunEnded(int uploaded, int failed) {
    Send(tr("上传结束"), tr("%1，%2").arg(tr("%n个上传成功", nullptr, uploaded),
                                          tr("%n个上传失败", nullptr, failed)));
}

void RunNotifier::JobNeedsUser(const QString& file_name, int status) {
    // Any status but kUnknownKey gets the changed-file text, so a status added to NeedsUser needs
    // its own wording here.
    const QString what = status == kUnknownKey
                             ? tr("Access Key 或 Secret Key 不对，请在“用户信息”中检查。")
                             : tr("文件在上传时被改动，请等它写完后重新上传。");
    Send(tr("“%1”上传失败").arg(file_name), what);
}

void RunNotifier::Send(const QString& summary, const QString& body) {
    last_summary_ = summary;
    last_body_ = body;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The hint names the desktop entry, so that the desktop shows our name and groups the
    // notifications under it.
    call << QStringLiteral("uploader") << uint(0) << QString::fromLatin1(kDesktopIconName)
         << summary << body << QStringList{kShowAction, tr("显示窗口")}
         << QVariantMap{{QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntryId)}}
         << int(-1);
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answered) {
                // The watcher is still emitting finished here, so it is deleted later, from the
                // event loop.
                answered->deleteLater();
                const QDBusPendingReply<uint> reply = *answered;
                // Without a notification server the row and the counters still say it all.
                if (!reply.isError()) {
                    ours_.insert(reply.value());
                }
            });
}

void RunNotifier::OnActionInvoked(uint id, const QString& action) {
    if (ours_.contains(id) && action == kShowAction) {
        emit showWindowRequested();
    }
}

void RunNotifier::OnClosed(uint id, uint /*reason*/) {
    ours_.remove(id);
}
