// The main window's keys, menus, dialogs and questions, and the routing of what the user, the
// watched folders and the desktop ask for to the job list's commands and the upload run. Part of
// CUploaderDialog; its layout and painting are in uploader_dialog.cpp, the notice lines in
// uploader_dialog_notices.cpp.
#include "about_dialog.h"
#include "bitmap_button.h"
#include "desktop_presence.h"
#include "find_bar.h"
#include "folder_watch.h"
#include "job_filter_model.h"
#include "job_list_commands.h"
#include "key_store.h"
#include "settings_dialog.h"
#include "single_instance.h"
#include "upload_list_ctrl.h"
#include "uploader_dialog.h"
#include "user_info_dialog.h"
#include "window_place.h"

#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>

#include <algorithm>
#include <array>
#include <climits>

namespace {

// Ctrl with the arrows moves jobs; Home and End (with Ctrl too) stay the list's own moves of the
// current row.
QKeySequence MoveKeys(int command) {
    // ShortcutOf has no entry for the four move commands, so the shortcuts and the context menu
    // both take their keys from here. The default branch stands for kCmdMoveToBottom, but any
    // other number passed in gets its keys too, so call this with move commands only.
    switch (command) {
        case CUploaderDialog::kCmdMoveUp:
            return QKeySequence(Qt::CTRL | Qt::Key_Up);
        case CUploaderDialog::kCmdMoveDown:
            return QKeySequence(Qt::CTRL | Qt::Key_Down);
        case CUploaderDialog::kCmdMoveToTop:
            return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Up);
        default:
            return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Down);
    }
}

}  // namespace

