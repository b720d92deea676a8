// The account keys in the desktop's password store (Secret Service or KWallet, through
// QtKeychain), kept there only when the user asks for it (记住密钥). Nothing of it ever lands in
// a file of ours: whether the keys are remembered is whether the store holds them.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace QKeychain {
class Job;
}

// Every call returns at once; the store answers later, on the UI thread, through the signals.
// The store runs one request at a time in the order they were made, so a save made while the
// first read is still out lands after it. Widget-free; UI thread only.
class KeyStore : public QObject {
    Q_OBJECT
  public:
    enum class State {
        kReading,      // no answer yet: assumed to be there
        kRemembered,   // holds both keys
        kForgotten,    // answers, and holds no keys of ours
        kUnavailable,  // no password store answers (problem() says what was said instead)
    };

    // Entries go under `service`, one for each key.
    static constexpr const char* kService = "quilloncloud-uploader";
    explicit KeyStore(const QString& service = QString::fromLatin1(kService),
                      QObject* parent = nullptr);
    ~KeyStore() override;

    // The name a password manager (Seahorse) shows for the entry of a key, 0 the Access Key and
    // 1 the Secret Key.
    static QString EntryLabel(int key);

    // Asks the store for the keys; keysRead() brings them when it holds both.
    void Read();
    // Keeps both keys, replacing what was kept.
    void Save(const QString& access_key, const QString& secret_key);
    // Removes both keys; nothing held is no failure.
    void Forget();

    State state() const { return state_; }
    bool available() const { return state_ != State::kUnavailable; }
    bool remembers() const { return state_ == State::kRemembered; }
    // The store's own words for the last failure (its language, not ours).
    const QString& problem() const { return problem_; }
    // Requests not answered yet.
    int pending() const { return pending_; }
    // Saves and deletions not answered yet.
    int pending_writes() const { return pending_writes_; }
    // Runs the event loop until every save and deletion has been answered or `limit_ms` passed:
    // for quitting right after the dialog, before the store has the keys. True when none is out.
    bool WaitForWrites(int limit_ms);

  signals:
    // The read answered and the store holds both keys.
    void keysRead(const QString& access_key, const QString& secret_key);
    // state() or problem() changed.
    void stateChanged();
    // A save or a deletion was answered: ok, or the store's words why not.
    void written(bool ok, const QString& problem);
    // Every request so far has been answered.
    void settled();
    // The Secret Service's items of both keys carry names of their own (see EntryLabel).
    void entriesNamed();

  private:
    enum class Kind { kRead, kSave, kForget };
    struct Request;
    // One job per entry; the keys are what a save writes.
    void Send(Kind kind, const QString& access_key = QString(),
              const QString& secret_key = QString());
    void Begin(const std::shared_ptr<Request>& request, QKeychain::Job* job, size_t index);
    void Answered(const Request& request);
    void SetState(State state, const QString& problem);
    // Names each entry after the key it holds, where the Secret Service keeps them.
    void NameEntries();

    QString service_;
    State state_ = State::kReading;
    QString problem_;
    int pending_ = 0;
    int pending_writes_ = 0;
};
