/*
 * Plays the desktop's services on the session bus, so that tests can set what the desktop says and
 * see what the program asked of it. StandIn opens a connection of its own, puts the chosen service
 * objects on it and then claims their bus names; ok() tells whether all of that worked. Calls from
 * the program arrive in the objects' slots, which record them and answer from plain fields the
 * test sets. Change and Invoke go the other way and send signals over the same connection.
 */
#include "stand_in.h"

#include <QDBusError>
#include <QDBusMessage>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace desktop_test {

// Requests stay in the list after they are closed, so the open ones are counted, not the list's
// size.
int PortalInhibit::held() const {
    return int(std::count_if(requests.begin(), requests.end(),
                             [](const auto& request) { return !request->closed; }));
}

QDBusObjectPath PortalInhibit::Inhibit(const QString& /*window*/, uint flags,
                                       const QVariantMap& options) {
    // Where the portal puts a request: the caller's bus name and its token.
    QString sender = message().service().mid(1);
    // A dot is not allowed in an object path: caller ":1.42" with token "t" gets
    // ".../request/1_42/t".
    sender.replace(u'.', u'_');
    const QString handle =
        QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
            .arg(sender, options.value(QStringLiteral("handle_token")).toString());
    // The bus keeps a bare pointer to the request; held by unique_ptr, it stays at its address
    // when the vector grows. It is registered before the handle is returned, so the caller can use
    // the handle at once.
    requests.push_back(std::make_unique<PortalRequest>());
    bus_.registerObject(handle, requests.back().get(), QDBusConnection::ExportAllSlots);
    calls.push_back({flags, options.value(QStringLiteral("reason")).toString(), handle});
    return QDBusObjectPath(handle);
}

namespace {

bool IsColorScheme(const QString& name_space, const QString& key) {
    return name_space == QLatin1String("org.freedesktop.appearance") &&
           key == QLatin1String("color-scheme");
}

}  // namespace

QDBusVariant PortalSettings::ReadOne(const QString& name_space, const QString& key) {
    // Counted before any refusal: a caller that is refused here and falls back to Read makes two
    // reads.
    ++reads;
    if (only_read) {
        // Once an error reply is sent, Qt does not send the returned value.
        sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("no ReadOne in this version"));
        return {};
    }
    if (!IsColorScheme(name_space, key)) {
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), key);
        return {};
    }
    return QDBusVariant(color_scheme);
}

QDBusVariant PortalSettings::Read(const QString& name_space, const QString& key) {
    ++reads;
    if (!IsColorScheme(name_space, key)) {
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), key);
        return {};
    }
    // Read wraps the value in two variants where ReadOne uses one, so a caller has to unwrap once
    // more.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(color_scheme)));
}

void PortalSettings::Change(uint scheme) {
    // Stored before the signal goes out, so a read prompted by the signal already gets the new
    // value.
    color_scheme = scheme;
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(scheme));
    bus_.send(signal);
}

// The read ends belong to this object; the write ends went to the callers.
LogindManager::~LogindManager() {
    for (const Call& call : calls) {
        if (call.read_end >= 0) {
            ::close(call.read_end);
        }
    }
}

// With a timeout of 0, poll answers at once: 0 while a write end is open and nothing was written,
// 1 after the last one closes. Hang-up is reported though only POLLIN is asked for. An index past
// the recorded calls throws.
bool LogindManager::Open(size_t call) const {
    pollfd end{calls.at(call).read_end, POLLIN, 0};
    // The pipe's far end closed: the read end reports hang-up (or readable end of file).
    return ::poll(&end, 1, 0) == 0;
}

QDBusUnixFileDescriptor LogindManager::Inhibit(const QString& what, const QString& who,
                                               const QString& why, const QString& mode) {
    int ends[2] = {-1, -1};
    // Close-on-exec keeps a child process from inheriting a write end, which would make the lock
    // look held after its owner let go. If no pipe can be made, no call is recorded and the
    // descriptor returned is invalid.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    calls.push_back({what, who, why, mode, ends[0]});
    // The original is closed right after, since a write end left open here would keep Open true
    // forever.
    QDBusUnixFileDescriptor sent(ends[1]);  // a copy of its own
    ::close(ends[1]);
    return sent;
}

uint Notifications::Notify(const QString& app_name, uint /*replaces_id*/, const QString& app_icon,
                           const QString& summary, const QString& body, const QStringList& actions,
                           const QVariantMap& hints, int /*expire_timeout*/) {
    // Ids run 1, 2, 3 in the order of the calls, so id n is calls[n - 1]. A replacement is
    // recorded as a new notification too.
    const uint id = uint(calls.size()) + 1;
    calls.push_back({app_name, app_icon, summary, body, actions, hints, id});
    return id;
}

void Notifications::Invoke(uint id, const QString& action) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << action;
    bus_.send(signal);
}

namespace {

// Qt hands back the existing connection when a name is used again; a new number gives each StandIn
// its own.
QString FreshName() {
    static int made = 0;
    return QStringLiteral("desktop-stand-in-%1").arg(++made);
}

}  // namespace

StandIn::StandIn(Services services)
    : name_(FreshName()), bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_)) {
    ok_ = bus_.isConnected();
    const auto serve = [this](const QString& service, const QString& path, QObject* object) {
        // The object goes up before the name, so whoever sees the service appear finds it ready.
        // After one failure the rest is skipped and ok_ stays false.
        ok_ = ok_ && bus_.registerObject(path, object, QDBusConnection::ExportAllSlots) &&
              bus_.registerService(service);
        services_.push_back(service);
    };
    if (services.portal) {
        portal_ = std::make_unique<PortalInhibit>(bus_);
        serve(QStringLiteral("org.freedesktop.portal.Desktop"),
              QStringLiteral("/org/freedesktop/portal/desktop"), portal_.get());
    }
    if (services.appearance) {
        appearance_ = std::make_unique<PortalSettings>(bus_);
        serve(QStringLiteral("org.freedesktop.portal.Desktop"),
              QStringLiteral("/org/freedesktop/portal/desktop"), appearance_.get());
    }
    if (services.logind) {
        logind_ = std::make_unique<LogindManager>();
        serve(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
              logind_.get());
    }
    if (services.notifications) {
        notifications_ = std::make_unique<Notifications>(bus_);
        serve(QStringLiteral("org.freedesktop.Notifications"),
              QStringLiteral("/org/freedesktop/Notifications"), notifications_.get());
    }
    // Empty service and path match any sender and any object path.
    ok_ = ok_ &&
          bus_.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                       QStringLiteral("Update"), &launcher_, SLOT(OnUpdate(QString, QVariantMap)));
}

StandIn::~StandIn() {
    // Names are given up explicitly because bus_ still holds the connection open after
    // disconnectFromBus.
    for (const QString& service : services_) {
        bus_.unregisterService(service);
    }
    QDBusConnection::disconnectFromBus(name_);
}

}  // namespace desktop_test
