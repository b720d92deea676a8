// Where the XDG desktop portal answers on the session bus; each of its interfaces (Inhibit,
// Settings, FileChooser) is an object at this one path of this one service.
#pragma once

inline constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
inline constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
