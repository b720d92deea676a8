/*
 * Uses a lock file to decide whether this process owns a data folder, and a local socket named
 * after that folder to pass a later start's paths to the owner. Claim goes one of two ways: with
 * the lock it listens and gives each connection to Serve; when another process has it, HandOver
 * sends the frames made by EncodeRequest and waits for one byte. RequestReader undoes that
 * encoding, keeping its place between readyRead signals. The sender blocks within time limits,
 * while the owner serves from its event loop. A failed hand-over sets problem() but never changes
 * who owns the folder.
 */
#include "single_instance.h"

#include "quilloncloud/error_log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The user id of the process at the other end of a connected local socket (for a listening
// owner, the one that listened).
std::optional<uid_t> PeerUid(qintptr descriptor) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (descriptor < 0 ||
        ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

// Who listens at `path`, when anyone does.
std::optional<uid_t> ListenerUid(const QString& path) {
    // Connects and hangs up without sending a byte, so an owner of ours sees only a request cut
    // short.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (!probe.waitForConnected(1000)) {
        return std::nullopt;
    }
    const std::optional<uid_t> uid = PeerUid(probe.socketDescriptor());
    probe.abort();
    return uid;
}

// Reads errno when called, so it must follow the failed system call before anything else can
// change the value.
QString ErrnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Reads one request as it arrives: frames are taken as soon as they are whole.
struct RequestReader {
    QByteArray buffer;
    // Start of the first frame not yet taken; what lies before it is already in paths.
    qsizetype offset = 0;
    // Counts every byte ever received, so trimming the buffer does not reset the limit.
    qint64 received = 0;
    QStringList paths;
    // Set by Serve's finish, not by Take, so that a request ends once only.
    bool done = false;

    enum class State { kMore, kComplete, kRefused };

    // The bytes 0 0 0 2 "/a" 0 0 0 0 add the path "/a", move offset from 0 to 6 and then give
    // kComplete at the zero length. Had they stopped after the slash, the result would be kMore
    // with offset still 0.
    State Take(const QByteArray& bytes) {
        received += bytes.size();
        if (received > SingleInstance::kMaxRequestBytes) {
            return State::kRefused;
        }
        buffer.append(bytes);
        while (buffer.size() - offset >= 4) {
            const quint32 length = qFromBigEndian<quint32>(buffer.constData() + offset);
            if (length == 0) {
                return State::kComplete;
            }
            // Tested before waiting for the path's bytes, so an over-long frame is refused on its
            // length alone.
            if (length > SingleInstance::kMaxPathBytes) {
                return State::kRefused;
            }
            if (buffer.size() - offset - 4 < qsizetype(length)) {
                break;
            }
            paths.append(QFile::decodeName(buffer.mid(offset + 4, qsizetype(length))));
            offset += 4 + qsizetype(length);
        }
        // Frames taken leave the buffer now and then, not after each one.
        if (offset > 1024 * 1024) {
            buffer.remove(0, offset);
            offset = 0;
        }
        return State::kMore;
    }
};

}  // namespace

SingleInstance::SingleInstance(const QString& data_dir, QObject* parent)
    : QObject(parent),
      data_dir_(data_dir),
      lock_(QDir(data_dir).filePath(QStringLiteral("uploader.lock"))) {
    // The owner may run for weeks: only a dead owner makes the lock stale, never its age.
    lock_.setStaleLockTime(0);
}

// Listening stops while lock_ is still held, so the next owner does not meet this server at the
// socket's name.
SingleInstance::~SingleInstance() {
    server_.close();
}

QString SingleInstance::CheckPrivateFolder(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // lstat looks at the name itself; stat would follow a symbolic link and judge its target
    // instead.
    if (::lstat(native.constData(), &info) != 0) {
        return QStringLiteral("cannot examine %1: %2").arg(path, ErrnoText());
    }
    if (S_ISLNK(info.st_mode)) {
        return QStringLiteral("%1 is a symbolic link").arg(path);
    }
    if (!S_ISDIR(info.st_mode)) {
        return QStringLiteral("%1 is not a folder").arg(path);
    }
    if (info.st_uid != ::geteuid()) {
        return QStringLiteral("%1 belongs to user %2").arg(path).arg(info.st_uid);
    }
    // The mask takes in the setuid, setgid and sticky bits too, so 01700 is refused just as 0755
    // is.
    if ((info.st_mode & 07777) != 0700) {
        return QStringLiteral("%1 has mode %2, not 0700")
            .arg(path, QString::number(info.st_mode & 07777, 8).rightJustified(4, u'0'));
    }
    return {};
}

