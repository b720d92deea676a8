// Process-wide look and language of the front end, shared by the program and its tests.
#pragma once

#include <QString>

class QApplication;

// Before the QApplication is made: unless QT_QPA_PLATFORMTHEME names a theme, Qt's XDG desktop
// portal theme, so that 添加文件, 添加目录 and the exports open the desktop's own file chooser
// through the portal where the session has one. That theme wraps the one Qt would pick for the
// desktop, which keeps every other dialog and, without a portal, the file dialogs too.
void ChoosePlatformTheme();

// Fusion style, and a CJK face for every Chinese text: the classic "宋体" when installed,
// otherwise WenQuanYi Micro Hei (installed by the set-up), at 9 points.
void ApplyApplicationLook(QApplication& app);

// The language the desktop asks for: the first of its interface languages (LANGUAGE, else
// LC_ALL, LC_MESSAGES or LANG), as a locale name such as "en-US" or "zh-CN".
QString DesktopLanguage();

// The interface in `language` (a locale name: "en_US", "en-GB", "zh_CN", "C"): for English, the
// uploader's English translation (translations/uploader_en.ts, built into the program) with its
// English artwork, and Qt's own dialogs as Qt writes them; for every other language the Chinese
// texts as written, with Qt's own dialogs (file dialog, message box buttons) in Chinese when Qt's
// translations are installed. Replaces what an earlier call installed, so that a test can switch
// back and forth; windows made afterwards speak the new language. Returns true when the English
// interface is in use.
bool InstallTranslations(const QString& language);