// Fills the std::function members through which the window asks and tells, so a test can assign
// its own afterwards and no box opens. The questions and path choices wait for an answer in an
// event loop of their own; tell and inform return at once, so code after them runs while the
// message is still on screen.
void CUploaderDialog::SetUpPrompts() {
    confirm = [this](const QString& question) {
        return QMessageBox::question(this, ProgramTitle(), question,
                                     QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };
    // tell and inform each keep a copy of this lambda, which is why they capture it by value: the
    // local one ends with this function.
    const auto message_box = [this](QMessageBox::Icon icon, const QString& message) {
        // Not modal: a message must not stop the run or a hand-over in progress.
        auto* box = new QMessageBox(icon, ProgramTitle(), message, QMessageBox::Ok, this);
        // open() returns before the user has read anything, so the box has to outlive this call.
        // It lives on the heap and deletes itself when closed; if the window goes first, it goes
        // as the window's child.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
    tell = [message_box](const QString& message) { message_box(QMessageBox::Warning, message); };
    inform = [message_box](const QString& message) {
        message_box(QMessageBox::Information, message);
    };
    confirm_quit = [this] {
        QMessageBox box(QMessageBox::Question, ProgramTitle(), tr("有文件正在上传，确定要退出吗?"),
                        QMessageBox::NoButton, this);
        // Return keeps the upload going: quitting must be chosen, never a key pressed by habit.
        box.setDefaultButton(box.addButton(tr("继续上传"), QMessageBox::RejectRole));
        QPushButton* quit = box.addButton(tr("退出"), QMessageBox::AcceptRole);
        box.exec();
        // Only a click on the quit button counts as yes. Escape or closing the box gives the other
        // button or none, and the upload goes on.
        return box.clickedButton() == quit;
    };
    confirm_unsaved_quit = [this](const QString& question) {
        QMessageBox box(QMessageBox::Warning, ProgramTitle(), question, QMessageBox::NoButton,
                        this);
        box.setDefaultButton(box.addButton(tr("继续重试"), QMessageBox::RejectRole));
        // The count is read once, when the box is built, and does not follow writes that succeed
        // while it is open. tr() takes an int for %n, so a larger count is capped: 3000000000
        // pending writes would read 2147483647 instead of wrapping to a negative number.
        QPushButton* quit =
            box.addButton(tr("退出并丢失 %n 项更改", nullptr,
                             int(std::min<size_t>(m_store.pending_writes(), INT_MAX))),
                          QMessageBox::AcceptRole);
        box.exec();
        return box.clickedButton() == quit;
    };
    // The desktop's own dialog where Qt's platform theme or portal offers one.
    choose_files = [this] { return QFileDialog::getOpenFileNames(this); };
    choose_folder = [this] { return QFileDialog::getExistingDirectory(this); };
    open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    choose_export_file = [this] {
        QFileDialog dialog(this, QString(), QString(), tr("txt文件 (*.txt)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // Gives a name typed without a suffix one: "jobs" comes back as "jobs.txt".
        dialog.setDefaultSuffix(QStringLiteral("txt"));
        dialog.selectFile(QStringLiteral("export.txt"));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            // An empty string is the agreed sign for a cancelled choice, so an accepted dialog
            // without a file is reported the same way.
            return QString();
        }
        return dialog.selectedFiles().front();
    };
}

// An empty result means only that no keys are listed here. Select all, delete and the moves do
// have keys, made in SetUpKeyboard: the first two show theirs as part of the menu text, and the
// moves take theirs from MoveKeys.
QKeySequence CUploaderDialog::ShortcutOf(int command) {
    switch (command) {
        case kCmdAddFile:
            return QKeySequence(Qt::CTRL | Qt::Key_O);
        case kCmdAddFolder:
            return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O);
        case kCmdStartUpload:
            return QKeySequence(Qt::Key_F5);
        case kCmdStopUpload:
            return QKeySequence(Qt::SHIFT | Qt::Key_F5);
        case kCmdSettings:
            return QKeySequence(Qt::CTRL | Qt::Key_Comma);
        case kCmdFind:
            return QKeySequence(Qt::CTRL | Qt::Key_F);
        case kCmdCopyUrl:
            return QKeySequence(Qt::CTRL | Qt::Key_C);
        default:
            return {};
    }
}

QKeySequence CUploaderDialog::UserInfoShortcut() {
    return QKeySequence(Qt::CTRL | Qt::Key_I);
}

namespace {

QString WithKeys(const QString& text, const QKeySequence& keys) {
    // Both arguments go in with one arg() call, so a percent sign followed by a digit inside the
    // text is not taken for a place to fill. With Ctrl+O the tip for 添加文件 reads "添加文件 (Ctrl+O)";
    // NativeText writes the keys in the platform's own way.
    return QStringLiteral("%1 (%2)").arg(text, keys.toString(QKeySequence::NativeText));
}

// The keys go into the tip only. The accessible name stays the bare words because SetUpKeyboard
// and ShowRunTexts read it back as the button's visible label.
void Describe(QWidget* widget, const QString& name, const QString& description,
              const QKeySequence& keys = {}) {
    widget->setAccessibleName(name);
    widget->setAccessibleDescription(description);
    widget->setToolTip(keys.isEmpty() ? name : WithKeys(name, keys));
}

}  // namespace

// Needs the buttons, the list and run_ to exist already: it dereferences them all, run_ through
// is_running().
void CUploaderDialog::SetUpKeyboard() {
    // The toolbar in reading order, the list, then the window's own two buttons. Tab only: a
    // click leaves the focus where it was (in the list, usually).
    const std::array<QWidget*, 7> order = {add_folder_button_, add_file_button_, run_button_,
                                           user_info_button_,  m_list,           minimize_button_,
                                           close_button_};
    for (QWidget* widget : order) {
        if (widget != m_list) {
            widget->setFocusPolicy(Qt::TabFocus);
        }
    }
    // Links each widget to the next, so seven widgets make six links. The bound is written as i +
    // 1 < size so that order[i + 1] stays inside the array.
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        setTabOrder(order[i], order[i + 1]);
    }
    // The list has the focus when the window opens, so that no button shows a focus frame
    // before the keyboard is used.
    m_list->setFocus();

    Describe(add_folder_button_, tr("添加目录"), tr("把一个目录中的文件加入上传任务列表"),
             ShortcutOf(kCmdAddFolder));
    Describe(add_file_button_, tr("添加文件"), tr("把一个文件加入上传任务列表"),
             ShortcutOf(kCmdAddFile));
    Describe(user_info_button_, tr("用户信息"), tr("填写 Access Key、Secret Key 和文件属性"),
             UserInfoShortcut());
    Describe(minimize_button_, tr("最小化"), tr("把窗口最小化"));
    Describe(close_button_, tr("关闭"), tr("关闭上传工具"));
    ShowRunTexts(is_running());
    // Must follow the Describe calls above, which set the names read here. The run button is left
    // out because ShowRunTexts has labelled it, and the minimize and close buttons get no text.
    for (BitmapButton* button : {add_folder_button_, add_file_button_, user_info_button_}) {
        button->setText(button->accessibleName());
    }
    // One type size in every language, whichever words the run button shows.
    BitmapButton::GiveOneTypeSize({{add_folder_button_, {add_folder_button_->text()}},
                                   {add_file_button_, {add_file_button_->text()}},
                                   {run_button_, {tr("开始上传"), tr("停止上传")}},
                                   {user_info_button_, {user_info_button_->text()}}});

    // Shortcuts of this window only: other programs keep their Delete key.
    auto* select_all = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_A), this);
    select_all->setContext(Qt::WindowShortcut);
    connect(select_all, &QShortcut::activated, this, &CUploaderDialog::SelectAll);
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_D), QKeySequence(Qt::Key_Delete)}) {
        auto* remove = new QShortcut(keys, this);
        remove->setContext(Qt::WindowShortcut);
        connect(remove, &QShortcut::activated, this, &CUploaderDialog::DeleteSelected);
    }
    for (const int command : {kCmdMoveUp, kCmdMoveDown, kCmdMoveToTop, kCmdMoveToBottom}) {
        auto* shortcut = new QShortcut(MoveKeys(command), this);
        shortcut->setContext(Qt::WindowShortcut);
        // The command is captured by value because the loop variable is long gone when the keys
        // are pressed.
        connect(shortcut, &QShortcut::activated, this,
                [this, command = command] { RunCommand(command); });
    }

    // Shortcuts of this window only, as Ctrl+A and Delete.
    auto add = [this](const QKeySequence& keys, std::function<void()> act) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, std::move(act));
    };
    add(ShortcutOf(kCmdAddFile), [this] { RunCommand(kCmdAddFile); });
    add(ShortcutOf(kCmdAddFolder), [this] { RunCommand(kCmdAddFolder); });
    // The start and stop commands both end in ToggleRun, which turns the run the other way. The
    // test keeps F5 from stopping a run that is on, and the one below keeps Shift+F5 from starting
    // one.
    add(ShortcutOf(kCmdStartUpload), [this] {
        if (!is_running()) {
            RunCommand(kCmdStartUpload);
        }
    });
    add(ShortcutOf(kCmdStopUpload), [this] {
        if (is_running()) {
            RunCommand(kCmdStopUpload);
        }
    });
    add(UserInfoShortcut(), [this] { ShowUserInfo(); });
    add(ShortcutOf(kCmdSettings), [this] { ShowSettings(); });
    add(ShortcutOf(kCmdFind), [this] { OpenFind(); });
    // The field of the find bar keeps its own Ctrl+C for its text.
    add(ShortcutOf(kCmdCopyUrl), [this] { CopySelectedUrls(); });
}

