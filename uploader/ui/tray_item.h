// The optional item in the system tray (a StatusNotifierItem on today's desktops, through
// QSystemTrayIcon): the run's progress in its tip, and a menu to show the window and to start or
// stop the run. UI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

class TrayItem : public QObject {
    Q_OBJECT
  public:
    explicit TrayItem(const QIcon& icon, QObject* parent = nullptr);
    ~TrayItem() override;

    // The tip: the program's title and, while a run is on, the run's line.
    void ShowRun(bool running, const QString& line);

    QSystemTrayIcon* icon() const { return icon_; }
    QMenu* menu() const { return menu_.get(); }
    QAction* show_action() const { return show_; }
    QAction* start_action() const { return start_; }
    QAction* stop_action() const { return stop_; }

  signals:
    void showRequested();
    void startRequested();
    void stopRequested();

  private:
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_ = nullptr;
    QAction* show_ = nullptr;
    QAction* start_ = nullptr;
    QAction* stop_ = nullptr;
};
