#include "key_store.h"

#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>

#include <array>
#include <memory>

namespace {

// One entry per key: a password manager shows them by these names.
const std::array<QString, 2> kEntries = {QStringLiteral("access_key"),
                                         QStringLiteral("secret_key")};

// What a store that is there says when it does not do what was asked; anything else (no
// backend, the D-Bus name missing, a failed call) means no store answers.
bool FromAStore(QKeychain::Error error) {
    switch (error) {
        case QKeychain::NoError:
        case QKeychain::EntryNotFound:
        case QKeychain::CouldNotDeleteEntry:
        case QKeychain::AccessDenied:
        case QKeychain::AccessDeniedByUser:
            return true;
        default:
            return false;
    }
}

}  // namespace

struct KeyStore::Request {
    Kind kind = Kind::kRead;
    int left = static_cast<int>(kEntries.size());
    std::array<QKeychain::Error, 2> errors{QKeychain::NoError, QKeychain::NoError};
    std::array<QString, 2> words;
    std::array<QString, 2> values;

    // Whether any answer came from no store at all.
    bool NoStore() const { return !FromAStore(errors[0]) || !FromAStore(errors[1]); }
    // The first failure's words.
    QString Problem(bool missing_is_fine) const {
        for (size_t i = 0; i < errors.size(); ++i) {
            if (errors[i] != QKeychain::NoError &&
                !(missing_is_fine && errors[i] == QKeychain::EntryNotFound)) {
                return words[i];
            }
        }
        return QString();
    }
};

QString KeyStore::EntryLabel(int key) {
    return tr("Quilloncloud 视频上传：%1")
        .arg(key == 0 ? QStringLiteral("Access Key") : QStringLiteral("Secret Key"));
}

// QtKeychain names both entries after the service alone, so that a password manager lists two
// alike. Once the store holds them, the Secret Service's items are renamed after the key each
// holds; their attributes, by which every lookup (QtKeychain's, secret-tool's) finds them, stay
// as they are, so entries kept by an earlier version are found and renamed too. KWallet keeps
// its entries by key already, and without a Secret Service nothing is found.
void KeyStore::NameEntries() {
    // The attributes go out as a{ss}.
    static const QMetaType registered = qDBusRegisterMetaType<QMap<QString, QString>>();
    (void)registered;
    const QString secrets = QStringLiteral("org.freedesktop.secrets");
    auto left = std::make_shared<int>(int(kEntries.size()));
    const auto one_done = [this, left] {
        if (--*left == 0) {
            emit entriesNamed();
        }
    };
    for (size_t i = 0; i < kEntries.size(); ++i) {
        QDBusMessage search = QDBusMessage::createMethodCall(
            secrets, QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
        const QMap<QString, QString> attributes = {{QStringLiteral("server"), service_},
                                                   {QStringLiteral("user"), kEntries[i]}};
        search << QVariant::fromValue(attributes);
        auto* call =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(search), this);
        const QString label = EntryLabel(int(i));
        connect(call, &QDBusPendingCallWatcher::finished, this,
                [this, secrets, label, one_done](QDBusPendingCallWatcher* answer) {
                    answer->deleteLater();
                    const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> found =
                        *answer;
                    // Locked items keep their names until the store is next unlocked.
                    const QList<QDBusObjectPath> items =
                        found.isError() ? QList<QDBusObjectPath>() : found.argumentAt<0>();
                    auto renames = std::make_shared<int>(int(items.size()) + 1);
                    const auto renamed = [renames, one_done] {
                        if (--*renames == 0) {
                            one_done();
                        }
                    };
                    for (const QDBusObjectPath& item : items) {
                        QDBusMessage rename = QDBusMessage::createMethodCall(
                            secrets, item.path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                            QStringLiteral("Set"));
                        rename << QStringLiteral("org.freedesktop.Secret.Item")
                               << QStringLiteral("Label")
                               << QVariant::fromValue(QDBusVariant(label));
                        auto* set = new QDBusPendingCallWatcher(
                            QDBusConnection::sessionBus().asyncCall(rename), this);
                        connect(set, &QDBusPendingCallWatcher::finished, this,
                                [renamed](QDBusPendingCallWatcher* done) {
                                    done->deleteLater();
                                    renamed();
                                });
                    }
                    renamed();
                });
    }
}

