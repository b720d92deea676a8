// One uploader per data folder: the first start owns the folder's lock and listens for later
// starts, which only ask it to bring its window forward and then end. UI thread only.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalSocket;
class QWidget;

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(const QString& data_dir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process now owns the folder (or no lock can be taken there at all). False
    // when another uploader does; it has been asked to show its window and to add `paths` to
    // its job list (within a few seconds, else given up).
    bool Claim(const QStringList& paths = {});

    // The local socket name of the folder's owner; the same for every spelling of the folder.
    static QString ServerName(const QString& data_dir);

  signals:
    // A later start of the uploader on the same folder.
    void raiseRequested();
    // The files and folders that later start was given (a drop on the launcher); before
    // raiseRequested, and only when there were any.
    void pathsRequested(const QStringList& paths);

  private:
    // Reads one later start's request and emits what it asks for.
    void Serve(QLocalSocket* socket);

    QString data_dir_;
    QString server_name_;
    QLockFile lock_;
    QLocalServer server_;
};

// Shows the window in front, also when it was minimised or hidden.
void BringToFront(QWidget* window);
