// Keeps the desktop session from idle sleep while held: through the XDG desktop portal's
// Inhibit on the session bus (GNOME, KDE and others), else logind's Inhibit("sleep:idle", …,
// "block") on the system bus. Every call is asynchronous, so that a slow or absent service never
// holds the window; a release that comes while the request is still out releases its answer the
// moment it arrives. UI thread only.
#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

class QDBusPendingCallWatcher;

class SessionInhibitor : public QObject {
    Q_OBJECT
  public:
    enum class Holder { kNone, kPortal, kLogind };

    explicit SessionInhibitor(QObject* parent = nullptr);
    // Releases what is held: nothing outlives the program's wish to stay awake.
    ~SessionInhibitor() override;

    // Asks to stay awake, giving the user-visible reason; does nothing while held or asked.
    void Hold(const QString& reason);
    // Lets the session sleep again, at once.
    void Release();

    // Who holds the session awake now.
    Holder holder() const { return holder_; }
    // Whether an answer is still awaited.
    bool asking() const { return pending_ != nullptr; }

  signals:
    // Neither service could keep the session awake; `problem` says why, as the buses said it.
    void unavailable(const QString& problem);
    // The session is held awake, or no longer.
    void holderChanged();

  private:
    void AskPortal();
    void AskLogind(const QString& portal_problem);
    void OnPortalAnswer(QDBusPendingCallWatcher* call);
    void OnLogindAnswer(QDBusPendingCallWatcher* call, const QString& portal_problem);
    void SetHolder(Holder holder);
    void ReleasePortal(const QString& handle);

    QString reason_;
    bool wanted_ = false;
    QDBusPendingCallWatcher* pending_ = nullptr;
    Holder holder_ = Holder::kNone;
    // The portal's request object; closing it ends the inhibition.
    QString portal_handle_;
    // The path of the portal request still unanswered; empty otherwise.
    QString asked_handle_;
    int requests_ = 0;
    // logind's end of the inhibition: it lasts while this descriptor is open.
    QDBusUnixFileDescriptor logind_fd_;
};