KeyStore::KeyStore(const QString& service, QObject* parent) : QObject(parent), service_(service) {}

// A request out keeps running after this store is gone: QtKeychain's backends call back into
// its job, so a job is never deleted early. It deletes itself once answered; its answer no
// longer reaches this object.
KeyStore::~KeyStore() = default;

void KeyStore::Read() {
    Send(Kind::kRead);
}

void KeyStore::Save(const QString& access_key, const QString& secret_key) {
    Send(Kind::kSave, access_key, secret_key);
}

void KeyStore::Forget() {
    Send(Kind::kForget);
}

void KeyStore::Send(Kind kind, const QString& access_key, const QString& secret_key) {
    auto request = std::make_shared<Request>();
    request->kind = kind;
    const std::array<QString, 2> values = {access_key, secret_key};
    for (size_t i = 0; i < kEntries.size(); ++i) {
        QKeychain::Job* job = nullptr;
        switch (kind) {
            case Kind::kRead:
                job = new QKeychain::ReadPasswordJob(service_);
                break;
            case Kind::kSave: {
                auto* write = new QKeychain::WritePasswordJob(service_);
                write->setTextData(values[i]);
                job = write;
                break;
            }
            case Kind::kForget:
                job = new QKeychain::DeletePasswordJob(service_);
                break;
        }
        job->setKey(kEntries[i]);
        Begin(request, job, i);
    }
}

void KeyStore::Begin(const std::shared_ptr<Request>& request, QKeychain::Job* job, size_t index) {
    // Without a store there is nowhere else to put them: never the plain-text file QtKeychain
    // would fall back to.
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    const bool writes = request->kind != Kind::kRead;
    ++pending_;
    pending_writes_ += writes ? 1 : 0;
    connect(job, &QKeychain::Job::finished, this,
            [this, request, index, writes](QKeychain::Job* done) {
                request->errors[index] = done->error();
                request->words[index] = done->errorString();
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) {
                    request->values[index] = read->textData();
                }
                --pending_;
                pending_writes_ -= writes ? 1 : 0;
                if (--request->left == 0) {
                    Answered(*request);
                }
                if (pending_ == 0) {
                    emit settled();
                }
            });
    job->start();
}

void KeyStore::Answered(const Request& request) {
    if (request.NoStore()) {
        const QString problem = request.Problem(false);
        SetState(State::kUnavailable, problem);
        if (request.kind != Kind::kRead) {
            emit written(false, problem);
        }
        return;
    }
    switch (request.kind) {
        case Kind::kRead: {
            const bool both = request.errors[0] == QKeychain::NoError &&
                              request.errors[1] == QKeychain::NoError &&
                              !request.values[0].isEmpty() && !request.values[1].isEmpty();
            // A store that is locked and stays so reads as holding nothing; its words stay.
            SetState(both ? State::kRemembered : State::kForgotten, request.Problem(true));
            if (both) {
                NameEntries();
                emit keysRead(request.values[0], request.values[1]);
            }
            break;
        }
        case Kind::kSave: {
            const QString problem = request.Problem(false);
            if (problem.isEmpty()) {
                SetState(State::kRemembered, QString());
                NameEntries();
                emit written(true, QString());
            } else {
                emit written(false, problem);
                // One key written and the other refused would read back as a mismatched pair.
                Forget();
            }
            break;
        }
        case Kind::kForget: {
            const QString problem = request.Problem(true);
            if (problem.isEmpty()) {
                SetState(State::kForgotten, QString());
            }
            emit written(problem.isEmpty(), problem);
            break;
        }
    }
}

void KeyStore::SetState(State state, const QString& problem) {
    if (state == state_ && problem == problem_) {
        return;
    }
    state_ = state;
    problem_ = problem;
    emit stateChanged();
}

bool KeyStore::WaitForWrites(int limit_ms) {
    if (pending_writes_ == 0) {
        return true;
    }
    QEventLoop loop;
    QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
    const auto check = [this, &loop] {
        if (pending_writes_ == 0) {
            loop.quit();
        }
    };
    connect(this, &KeyStore::written, &loop, check);
    connect(this, &KeyStore::settled, &loop, check);
    loop.exec();
    return pending_writes_ == 0;
}
