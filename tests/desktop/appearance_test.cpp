// Light or dark as the desktop prefers: the portal's color-scheme, read from a stand-in portal on
// the test's own session bus, gives the menus, message boxes and 设置 one palette, followed when
// the desktop changes it; the main window's bands and artwork stay as they are.
#include "../uploader/uploader_test_support.h"
#include "desktop_color_scheme.h"
#include "settings_dialog.h"
#include "stand_in.h"
#include "upload_list_ctrl.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>

namespace {

using namespace uploader_test;
using desktop_test::StandIn;

constexpr uint kNoPreference = 0;
constexpr uint kDark = 1;
constexpr uint kLight = 2;

bool IsDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128 &&
           palette.color(QPalette::WindowText).lightness() > 128 &&
           palette.color(QPalette::Base).lightness() < 128 &&
           palette.color(QPalette::Text).lightness() > 128;
}

bool IsLight(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() >= 128 &&
           palette.color(QPalette::WindowText).lightness() < 128;
}

// The palettes the program's secondary windows are drawn with: dark or light, all alike.
void ExpectLook(CUploaderDialog& window, bool dark) {
    std::unique_ptr<QMenu> menu = window.CreateContextMenu();
    QMessageBox box(QMessageBox::Warning, CUploaderDialog::ProgramTitle(), QStringLiteral("?"),
                    QMessageBox::Ok, &window);
    SettingsDialog settings(&window);
    for (QWidget* widget : std::initializer_list<QWidget*>{menu.get(), &box, &settings}) {
        SCOPED_TRACE(widget->metaObject()->className());
        EXPECT_TRUE(dark ? IsDark(widget->palette()) : IsLight(widget->palette()));
    }
    // 设置's problems stay legible on its own background.
    settings.edit(SettingsDialog::kRetries)->setText(QStringLiteral("-1"));
    QLabel* problem = settings.message(SettingsDialog::kRetries);
    ASSERT_FALSE(problem->isHidden());
    EXPECT_GE(UploadCellDelegate::Contrast(problem->palette().color(QPalette::WindowText),
                                           problem->palette().color(QPalette::Window)),
              UploadCellDelegate::kMinimumContrast);
}

// The part of the main window above the list: its bands, buttons and artwork.
QImage Bands(CUploaderDialog& window) {
    return window.grab(QRect(0, 0, window.width(), window.list()->geometry().top()))
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

class AppearanceTest : public WindowFixture {
  protected:
    void TearDown() override { QApplication::setPalette(DesktopColorScheme::LightPalette()); }

    // A follower that has had the portal's first answer (or its absence).
    static std::unique_ptr<DesktopColorScheme> Follower() {
        auto follower = std::make_unique<DesktopColorScheme>();
        QSignalSpy answered(follower.get(), &DesktopColorScheme::changed);
        EXPECT_TRUE(WaitUntil([&] { return !answered.isEmpty(); }));
        return follower;
    }
};

TEST_F(AppearanceTest, MenusMessageBoxesAndSettingsFollowTheDesktopsPreference) {
    struct Case {
        const char* name;
        bool portal;
        uint scheme;
        bool only_read;
        bool dark;
    };
    for (const Case& c : {
             Case{"dark", true, kDark, false, true},
             Case{"light", true, kLight, false, false},
             Case{"no preference", true, kNoPreference, false, false},
             Case{"dark, from a portal without ReadOne", true, kDark, true, true},
             Case{"no portal", false, kNoPreference, false, false},
         }) {
        SCOPED_TRACE(c.name);
        StandIn stand_in({.appearance = c.portal});
        ASSERT_TRUE(stand_in.ok());
        if (c.portal) {
            stand_in.appearance()->color_scheme = c.scheme;
            stand_in.appearance()->only_read = c.only_read;
        }
        auto window = ShownWindow();
        const std::unique_ptr<DesktopColorScheme> follower = Follower();
        EXPECT_EQ(follower->dark(), c.dark);
        ExpectLook(*window, c.dark);
        if (c.portal) {
            EXPECT_GE(stand_in.appearance()->reads, 1);
        }
    }
}

TEST_F(AppearanceTest, AChangeOnTheDesktopIsFollowedAndTheMainWindowKeepsItsLook) {
    StandIn stand_in({.appearance = true});
    ASSERT_TRUE(stand_in.ok());
    stand_in.appearance()->color_scheme = kLight;
    auto window = ShownWindow();
    const std::unique_ptr<DesktopColorScheme> follower = Follower();
    ASSERT_FALSE(follower->dark());
    const QImage light_bands = Bands(*window);
    // 设置 open with a problem shown while the desktop turns dark.
    SettingsDialog open_settings(window.get());
    open_settings.edit(SettingsDialog::kRetries)->setText(QStringLiteral("-1"));
    QLabel* problem = open_settings.message(SettingsDialog::kRetries);

    QSignalSpy changed(follower.get(), &DesktopColorScheme::changed);
    stand_in.appearance()->Change(kDark);
    ASSERT_TRUE(WaitUntil([&] { return !changed.isEmpty(); }));
    EXPECT_TRUE(follower->dark());
    ExpectLook(*window, true);
    // Widgets already made take the new palette once the events it sends are handled.
    EXPECT_TRUE(WaitUntil([&] { return IsDark(open_settings.palette()); }));
    EXPECT_TRUE(WaitUntil([&] { return IsDark(window->palette()); }));
    EXPECT_EQ(Bands(*window), light_bands);
    EXPECT_GE(UploadCellDelegate::Contrast(problem->palette().color(QPalette::WindowText),
                                           problem->palette().color(QPalette::Window)),
              UploadCellDelegate::kMinimumContrast);

    stand_in.appearance()->Change(kNoPreference);
    ASSERT_TRUE(WaitUntil([&] { return changed.size() == 2; }));
    EXPECT_FALSE(follower->dark());
    ExpectLook(*window, false);
}

}  // namespace
