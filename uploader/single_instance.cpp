#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>

SingleInstance::SingleInstance(const QString& data_dir, QObject* parent)
    : QObject(parent),
      data_dir_(data_dir),
      server_name_(ServerName(data_dir)),
      lock_(QDir(data_dir).filePath(QStringLiteral("uploader.lock"))) {
    // The owner may run for weeks: only a dead owner makes the lock stale, never its age.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    // The socket goes before lock_ is released by its own destructor, so closing it cannot disturb
    // a next owner that is already listening at the same name.
    server_.close();
}

QString SingleInstance::ServerName(const QString& data_dir) {
    const QFileInfo info(data_dir);
    const QString canonical =
        info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    const QByteArray digest =
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("uploader-") + QString::fromLatin1(digest.left(24));
}

bool SingleInstance::Claim(const QStringList& paths) {
    if (lock_.tryLock(0)) {
        // Holding the lock, any socket left by an owner that crashed is ours to replace.
        QLocalServer::removeServer(server_name_);
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        connect(&server_, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* socket = server_.nextPendingConnection()) {
                Serve(socket);
            }
        });
        server_.listen(server_name_);
        return true;
    }
    if (lock_.error() != QLockFile::LockFailedError) {
        // No lock can be had at all (a folder without write access): there is no owner to ask
        // either; the window opens and shows what the store can do there.
        std::fprintf(stderr, "uploader: cannot lock %s\n",
                     qPrintable(QDir(data_dir_).filePath(QStringLiteral("uploader.lock"))));
        return true;
    }
    // The owner may still be starting and not listen yet: a few tries, bounded in time.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 5000) {
        QLocalSocket socket;
        socket.connectToServer(server_name_);
        if (socket.waitForConnected(500)) {
            // One percent-encoded path per line, then an empty line: the request is complete.
            QByteArray request;
            for (const QString& path : paths) {
                request += QUrl::toPercentEncoding(path) + '\n';
            }
            request += '\n';
            socket.write(request);
            QElapsedTimer writing;
            writing.start();
            while (socket.bytesToWrite() > 0 && writing.elapsed() < 5000 &&
                   socket.waitForBytesWritten(500)) {
            }
            socket.disconnectFromServer();
            return false;
        }
        QThread::msleep(100);
    }
    return false;
}

void SingleInstance::Serve(QLocalSocket* socket) {
    // A start that hangs or sends without end is dropped: a bounded wait, a bounded request.
    constexpr qint64 kMaxRequest = 16 * 1024 * 1024;
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, &QLocalSocket::abort);
    timer->start(10000);
    auto* received = new QByteArray;
    auto finish = [this, socket, received](bool complete) {
        if (complete) {
            QStringList paths;
            for (const QByteArray& line : received->split('\n')) {
                if (!line.isEmpty()) {
                    paths.append(QUrl::fromPercentEncoding(line));
                }
            }
            if (!paths.isEmpty()) {
                emit pathsRequested(paths);
            }
            emit raiseRequested();
        }
        delete received;
        socket->disconnect(this);
        socket->deleteLater();
    };
    connect(socket, &QLocalSocket::readyRead, this, [socket, received, finish] {
        received->append(socket->readAll());
        if (received->size() > kMaxRequest) {
            finish(false);
        } else if (received->endsWith("\n\n") || *received == "\n") {
            finish(true);
        }
    });
    // An uploader of an earlier build sends nothing but a raise.
    connect(socket, &QLocalSocket::disconnected, this, [socket, received, finish] {
        received->append(socket->readAll());
        finish(received->isEmpty() || received->endsWith("\n"));
    });
}

void BringToFront(QWidget* window) {
    // Clears only the minimised bit, so a maximised window stays maximised.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}
