// Process-wide look of the front end, shared by the program and its tests.
#pragma once

class QApplication;

// Fusion style, and a CJK face for every Chinese text: the classic "宋体" when installed,
// otherwise WenQuanYi Micro Hei (installed by the set-up), at 9 points. Qt's own dialogs and
// buttons (file dialogs, message boxes) speak Chinese too, when Qt's translations are installed.
void ApplyApplicationLook(QApplication& app);
