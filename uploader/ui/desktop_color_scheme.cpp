/*
 * Reads the desktop's colour-scheme setting over the D-Bus session bus and turns it into the
 * application's palette. The constructor subscribes to changes and then asks for the current
 * value; the answer (OnAnswer) and later signals (OnSettingChanged) both end in Apply, which drops
 * a value that would change nothing. Nothing waits for the portal: the question is an asynchronous
 * call whose watcher is kept in pending_, so that at most one is awaited. An older portal is asked
 * a second time with its older method.
 */
#include "desktop_color_scheme.h"

#include "desktop_portal.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStyle>

namespace {

const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
constexpr uint kPrefersDark = 1;

// A variant that may hold further variants, as the older Read call wraps its value twice.
uint Unwrapped(QVariant value) {
    // Read's answer takes two rounds and ReadOne's one, while a changed setting, already unwrapped
    // once by the caller, takes none. The bound of four ends the loop on a value nested deeper,
    // which then fails the conversion below.
    for (int depth = 0; depth < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    // A value that is no number counts as 0, no preference, and so gives the light palette.
    return ok ? scheme : 0;
}

}  // namespace

DesktopColorScheme::DesktopColorScheme(QObject* parent) : QObject(parent) {
    // Subscribed before asking, so that a change made while the question is on its way is not
    // missed. The slot is named by a string: a change to its name or parameter types must be made
    // here and in the destructor too, and the compiler does not notice if it is forgotten.
    QDBusConnection::sessionBus().connect(kPortalService, kPortalPath, kSettings,
                                          QStringLiteral("SettingChanged"), this,
                                          SLOT(OnSettingChanged(QString, QString, QDBusVariant)));
    Ask(false);
}

DesktopColorScheme::~DesktopColorScheme() {
    QDBusConnection::sessionBus().disconnect(
        kPortalService, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
        SLOT(OnSettingChanged(QString, QString, QDBusVariant)));
}

// Sends the question and returns at once; older_call travels with the watcher's connection, so
// that OnAnswer knows which method was refused.
void DesktopColorScheme::Ask(bool older_call) {
    // ReadOne came with version 2 of the portal's settings; Read is there in every version.
    QDBusMessage call = QDBusMessage::createMethodCall(
        kPortalService, kPortalPath, kSettings,
        older_call ? QStringLiteral("Read") : QStringLiteral("ReadOne"));
    call << kAppearance << kColorScheme;
    // An earlier question still open is given up, so its late answer cannot overwrite the newer
    // one. With none open this deletes null, which does nothing.
    delete pending_;
    pending_ = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(
        pending_, &QDBusPendingCallWatcher::finished, this,
        [this, older_call](QDBusPendingCallWatcher* watcher) { OnAnswer(watcher, older_call); });
}

void DesktopColorScheme::OnAnswer(QDBusPendingCallWatcher* call, bool older_call) {
    // Cleared before Ask can run again below: Ask deletes pending_, which would otherwise be the
    // very watcher whose signal is being handled. For the same reason the watcher goes by
    // deleteLater.
    pending_ = nullptr;
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (reply.isError()) {
        // Only the first question may lead to a second. If Read is unknown as well, older_call is
        // true and the error ends in no preference instead of asking for ever.
        if (!older_call && reply.error().type() == QDBusError::UnknownMethod) {
            Ask(true);
            return;
        }
        // No portal, or one without the setting: the desktop says no preference.
        Apply(0);
        return;
    }
    Apply(Unwrapped(reply.argumentAt(0)));
}

void DesktopColorScheme::OnSettingChanged(const QString& name_space, const QString& key,
                                          const QDBusVariant& value) {
    // The signal comes for every setting of the portal, so the others are passed over here.
    if (name_space == kAppearance && key == kColorScheme) {
        Apply(Unwrapped(value.variant()));
    }
}

void DesktopColorScheme::Apply(uint scheme) {
    const bool dark = scheme == kPrefersDark;
    // applied_ lets the first value through even when it is light, which dark_ already says; the
    // palette is then set and changed(false) emitted once. After that only a real switch counts:
    // going from 2 to 0 is light both times and returns here.
    if (applied_ && dark == dark_) {
        return;
    }
    applied_ = true;
    dark_ = dark;
    QApplication::setPalette(dark ? DarkPalette() : LightPalette());
    emit changed(dark);
}

QPalette DesktopColorScheme::LightPalette() {
    // The style's own, as the program looked before it followed the desktop.
    return QApplication::style()->standardPalette();
}

QPalette DesktopColorScheme::DarkPalette() {
    // Near the main window's own greys, so that its dialogs and menus look of one piece with it;
    // every text colour reads at 4.5:1 or more on the backgrounds it is drawn on.
    const QColor window(45, 49, 52);
    const QColor base(30, 33, 35);
    const QColor text(232, 232, 232);
    const QColor button(56, 61, 64);
    const QColor disabled_text(140, 140, 140);
    // The arguments are, in order, window text, button, light, dark, mid, text, bright text, base
    // and window. The shades derive from the button's grey: lighter(140) makes its brightest
    // channel, 64, about 90, and darker(160) makes it 40.
    QPalette palette(text, button, button.lighter(140), button.darker(160), button.darker(120),
                     text, QColor(Qt::white), base, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Midlight, button.lighter(120));
    palette.setColor(QPalette::AlternateBase, QColor(39, 43, 45));
    palette.setColor(QPalette::Highlight, QColor(38, 110, 190));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(140, 200, 255));
    palette.setColor(QPalette::LinkVisited, QColor(200, 160, 255));
    palette.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    palette.setColor(QPalette::ToolTipBase, QColor(192, 192, 192));
    palette.setColor(QPalette::ToolTipText, Qt::black);
    palette.setColor(QPalette::Shadow, Qt::black);
    // The calls above without a group set the role for every group, the disabled one included, so
    // these overrides have to come after them.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled_text);
    }
    palette.setColor(QPalette::Disabled, QPalette::Base, window);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(70, 75, 78));
    return palette;
}
