// What the system says of the network, told to the engine: while the network is gone, a
// transfer that fails on the link waits for it instead of spending its retries, and goes on by
// itself when it is back. It also says whether the connection is metered, for the window to
// pause the run on one if the user chose so. No widget: the window owns one, and a test feeds
// it a source of its own.
#pragma once

#include <QObject>

#include <memory>

// Where the news of the network comes from: the system's (Qt's network information through
// NetworkManager) or a test's. It signals changed() when either answer may have changed.
class NetworkSource : public QObject {
    Q_OBJECT
  public:
    enum class Reach { kUnknown, kGone, kThere };
    using QObject::QObject;
    virtual Reach reach() const = 0;
    virtual bool metered() const = 0;

  signals:
    void changed();
};

class NetworkWatch : public QObject {
    Q_OBJECT
  public:
    // The system's source: NetworkManager's backend of QNetworkInformation. Without it (no
    // NetworkManager on the system bus, another desktop) nothing is known, and nothing changes.
    static std::unique_ptr<NetworkSource> SystemSource();

    explicit NetworkWatch(std::unique_ptr<NetworkSource> source, QObject* parent = nullptr);
    // The engine no longer hears of the network: it retries as setting.ini says.
    ~NetworkWatch() override;

    bool gone() const { return reach_ == NetworkSource::Reach::kGone; }
    bool metered() const { return metered_; }

  signals:
    void goneChanged(bool gone);
    void meteredChanged(bool metered);

  private:
    void Take();

    std::unique_ptr<NetworkSource> source_;
    NetworkSource::Reach reach_ = NetworkSource::Reach::kUnknown;
    bool metered_ = false;
};
