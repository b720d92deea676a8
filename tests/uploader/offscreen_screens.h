// Screens of the offscreen platform, changed while a test runs: other sizes, a second monitor, a
// 2x screen, a screen that goes away. The platform keeps its configuration as JSON; the previous
// one comes back when the scope ends.
#pragma once

#include <qpa/qplatformnativeinterface.h>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QRect>
#include <QScreen>
#include <QString>

#include <gtest/gtest.h>

#include <vector>

namespace uploader_test {

struct ScreenSpec {
    QString name;
    QRect pixels;  // in device pixels, as the platform reports them
    // The desktop's scale, as X11 gives it: a logical DPI over 96.
    double scale = 1.0;
};

class ScopedScreens {
  public:
    // The first is the primary screen. Only on the offscreen platform (available() says).
    explicit ScopedScreens(const std::vector<ScreenSpec>& screens) {
        if (!available()) {
            return;
        }
        saved_ = Get();
        active_ = true;
        Change(screens);
    }
    ~ScopedScreens() {
        if (active_) {
            Set(saved_);
        }
    }
    ScopedScreens(const ScopedScreens&) = delete;
    ScopedScreens& operator=(const ScopedScreens&) = delete;

    static bool available() {
        return QGuiApplication::platformName() == QLatin1String("offscreen") &&
               Resource("setConfiguration") && Resource("configuration");
    }

    // Other screens within the same scope: those with a new name are plugged in, those whose
    // name is gone are unplugged.
    void Change(const std::vector<ScreenSpec>& screens) {
        if (!active_) {
            return;
        }
        QJsonArray array;
        for (const ScreenSpec& spec : screens) {
            array.append(QJsonObject{{"name", spec.name},
                                     {"x", spec.pixels.x()},
                                     {"y", spec.pixels.y()},
                                     {"width", spec.pixels.width()},
                                     {"height", spec.pixels.height()},
                                     {"logicalDpi", qRound(96 * spec.scale)},
                                     {"logicalBaseDpi", 96},
                                     {"dpr", 1.0}});
        }
        QJsonObject config = saved_;
        config["screens"] = array;
        Set(config);
    }

    static QScreen* Named(const QString& name) {
        for (QScreen* screen : QGuiApplication::screens()) {
            if (screen->name() == name) {
                return screen;
            }
        }
        return nullptr;
    }

  private:
    using Interface = QPlatformNativeInterface;
    static void* Resource(const char* name) {
        Interface* native = QGuiApplication::platformNativeInterface();
        return native ? native->nativeResourceForIntegration(name) : nullptr;
    }
    static QJsonObject Get() {
        auto get = reinterpret_cast<QJsonObject (*)(Interface*)>(Resource("configuration"));
        return get(QGuiApplication::platformNativeInterface());
    }
    static void Set(const QJsonObject& config) {
        auto set = reinterpret_cast<void (*)(const QJsonObject&, Interface*)>(
            Resource("setConfiguration"));
        set(config, QGuiApplication::platformNativeInterface());
    }

    QJsonObject saved_;
    bool active_ = false;
};

}  // namespace uploader_test
