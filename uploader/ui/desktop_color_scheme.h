// The desktop's light or dark preference, as the XDG desktop portal tells it
// (org.freedesktop.appearance color-scheme), followed for the whole program: menus, message
// boxes and dialogs take a dark palette when the desktop prefers dark, and the style's own light
// one when it prefers light or says nothing. The main window and 用户信息设置 paint their own
// dark bands and artwork whatever the palette. UI thread only.
#pragma once

#include <QObject>
#include <QPalette>

class QDBusPendingCallWatcher;
class QDBusVariant;

class DesktopColorScheme : public QObject {
    Q_OBJECT
  public:
    // Asks the portal once, in the background, and follows its changes until destroyed. Until
    // the portal answers (or when there is none), the palette stays light.
    explicit DesktopColorScheme(QObject* parent = nullptr);
    ~DesktopColorScheme() override;

    bool dark() const { return dark_; }

    // The palette of the program for each preference.
    static QPalette DarkPalette();
    static QPalette LightPalette();

  signals:
    // The palette in use changed; emitted once applied.
    void changed(bool dark);

  private slots:
    void OnSettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value);

  private:
    void Ask(bool older_call);
    void OnAnswer(QDBusPendingCallWatcher* call, bool older_call);
    // The portal's value: 1 prefers dark, 2 prefers light, 0 (or anything else) no preference.
    void Apply(uint scheme);

    bool dark_ = false;
    bool applied_ = false;
    QDBusPendingCallWatcher* pending_ = nullptr;
};
