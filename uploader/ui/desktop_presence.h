// What the uploader tells the desktop while a run is on, so that nobody has to watch it: the
// session kept awake, notifications when the run ends or a job needs the user, the run's progress
// on the dock and in the tray, and the run's line for the footer. Each part follows
// DesktopPreferences. Owned by the main window; UI thread only.
#pragma once

#include "desktop_preferences.h"
#include "run_tally.h"

#include <QObject>
#include <QString>

#include <memory>

class LauncherEntry;
class QTimer;
class QWidget;
class RunNotifier;
class SessionInhibitor;
class TrayItem;
class UploadListModel;
class UploadRun;

class DesktopPresence : public QObject {
    Q_OBJECT
  public:
    // The window decides whether notifications are due (only while it is not active); the run
    // and the model are what it reports on. All three outlive this object.
    DesktopPresence(QWidget& window, UploadRun& run, UploadListModel& model,
                    QObject* parent = nullptr);
    ~DesktopPresence() override;

    // Turns the parts on and off as the preferences say, at once, also in the middle of a run.
    void Apply(const DesktopPreferences& preferences);
    const DesktopPreferences& preferences() const { return preferences_; }

    // The footer's line while a run is on; empty otherwise.
    const QString& run_line() const { return run_line_; }
    const RunTally& tally() const { return tally_; }
    SessionInhibitor& inhibitor() const { return *inhibitor_; }
    RunNotifier& notifier() const { return *notifier_; }
    // Null while its preference is off.
    LauncherEntry* launcher() const { return launcher_.get(); }
    TrayItem* tray() const { return tray_.get(); }

    // Brings the footer, the dock and the tray up to date with the list.
    void Refresh();

  signals:
    void runLineChanged(const QString& line);
    // The session could not be kept awake; said once per program run, the run goes on.
    void stayAwakeProblem(const QString& problem);
    // From a notification's action or the tray's menu.
    void showWindowRequested();
    void startRequested();
    void stopRequested();

  private:
    void OnActivity();
    void OnJobEnded(int row, int status);
    void HoldAwake(bool busy);

    QWidget& window_;
    UploadRun& run_;
    UploadListModel& model_;
    DesktopPreferences preferences_;
    RunTally tally_;
    bool busy_ = false;
    bool told_stay_awake_problem_ = false;
    QString run_line_;
    SessionInhibitor* inhibitor_ = nullptr;
    RunNotifier* notifier_ = nullptr;
    std::unique_ptr<LauncherEntry> launcher_;
    std::unique_ptr<TrayItem> tray_;
    QTimer* refresh_timer_ = nullptr;
};
