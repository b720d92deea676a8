// A run nobody watches: the session kept awake and released, the notifications and the dock's
// progress, as they reach services of the test's own on a real session bus, with the uploads
// going to a real vod-service; and the footer's line of the whole run.
#include "../uploader/uploader_test_support.h"
#include "desktop_preferences.h"
#include "desktop_presence.h"
#include "folder_watch.h"
#include "launcher_entry.h"
#include "run_notifier.h"
#include "session_inhibitor.h"
#include "settings_dialog.h"
#include "stand_in.h"
#include "tray_item.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>

#include <fstream>

namespace {

using namespace uploader_test;
using desktop_test::StandIn;

// The longest each wait may take, not a time expected: a run here lasts some seconds, and the rest
// is room for a slow machine.
constexpr auto kLimit = std::chrono::seconds(60);

class UnattendedRunTest : public ServiceWindowFixture {
  protected:
    // A window whose uploads take a few seconds each: the service sends its answers at
    // 1 MiB a second.
    std::unique_ptr<CUploaderDialog> SlowWindow() {
        return WindowOnService({"--rate-limit", "1048576"});
    }
    // Polls the run's busy flag and gives false at the limit. It is true at once when no run is
    // on, so by itself it does not show that a run ever began; the checks around each call do
    // that.
    bool WaitForRunEnd(CUploaderDialog& window) {
        return WaitUntil([&] { return !window.run().busy(); }, kLimit);
    }
    // Edits a copy of the window's current preferences and applies the whole set, so that the
    // fields `change` leaves alone keep their values. It works in the middle of a run too, which
    // some tests rely on.
    static void Prefer(CUploaderDialog& window,
                       const std::function<void(DesktopPreferences&)>& change) {
        DesktopPreferences preferences = window.presence()->preferences();
        change(preferences);
        window.presence()->Apply(preferences);
    }
};

TEST_F(UnattendedRunTest, TheSessionStaysAwakeWhileTheRunIsOnAndIsReleasedAfterwards) {
    // Through the portal when there is one, else logind; released when the run ends by itself,
    // when it is stopped and when the program quits mid-run.
    struct Case {
        const char* name;
        bool portal;
        bool logind;
    };
    for (const Case& c : {Case{"portal", true, false}, Case{"portal before logind", true, true},
                          Case{"logind", false, true}}) {
        SCOPED_TRACE(c.name);
        // Declared before the window, so it is destroyed after it, even when an ASSERT leaves the
        // test early: the window never outlives the services it holds something of. A new one for
        // each case starts with empty call lists.
        StandIn stand_in({.portal = c.portal, .logind = c.logind});
        ASSERT_TRUE(stand_in.ok());
        const auto held = [&] {
            return c.portal ? stand_in.portal()->held()
                            : int(std::count_if(stand_in.logind()->calls.begin(),
                                                stand_in.logind()->calls.end(),
                                                [&, i = size_t(0)](const auto&) mutable {
                                                    // Open() takes a call's index, not the call, so the
                                                    // predicate counts along in a variable of its own:
                                                    // for three calls it asks for 0, 1 and 2.
                                                    return stand_in.logind()->Open(i++);
                                                }));
        };
        // Inhibitions ever asked for, which never falls. Together with held() it shows an
        // inhibition given up and taken again between two files: held() would end at 0 all the
        // same, but this would be 2.
        const auto asked = [&] {
            return c.portal ? stand_in.portal()->calls.size() : stand_in.logind()->calls.size();
        };
        auto window = SlowWindow();
        // The small file is done long before the large one, so the inhibition has to outlast the
        // end of a job. The large one keeps the run on long enough for the test to see it held.
        AddMedia(*window, {1000, 3 * 1024 * 1024});

        // The run ends by itself.
        window->ToggleRun();
        ASSERT_TRUE(WaitUntil([&] { return held() == 1; }, kLimit));
        EXPECT_TRUE(window->run().busy());
        ASSERT_TRUE(WaitForRunEnd(*window));
        // Waited for, not checked at once: the release crosses the bus, or shows as the end of a
        // pipe, and may be seen only after the run has ended.
        EXPECT_TRUE(WaitUntil([&] { return held() == 0; }, kLimit));
        EXPECT_EQ(asked(), 1u) << "one inhibition for the whole run";
        if (c.portal) {
            // The flags are a set of bits compared as a whole, 4 | 8 = 12: one bit too many fails
            // just as a missing one does.
            EXPECT_EQ(stand_in.portal()->calls[0].flags, 4u | 8u) << "suspend and idle";
            EXPECT_EQ(stand_in.portal()->calls[0].reason, "正在上传文件");
            if (c.logind) {
                EXPECT_TRUE(stand_in.logind()->calls.empty()) << "the portal comes first";
            }
        } else {
            const auto& call = stand_in.logind()->calls[0];
            // The same two things as the portal's flags, written as logind wants them, in a list
            // separated by colons.
            EXPECT_EQ(call.what, "sleep:idle");
            EXPECT_EQ(call.who, "uploader");
            EXPECT_EQ(call.why, "正在上传文件");
            // A "block" lock holds until its descriptor is closed; a "delay" lock would put the
            // sleep off for a short time only.
            EXPECT_EQ(call.mode, "block");
        }

        // The user stops it.
        AddMedia(*window, {3 * 1024 * 1024});
        window->ToggleRun();
        ASSERT_TRUE(WaitUntil([&] { return held() == 1; }, kLimit));
        window->ToggleRun();
        EXPECT_TRUE(WaitUntil([&] { return held() == 0; }, kLimit));

        // The program quits during the run.
        window->ToggleRun();
        // No file was added for this third run: the job stopped just before is unfinished, and
        // starting again takes it up.
        ASSERT_TRUE(WaitUntil([&] { return held() == 1; }, kLimit));
        // The test's process lives on after this, so no exit closes the descriptor or the bus
        // connection: the release has to come from the window's own destruction.
        window.reset();
        EXPECT_TRUE(WaitUntil([&] { return held() == 0; }, kLimit));
        EXPECT_EQ(asked(), 3u);
        service_.reset();
    }
}

// No StandIn is made here, so neither the portal nor logind is there to answer on the test's bus.
TEST_F(UnattendedRunTest, WithoutAnyServiceTheWindowSaysSoOnceAndTheRunGoesOn) {
    auto window = SlowWindow();
    AddMedia(*window, {3 * 1024 * 1024});
    window->ToggleRun();
    // isHidden() and not isVisible(): the window itself is never shown, so its labels are never
    // visible, while isHidden() still tells whether the label was switched on.
    ASSERT_TRUE(WaitUntil([&] { return !window->notice_label()->isHidden(); }, kLimit));
    EXPECT_EQ(window->notice_label()->text(), "无法阻止系统在上传时休眠，上传照常进行");
    EXPECT_TRUE(window->notice_label()->toolTip().contains("org.freedesktop.portal.Desktop"))
        << window->notice_label()->toolTip().toStdString();
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(ProgressCellText(*window, 0), "上传完成");
    EXPECT_TRUE(window->notice_label()->isHidden()) << "said while it lasted";

    // Said once: the next run goes on without a word.
    AddMedia(*window, {3 * 1024 * 1024});
    window->ToggleRun();
    // Only once the second request has been settled does a missing notice mean anything; before
    // that it might still be about to appear. The run must also be on at that point, since its end
    // hides the notice anyway.
    ASSERT_TRUE(WaitUntil([&] { return !window->presence()->inhibitor().asking(); }, kLimit));
    EXPECT_TRUE(window->run().busy());
    EXPECT_TRUE(window->notice_label()->isHidden());
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_EQ(ProgressCellText(*window, 1), "上传完成");
    EXPECT_TRUE(window->notice_label()->isHidden());
}

TEST_F(UnattendedRunTest, StayingAwakeTurnedOffAsksNothing) {
    StandIn stand_in({.portal = true});
    ASSERT_TRUE(stand_in.ok());
    auto window = SlowWindow();
    Prefer(*window, [](DesktopPreferences& p) { p.stay_awake = false; });
    AddMedia(*window, {3 * 1024 * 1024});
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    QTest::qWait(100);  // any call on its way arrives meanwhile
    EXPECT_TRUE(stand_in.portal()->calls.empty());

    // Turned on in the middle of a run: the session is held at once, and let go at its end.
    AddMedia(*window, {3 * 1024 * 1024});
    window->ToggleRun();
    // Applied while the run is already on, so the request has to come from the change of
    // preference and not from the start of the run.
    Prefer(*window, [](DesktopPreferences& p) { p.stay_awake = true; });
    EXPECT_TRUE(WaitUntil([&] { return stand_in.portal()->held() == 1; }, kLimit));
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_TRUE(WaitUntil([&] { return stand_in.portal()->held() == 0; }, kLimit));
}

TEST_F(UnattendedRunTest, TheEndOfARunAndAJobThatNeedsTheUserAreNotifiedWhileTheWindowIsAway) {
    StandIn stand_in({.notifications = true});
    ASSERT_TRUE(stand_in.ok());
    const auto& calls = stand_in.notifications()->calls;
    auto window = SlowWindow();  // never shown: not the active window
    // Keys the service refuses: each job fails with 132, which only the user can mend.
    window->user_info().secret_key = QStringLiteral("not-the-secret-key");
    AddMedia(*window, {1000, 2000});
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    // One for each of the two failed jobs and one for the end of the run. They may arrive after
    // the run is over, hence the wait; the jobs' own come first.
    ASSERT_TRUE(WaitUntil([&] { return calls.size() == 3; }, kLimit));
    EXPECT_EQ(calls[0].summary, "“clip0.mp4”上传失败");
    EXPECT_EQ(calls[1].summary, "“clip1.mp4”上传失败");
    EXPECT_EQ(calls[0].body, "Access Key 或 Secret Key 不对，请在“用户信息”中检查。");
    EXPECT_EQ(calls[2].summary, "上传结束");
    EXPECT_EQ(calls[2].body, "0个上传成功，2个上传失败");
    for (const auto& call : calls) {
        EXPECT_EQ(call.app_name, "uploader");
        EXPECT_EQ(call.icon, "quilloncloud-uploader");
        // Actions are pairs of a key and a label. "default" is the key sent when the user clicks
        // the notification itself.
        EXPECT_EQ(call.actions, QStringList({"default", "显示窗口"}));
        // The installed desktop file, without ".desktop", as the dock's entry names it too.
        EXPECT_EQ(call.hints.value("desktop-entry").toString(), "example.quilloncloud.uploader");
    }

    // Its action brings the window forward.
    EXPECT_FALSE(window->isVisible());
    // The id is the one Notify answered for this notification, so the window can tell that the
    // action is meant for one of its own.
    stand_in.notifications()->Invoke(calls[2].id, QStringLiteral("default"));
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }, kLimit));
    // The silence checked next depends on the window being active, not just visible, so the test
    // cannot go on without it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    // While the user looks at the window, it says everything itself.
    window->user_info().secret_key = QString::fromLatin1(qcp_test::VodServiceProcess::kSecretKey);
    AddMedia(*window, {1000});
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    // Rows 0 and 1 are the two refused files; the new one is row 2.
    EXPECT_EQ(ProgressCellText(*window, 2), "上传完成");
    QTest::qWait(100);  // a notification on its way arrives meanwhile
    EXPECT_EQ(calls.size(), 3u) << "nothing while the window is active";
    // Away again, so that only the preference can explain why the next run is silent.
    window->hide();

    // Turned off, nothing is sent even while the window is away; a run that uploads is told
    // with its count once it is on again.
    Prefer(*window, [](DesktopPreferences& p) { p.notify = false; });
    AddMedia(*window, {1000});
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    // Turned on only after the silent run has ended. The fourth notification must therefore come
    // from the run below, and its body counts that run's one file and none of the earlier jobs.
    Prefer(*window, [](DesktopPreferences& p) { p.notify = true; });
    AddMedia(*window, {1000});
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    // Waits for at least four, then a little longer, and only then asks for exactly four: a fifth
    // that comes late is caught as well.
    ASSERT_TRUE(WaitUntil([&] { return calls.size() >= 4; }, kLimit));
    QTest::qWait(100);
    ASSERT_EQ(calls.size(), 4u) << "nothing while turned off";
    EXPECT_EQ(calls[3].body, "1个上传成功，0个上传失败");
}