// Changes the run button's name, description, tip and label together, so what a screen reader says
// agrees with what is shown. The label is copied from the accessible name, so setText has to come
// after Describe.
void CUploaderDialog::ShowRunTexts(bool running) {
    if (running) {
        Describe(run_button_, tr("停止上传"), tr("停止正在进行的上传"), ShortcutOf(kCmdStopUpload));
    } else {
        Describe(run_button_, tr("开始上传"), tr("依次上传列表中等待的文件"),
                 ShortcutOf(kCmdStartUpload));
    }
    run_button_->setText(run_button_->accessibleName());
}

// Sees only keys that the focused child did not take. The test looks at the key without its
// modifiers, so Shift+Return is swallowed just like Return. Accepting the event also keeps it from
// travelling on to a parent widget.
void CUploaderDialog::keyPressEvent(QKeyEvent* event) {
    // Enter, Escape and F1 do nothing here; the window closes only through its close button.
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
        case Qt::Key_F1:
            event->accept();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void CUploaderDialog::contextMenuEvent(QContextMenuEvent* event) {
    // The band covers y from 0 to 45; a click at 46 or below goes on to QWidget's handler, which
    // ignores the event.
    if (event->pos().y() < kDragBandHeight) {
        ShowAboutMenu(event->globalPos());
        event->accept();
        return;
    }
    QWidget::contextMenuEvent(event);
}

// Shared by the about menu and the job list's menu. The command number in the action's data serves
// ShowListMenu, which passes it to RunCommand; ShowAboutMenu compares the returned action instead.
QAction* CUploaderDialog::AddSettingsItem(QMenu* menu) {
    QAction* action = menu->addAction(tr("设置(&S)..."));
    action->setData(kCmdSettings);
    action->setShortcut(ShortcutOf(kCmdSettings));
    action->setShortcutVisibleInContextMenu(true);
    action->setToolTip(WithKeys(tr("设置"), ShortcutOf(kCmdSettings)));
    // QMenu shows no tips unless told to, and the switch is for the whole menu, so the other items
    // show tips as well.
    menu->setToolTipsVisible(true);
    return action;
}

void CUploaderDialog::ShowAboutMenu(const QPoint& global_pos) {
    QMenu menu(this);
    QAction* about = menu.addAction(tr("关于 uploader(&A)..."));
    QAction* settings = AddSettingsItem(&menu);
    QAction* chosen = menu.exec(global_pos);
    // exec() gives null when the menu is dismissed, which equals neither action, so nothing opens.
    // The actions belong to the menu, which stays alive until this function returns.
    if (chosen == settings) {
        ShowSettings();
    } else if (chosen == about) {
        CAboutDlg dialog(this);
        dialog.exec();
    }
}

// Enabled items reflect the jobs, the selection and the run at the moment of the call; nothing
// updates them afterwards, so build a new menu for each showing. The window is also the menu's
// parent, so the returned pointer must be released before the window is destroyed, or the menu
// would be deleted twice.
std::unique_ptr<QMenu> CUploaderDialog::CreateContextMenu() {
    auto menu = std::make_unique<QMenu>(this);
    auto add = [&menu](int command, const QString& text, bool enabled = true) {
        QAction* action = menu->addAction(text);
        action->setData(command);
        action->setEnabled(enabled);
        action->setShortcut(ShortcutOf(command));
    };
    const std::vector<int> selected = SelectedJobRows();
    bool any_failed_shown = false;
    bool any_finished_shown = false;
    // These two flags look at every row the find bar lets through, selected or not, because the
    // commands they enable work on the shown rows. A failed job that is filtered out does not
    // enable the retry.
    for (int row : shown_->ShownJobRows()) {
        any_failed_shown = any_failed_shown || model_->job(row)->state == JOB_FAILED;
        any_finished_shown = any_finished_shown || model_->job(row)->state == JOB_SUCCEEDED;
    }
    const UploadJob* single = selected.size() == 1 ? model_->job(selected.front()) : nullptr;

    add(kCmdAddFolder, tr("添加目录"));
    add(kCmdAddFile, tr("添加文件"));
    menu->addSeparator();
    // Uses the same test as ToggleRun, so exactly one of the two items is enabled and clicking it
    // does what its text says.
    add(kCmdStartUpload, tr("开始上传"), !run_->busy());
    add(kCmdStopUpload, tr("停止上传"), run_->busy());
    menu->addSeparator();
    add(kCmdSelectAll, tr("全选 (Ctrl+&A)"));
    add(kCmdFind, tr("查找(&F)..."));
    add(kCmdReset, tr("重置状态"));
    // Offered where there is something to upload again; it then takes every selected job.
    const bool any_failed_selected = std::any_of(selected.begin(), selected.end(), [this](int row) {
        const UploadJob* job = model_->job(row);
        return job && !job->held && job->state == JOB_FAILED;
    });
    add(kCmdRetry, tr("重新上传"), any_failed_selected);
    add(kCmdRetryFailed, tr("重试失败的任务"), any_failed_shown);
    // Hold and release are judged separately, so a mixed selection can offer both: with one
    // waiting and one held job selected, both items are enabled.
    bool any_holdable = false;
    bool any_held = false;
    bool any_url = false;
    for (int row : selected) {
        if (const UploadJob* job = model_->job(row)) {
            any_holdable = any_holdable || (!job->held && job->state != JOB_SUCCEEDED);
            any_held = any_held || job->held;
            any_url = any_url || (job->state == JOB_SUCCEEDED && !job->url.isEmpty());
        }
    }
    add(kCmdHold, tr("暂停"), any_holdable);
    add(kCmdRelease, tr("继续"), any_held);
    menu->addSeparator();
    const bool any_job = model_->total_jobs() > 0 && !selected.empty();
    const auto add_move = [&](int command, const QString& text) {
        add(command, text, any_job);
        // add() returns nothing, so the action it has just appended is fetched as the menu's last
        // one. Its shortcut is still empty at this point, as ShortcutOf knows no move command, and
        // MoveKeys supplies it.
        QAction* action = menu->actions().back();
        action->setShortcut(MoveKeys(command));
        action->setShortcutVisibleInContextMenu(true);
    };
    add_move(kCmdMoveUp, tr("上移"));
    add_move(kCmdMoveDown, tr("下移"));
    add_move(kCmdMoveToTop, tr("移到顶部"));
    add_move(kCmdMoveToBottom, tr("移到底部"));
    menu->addSeparator();
    add(kCmdCopyUrl, tr("复制链接"), any_url);
    // single is null with no row or with several rows selected, as the command opens the folder of
    // one file.
    add(kCmdOpenFolder, tr("打开所在文件夹"), single != nullptr);
    menu->addSeparator();
    add(kCmdExportSucceeded, tr("导出成功"));
    add(kCmdExportAll, tr("导出全部"));
    menu->addSeparator();
    add(kCmdDelete, tr("删除 (Ctrl+&D)"), !selected.empty());
    add(kCmdRemoveFinished, tr("移除已完成的任务"), any_finished_shown);
    menu->addSeparator();
    AddSettingsItem(menu.get());
    return menu;
}

// The chosen item's command number travels in its data, which is why each action in
// CreateContextMenu must carry one. A dismissed menu gives null and runs nothing.
void CUploaderDialog::ShowListMenu(const QPoint& global_pos) {
    const std::unique_ptr<QMenu> menu = CreateContextMenu();
    if (QAction* chosen = menu->exec(global_pos)) {
        RunCommand(chosen->data().toInt());
    }
}

// Cancelling returns before m_userInfo is assigned and before the password store is told anything.
// True means that the dialog was confirmed, not that both keys are filled in; EnsureKeys checks
// that for itself.
bool CUploaderDialog::ShowUserInfo() {
    CUserInfoDialog dialog(m_userInfo, this);
    KeyStore* keys = keys_.get();
    const auto show_memory = [&dialog, keys] {
        if (keys) {
            dialog.ShowKeyMemory(keys->available(), keys->remembers(), keys->problem());
        } else {
            dialog.ShowKeyMemory(false, false);
        }
    };
    // Called once by hand for the state known now; the connection below repeats it when that state
    // changes.
    show_memory();
    if (keys) {
        // The store may answer while the dialog is open.
        connect(keys, &KeyStore::stateChanged, &dialog, show_memory);
        connect(keys, &KeyStore::keysRead, &dialog, &CUserInfoDialog::OfferStoredKeys);
    }
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    m_userInfo = dialog.Values();
    // An unavailable store is left untouched. Otherwise a ticked box with both keys filled in
    // saves them. In all other cases, including a ticked box with one key empty, keys the store
    // remembers are forgotten, and if it remembers none nothing is done.
    if (keys && keys->available()) {
        if (dialog.RemembersKeys() && !m_userInfo.access_key.isEmpty() &&
            !m_userInfo.secret_key.isEmpty()) {
            keys->Save(m_userInfo.access_key, m_userInfo.secret_key);
        } else if (keys->remembers()) {
            // Only an unticked box that showed ticked: before the store's first answer the box
            // says nothing about what it holds.
            keys->Forget();
        }
    }
    return true;
}

void CUploaderDialog::ShowSettings() {
    // The dialog gets a local copy, so cancelling leaves the preferences in force as they were.
    // Confirming without a change neither applies nor writes anything.
    DesktopPreferences preferences = presence_->preferences();
    SettingsDialog dialog(this, &preferences);
    // Passes on the window's own folder prompt, so a replacement set by a test is used in the
    // settings dialog too.
    dialog.choose_watch_folder = choose_folder;
    if (dialog.exec() == QDialog::Accepted && !(preferences == presence_->preferences())) {
        ApplyPreferences(preferences);
        preferences.Save(options_.preferences_file);
    }
}

// The preferences live in presence_, not in the window, so this may be called only once
// ConnectPresence has made it.
const DesktopPreferences& CUploaderDialog::preferences() const {
    return presence_->preferences();
}

// Needs both presence_ and folder_watch_, which is why ConnectPresence makes the two before its
// first call.
void CUploaderDialog::ApplyPreferences(const DesktopPreferences& preferences) {
    presence_->Apply(preferences);
    folder_watch_->Watch(preferences.watch_folders);
}

void CUploaderDialog::AddWatchedFile(const QString& path) {
    // Nobody may be there to read a message: a file that cannot be listed is left out quietly.
    QStringList refused;
    commands_->AddFiles({path}, &refused);
    // Keys are only checked here, not asked for: EnsureKeys would open a dialog with perhaps
    // nobody there to answer it. If either is empty, the file is still handed to the list but no
    // run starts.
    const bool keys = !m_userInfo.access_key.isEmpty() && !m_userInfo.secret_key.isEmpty();
    if (refused.isEmpty() && !run_->busy() && presence_->preferences().watch_start && keys) {
        follow_uploading_ = true;
        // Begins the run directly instead of through ToggleRun, which could show messages and
        // would also requeue whatever failed jobs happen to be selected.
        run_->Begin();
    }
}

// The order matters: DesktopPresence takes references to the run and the model, so both must
// exist, and the folder watch is connected before ApplyPreferences sets it watching, so that no
// early signal is lost.
void CUploaderDialog::ConnectPresence() {
    presence_ = std::make_unique<DesktopPresence>(*this, *run_, *model_);
    folder_watch_ = new FolderWatch(this);
    connect(folder_watch_, &FolderWatch::fileSettled, this, &CUploaderDialog::AddWatchedFile);
    connect(folder_watch_, &FolderWatch::missingChanged, this, &CUploaderDialog::ShowNotice);
    ApplyPreferences(DesktopPreferences::Load(options_.preferences_file));
    // Made before runLineChanged is connected, because the handler uses the label without a check.
    run_line_label_ = new QLabel(this);
    run_line_label_->setAlignment(Qt::AlignCenter);
    QFont line_font = run_line_label_->font();
    line_font.setPixelSize(12);
    run_line_label_->setFont(line_font);
    QPalette palette = run_line_label_->palette();
    palette.setColor(QPalette::WindowText, QColor(200, 200, 200));
    run_line_label_->setPalette(palette);
    run_line_label_->hide();
    connect(presence_.get(), &DesktopPresence::runLineChanged, this, [this](const QString& line) {
        run_line_label_->setText(line);
        run_line_label_->setVisible(!line.isEmpty());
        // Placed after the label is shown or hidden, so the layout is worked out with its new
        // visibility.
        PlaceCounters();
    });
    connect(presence_.get(), &DesktopPresence::stayAwakeProblem, this,
            [this](const QString& problem) {
                stay_awake_problem_ = problem;
                ShowNotice();
            });
    connect(presence_.get(), &DesktopPresence::meteredPauseChanged, this, [this](bool paused) {
        metered_pause_ = paused;
        ShowNotice();
    });
    // A problem with staying awake concerns one run, so its notice goes when that run ends. The
    // test spares a refresh when there was none.
    connect(run_.get(), &UploadRun::runEnded, this, [this] {
        if (!stay_awake_problem_.isEmpty()) {
            stay_awake_problem_.clear();
            ShowNotice();
        }
    });
    connect(presence_.get(), &DesktopPresence::showWindowRequested, this,
            [this] { BringToFront(this); });
    // Start and stop requests both use ToggleRun, so each is checked against the run first. A
    // second start request while the run is on is dropped instead of stopping it.
    connect(presence_.get(), &DesktopPresence::startRequested, this, [this] {
        if (!run_->busy()) {
            ToggleRun();
        }
    });
    connect(presence_.get(), &DesktopPresence::stopRequested, this, [this] {
        if (run_->busy()) {
            ToggleRun();
        }
    });
}

void CUploaderDialog::CopySelectedUrls() {
    const int copied = commands_->CopyUrls(SelectedJobRows());
    ShowStatus(copied > 0 ? tr("已复制 %n 个链接", nullptr, copied)
                          : tr("选中的任务中没有已上传成功的，没有复制链接"));
}

void CUploaderDialog::RetryShownFailed() {
    // All rows are gathered before Retry is called, so no job changes state while the loop is
    // still reading states.
    std::vector<int> failed;
    for (int row : shown_->ShownJobRows()) {
        if (model_->job(row)->state == JOB_FAILED) {
            failed.push_back(row);
        }
    }
    commands_->Retry(failed);
}

void CUploaderDialog::RemoveShownFinished() {
    // Passes every shown row, whatever its state; picking out the finished ones is left to
    // RemoveFinished.
    commands_->RemoveFinished(shown_->ShownJobRows());
}

void CUploaderDialog::OpenFind() {
    find_bar_->Open();
}

std::vector<int> CUploaderDialog::SelectedJobRows() const {
    // The view's row numbers follow the filter and the sorting, so they must not be used on model_
    // directly. If the find bar leaves only model rows 4 and 7, in that order, selecting the
    // second shown row gives view row 1, and this returns 7.
    return shown_->SourceRows(m_list->SelectedRows());
}

bool CUploaderDialog::EnsureKeys() {
    const auto has_keys = [this] {
        return !m_userInfo.access_key.isEmpty() && !m_userInfo.secret_key.isEmpty();
    };
    if (!has_keys()) {
        // The dialog's result is ignored on purpose: a confirmed dialog may still leave a key
        // empty, so the keys themselves are tested again. The user is asked once, not until both
        // are given.
        ShowUserInfo();
    }
    return has_keys();
}

// The checks run from the cheapest refusal to the one that bothers the user: a busy run is ended,
// then the job list must be able to record, then there must be something to upload, and only then
// are keys asked for. Each refusal returns before any job is changed.
void CUploaderDialog::ToggleRun() {
    if (run_->busy()) {
        run_->End();
        return;
    }
    if (!StoreRecords()) {
        // Outcomes that cannot be written down would be lost, URLs and all.
        tell(tr("无法开始上传：任务列表无法保存上传结果。") + u'\n' + StoreProblemText());
        return;
    }
    // Failed jobs selected go too: starting takes every selected job.
    const std::vector<int> selected = SelectedJobRows();
    // Selected failed jobs are requeued only further down, so they are counted separately here.
    // With two uploaded jobs and one failed, nothing is startable: selecting the failed one lets
    // the run go on, otherwise the message below is shown.
    const bool selected_failed = std::any_of(selected.begin(), selected.end(), [this](int row) {
        const UploadJob* job = model_->job(row);
        return job && !job->held && job->state == JOB_FAILED;
    });
    // Said before the keys are asked for: a run with nothing to upload would end at once.
    if (!run_->HasStartable() && !selected_failed) {
        inform(model_->total_jobs() == 0
                   ? tr("列表中没有文件：请先添加要上传的文件或文件夹。")
                   : tr("没有等待上传的任务：列表中的任务都已上传成功、失败或已暂停。"
                        "要再次上传失败的任务，请用“重新上传”或“重置状态”。"));
        return;
    }
    if (!EnsureKeys()) {
        return;  // nothing starts and no job changes without both keys
    }
    // Comes before Begin so that the requeued jobs are there for the run to find when it starts.
    commands_->Requeue(selected);
    follow_uploading_ = true;
    run_->Begin();
}

// The one place where menu items, and those shortcuts that go by number, turn into actions. An
// unknown number, such as the 0 that an action without data gives, does nothing.
void CUploaderDialog::RunCommand(int command) {
    switch (command) {
        case kCmdAddFolder:
            commands_->AddChosenFolder();
            break;
        case kCmdAddFile:
            commands_->AddChosenFiles();
            break;
        case kCmdStartUpload:
        case kCmdStopUpload:
            ToggleRun();
            break;
        case kCmdSelectAll:
            SelectAll();
            break;
        case kCmdDelete:
            DeleteSelected();
            break;
        case kCmdRetry:
            RetrySelected();
            break;
        case kCmdReset:
            ResetSelected();
            break;
        case kCmdExportSucceeded:
            commands_->Export(JOB_SUCCEEDED);
            break;
        case kCmdExportAll:
            // Export takes a job state to pick by; -1 is passed in its place when all jobs are
            // wanted.
            commands_->Export(-1);
            break;
        case kCmdHold:
            HoldSelected(true);
            break;
        case kCmdRelease:
            HoldSelected(false);
            break;
        case kCmdMoveUp:
            MoveSelected(UploadListModel::Move::kUp);
            break;
        case kCmdMoveDown:
            MoveSelected(UploadListModel::Move::kDown);
            break;
        case kCmdMoveToTop:
            MoveSelected(UploadListModel::Move::kToTop);
            break;
        case kCmdMoveToBottom:
            MoveSelected(UploadListModel::Move::kToBottom);
            break;
        case kCmdCopyUrl:
            CopySelectedUrls();
            break;
        case kCmdOpenFolder:
            OpenSelectedFolder();
            break;
        case kCmdSettings:
            ShowSettings();
            break;
        case kCmdFind:
            OpenFind();
            break;
        // Unlike kCmdRetry above, this and the next command ignore the selection and work on the
        // rows shown.
        case kCmdRetryFailed:
            RetryShownFailed();
            break;
        case kCmdRemoveFinished:
            RemoveShownFinished();
            break;
        default:
            break;
    }
}
