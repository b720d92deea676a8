// Process-wide look of the front end, shared by the program and its tests.
#pragma once

class QApplication;

// Fusion style, and a CJK face for every Chinese text: the classic "宋体" when installed,
// otherwise WenQuanYi Micro Hei (installed by the set-up), at 9 points.
void ApplyApplicationLook(QApplication& app);
