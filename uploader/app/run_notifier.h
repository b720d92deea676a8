// Desktop notifications through org.freedesktop.Notifications on the session bus: the end of a
// run, and a job that failed for a reason only the user can mend. Each carries the action that
// shows the window. Asynchronous: a notification server that is slow or absent never holds the
// window. UI thread only.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>

class RunNotifier : public QObject {
    Q_OBJECT
  public:
    explicit RunNotifier(QObject* parent = nullptr);

    // "N uploaded, M failed".
    void RunEnded(int uploaded, int failed);
    // The file's job failed with `status`, which the user must act on (keys, a changed file).
    void JobNeedsUser(const QString& file_name, int status);
    // Whether a failure with this status needs the user rather than another try.
    static bool NeedsUser(int status);

    // The summary and body of the newest notification sent (tests and pictures read them).
    const QString& last_summary() const { return last_summary_; }
    const QString& last_body() const { return last_body_; }

  signals:
    // The user chose the notification's action: the window should show.
    void showWindowRequested();

  private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnClosed(uint id, uint reason);

  private:
    void Send(const QString& summary, const QString& body);

    QSet<uint> ours_;
    QString last_summary_;
    QString last_body_;
};
