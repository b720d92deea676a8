// The desktop's services as a test needs them, on the test's own session bus: the XDG portal's
// Inhibit with its request objects, logind's Inhibit (the tests point the system bus at the same
// bus), a notification server, and a listener for the launcher-entry signal. Each records what
// it was asked, on a connection of its own, so that the uploader's calls cross the real bus.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <vector>

namespace desktop_test {

// One request object of the portal: closing it ends its inhibition.
class PortalRequest : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
  public:
    bool closed = false;
  public slots:
    void Close() { closed = true; }
};

class PortalInhibit : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
  public:
    explicit PortalInhibit(QDBusConnection bus) : bus_(std::move(bus)) {}
    struct Call {
        uint flags = 0;
        QString reason;
        QString handle;
    };
    std::vector<Call> calls;
    std::vector<std::unique_ptr<PortalRequest>> requests;
    // Inhibitions asked for and not closed.
    int held() const;
  public slots:
    QDBusObjectPath Inhibit(const QString& window, uint flags, const QVariantMap& options);

  private:
    QDBusConnection bus_;
};

// The portal's settings as far as the appearance goes: color-scheme, read with ReadOne (or the
// older Read, which wraps the value once more) and announced with SettingChanged.
class PortalSettings : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    explicit PortalSettings(QDBusConnection bus) : bus_(std::move(bus)) {}
    // 0 no preference, 1 dark, 2 light.
    uint color_scheme = 0;
    // Only Read, as portals before version 2 of the settings answer.
    bool only_read = false;
    int reads = 0;
    // Changes the value and tells the bus.
    void Change(uint scheme);
  public slots:
    QDBusVariant ReadOne(const QString& name_space, const QString& key);
    QDBusVariant Read(const QString& name_space, const QString& key);

  private:
    QDBusConnection bus_;
};

class LogindManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
  public:
    ~LogindManager() override;
    struct Call {
        QString what, who, why, mode;
        // Our end of the pipe whose other end went out: it reads the end of file once every
        // copy of the uploader's end is closed.
        int read_end = -1;
    };
    std::vector<Call> calls;
    // Whether the uploader still keeps the descriptor of the call open.
    bool Open(size_t call) const;
  public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode);
};

class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    explicit Notifications(QDBusConnection bus) : bus_(std::move(bus)) {}
    struct Call {
        QString app_name, icon, summary, body;
        QStringList actions;
        QVariantMap hints;
        uint id = 0;
    };
    std::vector<Call> calls;
    // The user chose the action on notification `id`.
    void Invoke(uint id, const QString& action);
  public slots:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expire_timeout);
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

  private:
    QDBusConnection bus_;
};

class LauncherListener : public QObject {
    Q_OBJECT
  public:
    struct Update {
        QString app_uri;
        QVariantMap properties;
    };
    std::vector<Update> updates;
  public slots:
    void OnUpdate(const QString& app_uri, const QVariantMap& properties) {
        updates.push_back({app_uri, properties});
    }
};

// The stand-ins chosen, on a connection of their own; gone from the bus when destroyed.
class StandIn {
  public:
    struct Services {
        bool portal = false;
        // The portal's settings instead of its Inhibit: one portal a stand-in.
        bool appearance = false;
        bool logind = false;
        bool notifications = false;
    };
    explicit StandIn(Services services);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool ok() const { return ok_; }
    PortalInhibit* portal() const { return portal_.get(); }
    PortalSettings* appearance() const { return appearance_.get(); }
    LogindManager* logind() const { return logind_.get(); }
    Notifications* notifications() const { return notifications_.get(); }
    LauncherListener& launcher() { return launcher_; }

  private:
    QString name_;
    QDBusConnection bus_;
    bool ok_ = true;
    std::unique_ptr<PortalInhibit> portal_;
    std::unique_ptr<PortalSettings> appearance_;
    std::unique_ptr<LogindManager> logind_;
    std::unique_ptr<Notifications> notifications_;
    LauncherListener launcher_;
    QStringList services_;
};

}  // namespace desktop_test