QString SingleInstance::RuntimeFolder(QString* problem) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An unset, relative or non-private value is passed over without setting *problem, because the
    // fallback may still succeed.
    if (runtime.startsWith(u'/') && CheckPrivateFolder(runtime).isEmpty()) {
        return runtime;
    }
    // Under the shared temporary folder, whoever creates a name first owns it: the folder is
    // checked after creating it, since another user may have made it first.
    const QString ours =
        QDir::tempPath() + QStringLiteral("/quilloncloud-uploader-") + QString::number(::geteuid());
    // A folder that already exists is no error here; the check below judges it like a new one.
    if (::mkdir(QFile::encodeName(ours).constData(), 0700) != 0 && errno != EEXIST) {
        *problem = QStringLiteral("cannot create %1: %2").arg(ours, ErrnoText());
        return {};
    }
    if (QString why = CheckPrivateFolder(ours); !why.isEmpty()) {
        *problem = why;
        return {};
    }
    return ours;
}

QString SingleInstance::SocketPath(const QString& data_dir, QString* problem) {
    const QString folder = RuntimeFolder(problem);
    if (folder.isEmpty()) {
        return {};
    }
    const QFileInfo info(data_dir);
    // Resolving links and dots gives both starts the same text to hash. canonicalFilePath is empty
    // for a folder that does not exist, and the absolute path then takes its place.
    const QString canonical =
        info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    const QByteArray digest =
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex();
    const QString path =
        folder + QStringLiteral("/uploader-") + QString::fromLatin1(digest.left(24));
    // The equal case is refused too, since the name needs a closing zero byte: with a field of 108
    // bytes, 107 is the longest that fits.
    if (QFile::encodeName(path).size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        *problem = QStringLiteral("the socket name %1 is too long").arg(path);
        return {};
    }
    return path;
}

void SingleInstance::SetProblem(const QString& problem) {
    problem_ = QStringLiteral("hand-over unavailable: ") + problem;
    quilloncloudpublish::log_error("uploader", "%s", qPrintable(problem_));
}

bool SingleInstance::Claim(const QStringList& paths) {
    // The lock alone decides ownership and is tried without waiting. Every failure to set up the
    // socket below still returns true, with problem() saying why there is no hand-over.
    if (lock_.tryLock(0)) {
        QString problem;
        const QString path = SocketPath(data_dir_, &problem);
        if (path.isEmpty()) {
            SetProblem(problem);
            return true;
        }
        // A socket left at the name is an owner of ours that crashed, ours to replace, unless
        // another user listens there.
        if (const std::optional<uid_t> holder = ListenerUid(path);
            holder && *holder != ::geteuid()) {
            SetProblem(QStringLiteral("%1 is held by user %2").arg(path).arg(*holder));
            return true;
        }
        // Only the lock's holder may come here: without the lock this could remove the name of an
        // owner still listening.
        QLocalServer::removeServer(path);
        // Must be set before listen, which applies the access rights as it creates the socket.
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        connect(&server_, &QLocalServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QLocalSocket* socket = server_.nextPendingConnection()) {
                Serve(socket);
            }
        });
        if (!server_.listen(path)) {
            SetProblem(QStringLiteral("cannot listen on %1: %2").arg(path, server_.errorString()));
        }
        return true;
    }
    if (lock_.error() != QLockFile::LockFailedError) {
        // No lock can be had at all (a folder without write access): there is no owner to ask
        // either; the window opens and shows what the store can do there.
        quilloncloudpublish::log_error(
            "uploader", "cannot lock %s",
            qPrintable(QDir(data_dir_).filePath(QStringLiteral("uploader.lock"))));
        return true;
    }
    QString problem;
    const QString path = SocketPath(data_dir_, &problem);
    if (path.isEmpty() || !HandOver(path, paths, 5000, &problem)) {
        SetProblem(problem);
    }
    // False even when the hand-over failed, because the other process still holds the folder.
    return false;
}

std::optional<QByteArray> SingleInstance::EncodeRequest(const QStringList& paths) {
    QByteArray request;
    for (const QString& path : paths) {
        const QByteArray native = QFile::encodeName(path);
        // An empty path would encode as length 0, which the reader takes for the end of the
        // request. The sum counts this frame and the closing 4 bytes, so "/a" alone makes 4 + 2 +
        // 4 = 10, and what passes here also fits the limit in Take.
        if (native.isEmpty() || native.size() > qsizetype(kMaxPathBytes) ||
            request.size() + 4 + native.size() + 4 > kMaxRequestBytes) {
            return std::nullopt;
        }
        char length[4];
        qToBigEndian<quint32>(quint32(native.size()), length);
        request.append(length, 4);
        request.append(native);
    }
    // With no paths these four bytes are the whole request, which just raises the owner's window.
    request.append(4, '\0');
    return request;
}

