#include "network_watch.h"

#include "quilloncloud/engine.h"

#include <QNetworkInformation>

namespace qcp = quilloncloudpublish;

namespace {

class SystemNetwork : public NetworkSource {
  public:
    SystemNetwork() {
        // NetworkManager's backend only: it knows when the network is gone. Qt's other backend
        // here, GLib's, counts the network as there only with a default route, so on a box or
        // in a container with no gateway it would call a service on loopback or on the local
        // network out of reach.
        if (QNetworkInformation::loadBackendByName(u"networkmanager")) {
            info_ = QNetworkInformation::instance();
        }
        if (info_) {
            connect(info_, &QNetworkInformation::reachabilityChanged, this,
                    &NetworkSource::changed);
            connect(info_, &QNetworkInformation::isMeteredChanged, this, &NetworkSource::changed);
        }
    }
    Reach reach() const override {
        if (!info_) {
            return Reach::kUnknown;
        }
        switch (info_->reachability()) {
            case QNetworkInformation::Reachability::Disconnected:
                return Reach::kGone;
            case QNetworkInformation::Reachability::Unknown:
                return Reach::kUnknown;
            default:
                // Local or site alone may well reach the service: it can be on the same network.
                return Reach::kThere;
        }
    }
    bool metered() const override {
        return info_ && info_->supports(QNetworkInformation::Feature::Metered) &&
               info_->isMetered();
    }

  private:
    QNetworkInformation* info_ = nullptr;
};

qcp::network_reachability ForEngine(NetworkSource::Reach reach) {
    switch (reach) {
        case NetworkSource::Reach::kGone:
            return qcp::network_reachability::unreachable;
        case NetworkSource::Reach::kThere:
            return qcp::network_reachability::reachable;
        case NetworkSource::Reach::kUnknown:
            break;
    }
    return qcp::network_reachability::unknown;
}

}  // namespace

std::unique_ptr<NetworkSource> NetworkWatch::SystemSource() {
    return std::make_unique<SystemNetwork>();
}

NetworkWatch::NetworkWatch(std::unique_ptr<NetworkSource> source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {
    if (source_) {
        connect(source_.get(), &NetworkSource::changed, this, &NetworkWatch::Take);
    }
    Take();
}

NetworkWatch::~NetworkWatch() {
    qcp::set_network_reachability(qcp::network_reachability::unknown);
}

void NetworkWatch::Take() {
    const NetworkSource::Reach reach = source_ ? source_->reach() : NetworkSource::Reach::kUnknown;
    const bool metered = source_ && source_->metered();
    qcp::set_network_reachability(ForEngine(reach));
    const bool was_gone = gone();
    reach_ = reach;
    if (gone() != was_gone) {
        emit goneChanged(gone());
    }
    if (metered != metered_) {
        metered_ = metered;
        emit meteredChanged(metered_);
    }
}