TEST_F(UnattendedRunTest, TheDockShowsTheRunsProgressAndJobsLeftUntilItEnds) {
    StandIn stand_in({});
    ASSERT_TRUE(stand_in.ok());
    const auto& updates = stand_in.launcher().updates;
    auto window = SlowWindow();
    AddMedia(*window, {3 * 1024 * 1024, 1000});
    window->ToggleRun();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !updates.empty() && updates.back().properties.value("progress").toDouble() > 0;
        },
        kLimit));
    EXPECT_EQ(updates.front().app_uri, "application://example.quilloncloud.uploader.desktop");
    EXPECT_EQ(updates.front().properties.value("count").toLongLong(), 2);
    EXPECT_TRUE(updates.front().properties.value("count-visible").toBool());
    EXPECT_TRUE(updates.front().properties.value("progress-visible").toBool());
    ASSERT_TRUE(WaitForRunEnd(*window));
    // The list cannot be empty here, after the wait above, so back() is valid. The signal that
    // hides the bar may come after the run's end.
    ASSERT_TRUE(WaitUntil(
        [&] { return !updates.back().properties.value("progress-visible").toBool(); }, kLimit));
    EXPECT_FALSE(updates.back().properties.value("count-visible").toBool());
    double last = 0;
    // Stops before the last update, which hides the bar and need not carry on the progress: of
    // five updates, 0 to 3 are compared. Between them the progress may stand still but never go
    // back.
    for (size_t i = 0; i + 1 < updates.size(); ++i) {
        const double progress = updates[i].properties.value("progress").toDouble();
        EXPECT_GE(progress, last) << i;
        EXPECT_LE(progress, 1.0) << i;
        last = progress;
    }
    // A run of a few seconds is a few signals, not one per progress report.
    EXPECT_LT(updates.size(), 200u);

    // Turned off, the dock hears nothing more.
    Prefer(*window, [](DesktopPreferences& p) { p.launcher = false; });
    const size_t before = updates.size();
    AddMedia(*window, {1000});
    window->ToggleRun();
    ASSERT_TRUE(WaitForRunEnd(*window));
    QTest::qWait(100);
    EXPECT_EQ(updates.size(), before);
}