bool SingleInstance::HandOver(const QString& socket_path, const QStringList& paths, int wait_ms,
                              QString* problem) {
    const std::optional<QByteArray> request = EncodeRequest(paths);
    if (!request) {
        *problem = QStringLiteral(
                       "%1 paths cannot be handed over at once (an empty or over-long "
                       "path, or more than %2 MiB in all)")
                       .arg(paths.size())
                       .arg(kMaxRequestBytes / (1024 * 1024));
        return false;
    }
    // The owner may still be starting and not listen yet: a few tries, bounded in time.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(socket_path);
        if (socket.waitForConnected(500)) {
            // The owner's id is checked before the write, so no path leaves for another user's
            // socket.
            const std::optional<uid_t> owner = PeerUid(socket.socketDescriptor());
            if (!owner || *owner != ::geteuid()) {
                socket.abort();
                *problem = owner ? QStringLiteral("%1 is held by user %2; nothing was sent to it")
                                       .arg(socket_path)
                                       .arg(*owner)
                                 : QStringLiteral(
                                       "cannot tell who listens on %1; nothing was "
                                       "sent to it")
                                       .arg(socket_path);
                return false;
            }
            socket.write(*request);
            QElapsedTimer limit;
            // One clock covers both loops: if writing took 4 seconds, 16 are left for the answer.
            limit.start();
            while (socket.bytesToWrite() > 0 && limit.elapsed() < 10000 &&
                   socket.state() == QLocalSocket::ConnectedState) {
                socket.waitForBytesWritten(500);
            }
            while (socket.bytesAvailable() < 1 && limit.elapsed() < 20000 &&
                   socket.state() == QLocalSocket::ConnectedState) {
                socket.waitForReadyRead(500);
            }
            // A connection closed without the byte counts as a refusal.
            if (socket.bytesAvailable() >= 1 && socket.read(1) == QByteArray(1, kAccepted)) {
                socket.disconnectFromServer();
                return true;
            }
            socket.abort();
            *problem = QStringLiteral("the uploader on %1 did not take the files").arg(socket_path);
            return false;
        }
        // Tested after a failed try, so even a wait_ms of 0 makes one attempt. It bounds the wait
        // for a connection, not the exchange after it.
        if (waited.elapsed() >= wait_ms) {
            *problem = QStringLiteral("no uploader answers on %1").arg(socket_path);
            return false;
        }
        QThread::msleep(100);
    }
}

void SingleInstance::Serve(QLocalSocket* socket) {
    const std::optional<uid_t> peer = PeerUid(socket->socketDescriptor());
    if (!peer || *peer != ::geteuid()) {
        // Not a word is read from another user.
        quilloncloudpublish::log_error("uploader", "refused a hand-over from user %d",
                                       peer ? int(*peer) : -1);
        socket->abort();
        socket->deleteLater();
        return;
    }
    // A start that hangs or sends without end is dropped: a bounded wait, a bounded request.
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, &QLocalSocket::abort);
    // Runs from the start of serving and is not renewed by new bytes. Nothing stops it in finish,
    // so it also bounds the closing; as the socket's child it ends with the socket.
    timer->start(10000);
    // Shared by the lambdas below, which outlive this call inside the connections.
    auto reader = std::make_shared<RequestReader>();
    auto finish = [this, socket, reader](bool complete) {
        if (reader->done) {
            return;
        }
        // Set before the abort, which can emit disconnected and so lead back into finish.
        reader->done = true;
        socket->disconnect(this);
        if (!complete) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        // The answer goes out before the signals, so the later start need not wait for what their
        // slots do.
        socket->write(QByteArray(1, kAccepted));
        socket->flush();
        QStringList paths;
        paths.swap(reader->paths);
        if (!paths.isEmpty()) {
            emit pathsRequested(paths);
        }
        emit raiseRequested();
        // Once the other side has gone, disconnected will not come again to delete the socket, so
        // that is done here.
        if (socket->state() == QLocalSocket::UnconnectedState) {
            socket->deleteLater();
            return;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromServer();
    };
    auto read = [socket, reader, finish] {
        switch (reader->Take(socket->readAll())) {
            case RequestReader::State::kComplete:
                finish(true);
                break;
            case RequestReader::State::kRefused:
                finish(false);
                break;
            case RequestReader::State::kMore:
                break;
        }
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    // A request cut short is refused whole.
    connect(socket, &QLocalSocket::disconnected, this, [finish] { finish(false); });
    // Bytes or a hang-up that came before the connections above were made raise no new signal, so
    // both are looked for once by hand.
    if (socket->bytesAvailable() > 0) {
        read();
    } else if (socket->state() != QLocalSocket::ConnectedState) {
        finish(false);
    }
}
