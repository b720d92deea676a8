// How the desktop knows the program: the name of its installed desktop entry (without
// ".desktop"), which is also its Wayland app id, and its icon in the icon theme. Notifications,
// the dock's launcher entry and the window all name the program by these, so that the desktop
// finds one entry for all of them.
#pragma once

inline constexpr char kDesktopEntryId[] = "example.quilloncloud.uploader";
inline constexpr char kDesktopIconName[] = "quilloncloud-uploader";