TEST_F(UnattendedRunTest, TheFooterShowsTheWholeRunWhileItIsOn) {
    auto window = SlowWindow();
    // Shown, unlike in the other tests, because the positions compared below and the picture need
    // a window that has been laid out.
    window->move(0, 0);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // 6 MiB and 2 MiB make the total of 8.0 MB that the pattern below expects from the first line
    // on, whichever file is on its way.
    AddMedia(*window, {6 * 1024 * 1024, 2 * 1024 * 1024});
    EXPECT_TRUE(window->run_line_label()->isHidden());
    window->ToggleRun();
    // Bytes of the run's whole total, the speed and a time left once the speed is known.
    const QRegularExpression line(
        QStringLiteral("^已上传 [0-9.]+ +[KM]?B / 8.0 MB，速度 [0-9.]+ [KM]?B/s，剩余时间 "
                       "[0-9]+:[0-9]{2}:[0-9]{2}$"));
    // Each different text the label showed, printed if none of them ever matches.
    QStringList seen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QString text = window->run_line_label()->text();
            if (seen.isEmpty() || seen.back() != text) {
                seen.push_back(text);
            }
            return !window->run_line_label()->isHidden() && line.match(text).hasMatch();
        },
        kLimit))
        << seen.join(u'\n').toStdString();
    // The three counters stay, above the line.
    EXPECT_EQ(window->total_label()->text(), "2个上传任务");
    EXPECT_LE(window->total_label()->geometry().bottom(),
              window->run_line_label()->geometry().top());
    EXPECT_LE(window->run_line_label()->geometry().bottom(), window->height());
    QTest::qWait(50);
    SavePicture(window->grab().toImage(), QStringLiteral("footer_during_run.png"));
    ASSERT_TRUE(WaitForRunEnd(*window));
    EXPECT_TRUE(window->run_line_label()->isHidden());
    EXPECT_EQ(window->succeeded_label()->text(), "2个上传成功");
}

