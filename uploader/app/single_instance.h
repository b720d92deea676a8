// One uploader per data folder: the first start owns the folder's lock and listens for later
// starts, which only ask it to bring its window forward (handing over the files they were given)
// and then end. UI thread only, but for HandOver.
//
// The socket lives in the user's runtime folder ($XDG_RUNTIME_DIR), or where that is not a
// private folder of this user, in a folder of ours under the temporary folder that is created
// with mode 0700 and checked on every use: owned by this user, not a symbolic link, mode 0700.
// Both sides check the other's user id on the socket itself (SO_PEERCRED) before a path crosses:
// a name held by another user is never sent to, and a connection from another user is never
// read. A request is each path as a 4-byte big-endian length and its bytes, ended by a length of
// 0, so that any byte a path may hold arrives; the owner answers one byte once it took the
// request whole. A request over kMaxRequestBytes, or malformed, is refused whole.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QLocalSocket;

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    // Room for about 300,000 paths of usual length; a request beyond is refused whole.
    static constexpr qint64 kMaxRequestBytes = 32 * 1024 * 1024;
    // Longer than any path a system hands out; a longer frame is not a path.
    static constexpr quint32 kMaxPathBytes = 64 * 1024;
    // The owner's answer once it took a request.
    static constexpr char kAccepted = 'A';

    explicit SingleInstance(const QString& data_dir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process now owns the folder (or no lock can be taken there at all). False
    // when another uploader does; it has then been asked to show its window and to add `paths`
    // to its job list, unless problem() says why that could not be done.
    bool Claim(const QStringList& paths = {});

    // Why the hand-over does not work: for the owner, why it does not listen; for a later
    // start, why nothing was handed over. Empty when it works.
    const QString& problem() const { return problem_; }
    bool listening() const { return server_.isListening(); }

    // The folder's socket: the same for every spelling of the folder. Empty, with *problem
    // set, when there is no safe place for it.
    static QString SocketPath(const QString& data_dir, QString* problem);
    // $XDG_RUNTIME_DIR when it is a private folder of this user, else our own folder under the
    // temporary folder (created when missing). Empty, with *problem set, when that one is not
    // private either.
    static QString RuntimeFolder(QString* problem);
    // Empty when `path` is a folder of this user's, mode 0700 and not a symbolic link;
    // otherwise what is wrong with it.
    static QString CheckPrivateFolder(const QString& path);

    // The request for these paths; none when one is empty or too long, or all are too many.
    static std::optional<QByteArray> EncodeRequest(const QStringList& paths);
    // Hands the paths to the owner listening at socket_path, waiting up to wait_ms for it to
    // listen. True once it took them; otherwise *problem says why. Any thread.
    static bool HandOver(const QString& socket_path, const QStringList& paths, int wait_ms,
                         QString* problem);

  signals:
    // A later start of the uploader on the same folder.
    void raiseRequested();
    // The files and folders that later start was given (a drop on the launcher); before
    // raiseRequested, and only when there were any.
    void pathsRequested(const QStringList& paths);

  private:
    // Reads one later start's request and emits what it asks for.
    void Serve(QLocalSocket* socket);
    void SetProblem(const QString& problem);

    QString data_dir_;
    QLockFile lock_;
    QLocalServer server_;
    QString problem_;
};
