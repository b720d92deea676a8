#include "session_inhibitor.h"

#include "desktop_portal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString kPortalInhibit = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString kPortalRequest = QStringLiteral("org.freedesktop.portal.Request");
// The portal's flags: 4 suspending, 8 marking the session idle.
constexpr uint kPortalSuspendAndIdle = 4 | 8;

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

SessionInhibitor::SessionInhibitor(QObject* parent) : QObject(parent) {}

SessionInhibitor::~SessionInhibitor() {
    wanted_ = false;
    if (pending_) {
        // The answer will find nobody: logind's descriptor closes with its unread answer, and
        // the portal's request is closed at the path it was asked to give it.
        if (!asked_handle_.isEmpty()) {
            ReleasePortal(asked_handle_);
        }
        delete pending_;
        pending_ = nullptr;
    }
    Release();
}

void SessionInhibitor::Hold(const QString& reason) {
    wanted_ = true;
    reason_ = reason;
    if (holder_ != Holder::kNone || pending_) {
        return;
    }
    AskPortal();
}

void SessionInhibitor::Release() {
    wanted_ = false;
    if (holder_ == Holder::kPortal) {
        ReleasePortal(portal_handle_);
        portal_handle_.clear();
    } else if (holder_ == Holder::kLogind) {
        logind_fd_ = QDBusUnixFileDescriptor();  // the last copy closes the descriptor
    }
    SetHolder(Holder::kNone);
}

void SessionInhibitor::ReleasePortal(const QString& handle) {
    // No answer is needed: Close ends the request whatever it says.
    QDBusConnection::sessionBus().send(QDBusMessage::createMethodCall(
        kPortalService, handle, kPortalRequest, QStringLiteral("Close")));
}

void SessionInhibitor::SetHolder(Holder holder) {
    if (holder_ != holder) {
        holder_ = holder;
        emit holderChanged();
    }
}

void SessionInhibitor::AskPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        AskLogind(tr("没有 D-Bus 会话总线"));
        return;
    }
    // The request's path follows from our bus name and a token of ours, so that a request still
    // unanswered can be closed too.
    const QString token = QStringLiteral("uploader%1").arg(++requests_);
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    asked_handle_ =
        QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInhibit,
                                                       QStringLiteral("Inhibit"));
    call << QString() << kPortalSuspendAndIdle
         << QVariantMap{{QStringLiteral("reason"), reason_},
                        {QStringLiteral("handle_token"), token}};
    pending_ = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(pending_, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* watcher) { OnPortalAnswer(watcher); });
}

void SessionInhibitor::OnPortalAnswer(QDBusPendingCallWatcher* call) {
    pending_ = nullptr;
    asked_handle_.clear();
    call->deleteLater();
    const QDBusPendingReply<QDBusObjectPath> reply = *call;
    if (reply.isError()) {
        if (wanted_) {
            AskLogind(reply.error().message());
        }
        return;
    }
    const QString handle = reply.value().path();
    if (!wanted_) {
        ReleasePortal(handle);  // the run ended while the portal was answering
        return;
    }
    portal_handle_ = handle;
    SetHolder(Holder::kPortal);
}

void SessionInhibitor::AskLogind(const QString& portal_problem) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        emit unavailable(tr("桌面门户：%1；logind：没有 D-Bus 系统总线").arg(portal_problem));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                       QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("uploader") << reason_
         << QStringLiteral("block");
    pending_ = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(pending_, &QDBusPendingCallWatcher::finished, this,
            [this, portal_problem](QDBusPendingCallWatcher* watcher) {
                OnLogindAnswer(watcher, portal_problem);
            });
}

void SessionInhibitor::OnLogindAnswer(QDBusPendingCallWatcher* call,
                                      const QString& portal_problem) {
    pending_ = nullptr;
    call->deleteLater();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    if (reply.isError()) {
        if (!wanted_) {
            return;  // the run ended meanwhile: nothing to tell
        }
        emit unavailable(
            tr("桌面门户：%1；logind：%2").arg(portal_problem, reply.error().message()));
        return;
    }
    if (!wanted_) {
        return;  // the reply's descriptor closes with it
    }
    logind_fd_ = reply.value();
    SetHolder(Holder::kLogind);
}