TEST_F(UnattendedRunTest, DesktopPreferencesAreChosenInSettingsAndKeptInTheirOwnFile) {
    const QString file = Q(dir() / "config" / "desktop.ini");
    const auto ini = dir() / "setting.ini";
    std::ofstream(ini) << "retry_count = 2\n";
    quilloncloudpublish::set_settings_file(ini.string());
    UploaderOptions options;
    options.db_path = db_path();
    options.manage_engine = false;
    options.preferences_file = file;
    auto window = std::make_unique<CUploaderDialog>(options);
    // No preferences file has been written yet, so the window starts from the defaults. The
    // launcher and tray objects exist only while their preference is on, which is why one is there
    // and the other null.
    EXPECT_EQ(window->presence()->preferences(), DesktopPreferences());
    EXPECT_TRUE(DesktopPreferences().stay_awake) << "on by default";
    EXPECT_NE(window->presence()->launcher(), nullptr);
    EXPECT_EQ(window->presence()->tray(), nullptr);

    const QString watched = Q(dir() / "exports");
    std::filesystem::create_directories(dir() / "exports");
    // Takes the place of the folder chooser, so that the add button gets its answer without a
    // second dialog to handle.
    window->choose_folder = [&] { return watched; };
    // An ASSERT that fails inside the callback leaves only the callback. This flag stays false
    // then, and the check after the command ends the test.
    bool acted = false;
    // Set up before the command runs, since the modal dialog keeps RunCommand from returning until
    // it is closed.
    WhenModalOpens([&](QWidget* widget) {
        auto* dialog = qobject_cast<SettingsDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        ASSERT_NE(dialog->stay_awake_box(), nullptr);
        EXPECT_TRUE(dialog->stay_awake_box()->isChecked());
        EXPECT_TRUE(dialog->notify_box()->isChecked());
        EXPECT_TRUE(dialog->launcher_box()->isChecked());
        EXPECT_FALSE(dialog->tray_box()->isChecked());
        EXPECT_FALSE(dialog->pause_metered_box()->isChecked()) << "off by default";
        dialog->pause_metered_box()->setChecked(true);
        dialog->stay_awake_box()->setChecked(false);
        dialog->launcher_box()->setChecked(false);
        dialog->tray_box()->setChecked(true);
        EXPECT_EQ(dialog->watch_list()->count(), 0);
        dialog->watch_add_button()->click();
        dialog->watch_add_button()->click();  // once in the list
        EXPECT_EQ(dialog->watch_list()->count(), 1);
        EXPECT_FALSE(dialog->watch_start_box()->isChecked());
        dialog->watch_start_box()->setChecked(true);
        SavePicture(dialog->grab().toImage(), QStringLiteral("settings-desktop.png"));
        dialog->ok_button()->click();
        acted = true;
    });
    window->RunCommand(CUploaderDialog::kCmdSettings);
    ASSERT_TRUE(acted);
    // Built from the defaults with just the boxes changed above, so the comparison also proves
    // that `notify`, left alone, is still on.
    DesktopPreferences chosen;
    chosen.stay_awake = false;
    chosen.launcher = false;
    chosen.tray = true;
    chosen.pause_metered = true;
    chosen.watch_folders = {watched};
    chosen.watch_start = true;
    EXPECT_EQ(window->presence()->preferences(), chosen);
    EXPECT_EQ(window->presence()->launcher(), nullptr);
    ASSERT_NE(window->presence()->tray(), nullptr);
    EXPECT_EQ(window->folder_watch()->folders(), QStringList{watched});
    // Read while the window is still open: the choice is on disk once the dialog is accepted, not
    // only at exit.
    EXPECT_EQ(DesktopPreferences::Load(file), chosen);
    std::ifstream setting(ini);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(setting), {}), "retry_count = 2\n")
        << "setting.ini keeps only the engine's keys";

    // The tray's menu drives the run: start is there while none is on.
    TrayItem* tray = window->presence()->tray();
    EXPECT_TRUE(tray->start_action()->isEnabled());
    EXPECT_FALSE(tray->stop_action()->isEnabled());
    tray->show_action()->trigger();
    EXPECT_TRUE(window->isVisible());

    // A restart finds them.
    window.reset();
    // The same options, so the same preferences file and database; the first window is gone by now
    // and shares neither.
    auto again = std::make_unique<CUploaderDialog>(options);
    EXPECT_EQ(again->presence()->preferences(), chosen);
    EXPECT_NE(again->presence()->tray(), nullptr);
    EXPECT_EQ(again->folder_watch()->folders(), QStringList{watched}) << "watched again";
}

}  // namespace

