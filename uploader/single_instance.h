// One uploader per data folder: the first start owns the folder's lock and listens for later
// starts, which only ask it to bring its window forward and then end. UI thread only.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

class QWidget;

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(const QString& data_dir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process now owns the folder (or no lock can be taken there at all). False
    // when another uploader does; it has been asked to show its window (within a few seconds,
    // else given up).
    bool Claim();

    // The local socket name of the folder's owner; the same for every spelling of the folder.
    static QString ServerName(const QString& data_dir);

  signals:
    // A later start of the uploader on the same folder.
    void raiseRequested();

  private:
    QString data_dir_;
    QString server_name_;
    QLockFile lock_;
    QLocalServer server_;
};

// Shows the window in front, also when it was minimised or hidden.
void BringToFront(QWidget* window);
