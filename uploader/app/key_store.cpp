#include "key_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

#include <array>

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
                emit keysRead(request.values[0], request.values[1]);
            }
            break;
        }
        case Kind::kSave: {
            const QString problem = request.Problem(false);
            if (problem.isEmpty()) {
                SetState(State::kRemembered, QString());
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