namespace {

// What the notifications and the footer say, in both languages of the interface.
TEST(UnattendedRunTexts, NotificationsAndTheRunsLineInChineseAndEnglish) {
    struct Case {
        const char* language;
        const char* run_summary;
        const char* run_body;
        const char* job_summary;
        const char* changed_body;
        const char* line;
    };
    const Case cases[] = {
        {"zh_CN", "上传结束", "1个上传成功，2个上传失败", "“clip.mp4”上传失败",
         "文件在上传时被改动，请等它写完后重新上传。",
         "已上传 1.0 MB / 4.0 MB，速度 512.00 KB/s，剩余时间 0:00:06"},
        {"en_US", "Upload finished", "1 uploaded, 2 failed", "“clip.mp4” failed to upload",
         "The file changed while it was uploading: upload it again once it has been written.",
         "Uploaded 1.0 MB of 4.0 MB, speed 512.00 KB/s, time left 0:00:06"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        InstallTranslations(QString::fromLatin1(c.language));
        // No notification service is needed: the notifier keeps the last texts it made, and these
        // are what is compared.
        RunNotifier notifier;
        notifier.RunEnded(1, 2);
        EXPECT_EQ(notifier.last_summary(), QString::fromUtf8(c.run_summary));
        EXPECT_EQ(notifier.last_body(), QString::fromUtf8(c.run_body));
        notifier.JobNeedsUser(QStringLiteral("clip.mp4"), -1004);
        EXPECT_EQ(notifier.last_summary(), QString::fromUtf8(c.job_summary));
        EXPECT_EQ(notifier.last_body(), QString::fromUtf8(c.changed_body));
        RunTally::Glance glance;
        // The numbers agree with each other: 1 of 4 MiB done leaves 3 MiB, which at 512 KiB a
        // second takes 6 seconds.
        glance.done = 1024 * 1024;
        glance.total = 4 * 1024 * 1024;
        glance.bytes_per_second = 512 * 1024;
        glance.seconds_left = 6;
        EXPECT_EQ(RunTally::Line(glance), QString::fromUtf8(c.line));
    }
    // Translations are installed for the whole process, so the Chinese that other tests compare
    // with is put back. The loop has only EXPECTs, so a failed text does not skip this.
    InstallTranslations(QStringLiteral("zh_CN"));
}

}  // namespace
