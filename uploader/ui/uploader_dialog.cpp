#include "uploader_dialog.h"

#include "about_dialog.h"
#include "bitmap_button.h"
#include "desktop_presence.h"
#include "drag_band.h"
#include "file_inspector.h"
#include "folder_watch.h"
#include "job_format.h"
#include "key_store.h"
#include "quilloncloud/engine.h"
#include "settings_dialog.h"
#include "single_instance.h"
#include "stepped_work.h"
#include "upload_list_ctrl.h"
#include "upload_list_model.h"
#include "user_info_dialog.h"
#include "window_place.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qcp = quilloncloudpublish;

namespace {

// Ctrl with the arrows moves jobs; Home and End (with Ctrl too) stay the list's own moves of the
// current row.
QKeySequence MoveKeys(int command) {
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

const QColor kBackground(27, 30, 32);
const QColor kTopBand(44, 49, 52);
const QColor kSecondBand(41, 44, 45);
const QColor kNoticeText(255, 200, 80);
const QColor kStoreNoticeBackground(74, 44, 22);
const QColor kStoreNoticeLink(140, 200, 255);

// A hand-over step ends once it has worked this long, so that the window gets its turn.
constexpr qint64 kHandOverStepMs = 20;
// Paths checked, stored and listed between two looks at the clock.
constexpr size_t kHandOverChunk = 256;
// How often kept writes of the job list are tried again.
constexpr int kStoreRetryMs = 1000;
// Paths a message about files that cannot be added names; it counts the rest.
constexpr qsizetype kRefusedNamed = 5;

// The counters' face; the classic Chinese face when installed, else the application's CJK face.
QFont CounterFont() {
    QFont font(QFontDatabase::families().contains(QStringLiteral("宋体"))
                   ? QStringLiteral("宋体")
                   : QGuiApplication::font().family());
    font.setPixelSize(22);
    font.setWeight(QFont::Black);
    return font;
}

QLabel* CounterLabel(QWidget* parent, Qt::Alignment alignment) {
    auto* label = new QLabel(parent);
    label->setAlignment(alignment | Qt::AlignVCenter);
    label->setFont(CounterFont());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    return label;
}

}  // namespace

CUploaderDialog::CUploaderDialog(const Options& options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      options_(options),
      files_(std::make_unique<FileInspector>()) {
    // Frameless: the two top bands move the window.
    new DragBand(this, kDragBandHeight);
    confirm = [this](const QString& question) {
        return QMessageBox::question(this, ProgramTitle(), question,
                                     QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };
    const auto message_box = [this](QMessageBox::Icon icon, const QString& message) {
        // Not modal: a message must not stop the run or a hand-over in progress.
        auto* box = new QMessageBox(icon, ProgramTitle(), message, QMessageBox::Ok, this);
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
        return box.clickedButton() == quit;
    };
    confirm_unsaved_quit = [this](const QString& question) {
        QMessageBox box(QMessageBox::Warning, ProgramTitle(), question, QMessageBox::NoButton,
                        this);
        box.setDefaultButton(box.addButton(tr("继续重试"), QMessageBox::RejectRole));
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
        dialog.setDefaultSuffix(QStringLiteral("txt"));
        dialog.selectFile(QStringLiteral("export.txt"));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return QString();
        }
        return dialog.selectedFiles().front();
    };

    setWindowTitle(ProgramTitle());
    setWindowIcon(QIcon(LoadArtwork(128)));
    // Centred on the primary screen until the program names the file of remembered places.
    placer_ = new WindowPlacer(this, QSize(kWidth, kHeight), QSize(kMinimumWidth, kMinimumHeight));
    setAutoFillBackground(false);
    // Tips over the list show on hover, also while another window is active.
    setAttribute(Qt::WA_AlwaysShowToolTips);

    // A timer, not a posted call, takes the steps: a step posted from a step may run in the
    // same turn as it, before the window paints.
    hand_over_timer_ = new QTimer(this);
    hand_over_timer_->setInterval(0);
    connect(hand_over_timer_, &QTimer::timeout, this, &CUploaderDialog::AddHandedOverStep);
    store_retry_timer_ = new QTimer(this);
    store_retry_timer_->setInterval(kStoreRetryMs);
    connect(store_retry_timer_, &QTimer::timeout, this, [this] { m_store.retry_pending(); });
    m_store.on_pending_changed = [this](size_t pending) { OnStorePending(pending); };
    m_store.on_state_saved = [this](const QString& path, int state) {
        emit stateRecorded(path, state);
    };

    CreateControls();
    UpdateCounters();
    SetupList();
    PlaceControls();

    QPalette tip_palette = QToolTip::palette();
    tip_palette.setColor(QPalette::ToolTipBase, QColor(192, 192, 192));
    tip_palette.setColor(QPalette::ToolTipText, Qt::black);
    QToolTip::setPalette(tip_palette);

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
        connect(shortcut, &QShortcut::activated, this,
                [this, command = command] { RunCommand(command); });
    }

    SetUpKeyboard();

    if (options_.manage_engine) {
        qcp::init_engine();
        engine_started_ = true;
    }
    // A store that can only be read still shows its jobs; one that cannot be used at all says
    // so in the notice line, and once in a message, before anything can be added.
    m_store.open_store(options_.db_path);
    if (m_store.is_open()) {
        LoadStoredJobs();
    }
    if (!StoreProblemText().isEmpty()) {
        ShowNotice();
        QTimer::singleShot(0, this, [this] {
            if (const QString problem = StoreProblemText(); !problem.isEmpty()) {
                tell(problem);
            }
        });
    }
    if (options_.key_store) {
        // Asked once, and never waited for: remembered keys arrive when the store answers,
        // unless the user has typed keys meanwhile.
        keys_ = std::make_unique<KeyStore>();
        connect(keys_.get(), &KeyStore::keysRead, this,
                [this](const QString& access_key, const QString& secret_key) {
                    if (m_userInfo.access_key.isEmpty() && m_userInfo.secret_key.isEmpty()) {
                        m_userInfo.access_key = access_key;
                        m_userInfo.secret_key = secret_key;
                    }
                });
        keys_->Read();
    }
}

CUploaderDialog::~CUploaderDialog() {
    // The list is destroyed with the QWidget part of this window, when this class is gone
    // already; its scroll bar must not call back into it.
    disconnect(m_list->verticalScrollBar(), nullptr, this, nullptr);
    // No report may reach this window once it is gone: the run ends every task it carries.
    presence_.reset();
    run_.reset();
    model_->ResetRows();
    if (engine_started_) {
        qcp::uninit_engine();
    }
    // Closing makes the kept writes it can; the window has nothing left to show them in.
    m_store.on_pending_changed = nullptr;
    m_store.on_state_saved = nullptr;
    m_store.close_store();
}

void CUploaderDialog::closeEvent(QCloseEvent* event) {
    if (UploadingRow() >= 0 && !confirm_quit()) {
        event->ignore();
        return;
    }
    // Changes that wait unsaved (a full data folder: states and URLs of finished uploads) are
    // tried once more, and lost only when the user says so.
    if (m_store.pending_writes() > 0 && !m_store.retry_pending(upload_record_store::kRetryWaitMs) &&
        !confirm_unsaved_quit(UnsavedQuitQuestion(m_store.pending_writes()))) {
        event->ignore();
        return;
    }
    // Stopping leaves each job as data.db holds it, waiting: the next run resumes it from the
    // bytes the service keeps.
    if (run_->busy()) {
        run_->End();
    }
    event->accept();
}

QString CUploaderDialog::ProgramTitle() {
    // The desktop entry's name in Chinese.
    return tr("Quilloncloud 视频上传");
}

void CUploaderDialog::CreateControls() {
    add_folder_button_ = new BitmapButton(this);
    add_folder_button_->SetBitmaps(132, 133);
    add_file_button_ = new BitmapButton(this);
    add_file_button_->SetBitmaps(154, 155);
    user_info_button_ = new BitmapButton(this);
    user_info_button_->SetBitmaps(136, 137);
    run_button_ = new BitmapButton(this);
    minimize_button_ = new BitmapButton(this);
    minimize_button_->SetBitmaps(143, 144);
    close_button_ = new BitmapButton(this);
    close_button_->SetBitmaps(141, 142);
    ShowRunBitmaps(false);

    model_ = new UploadListModel(this);
    m_list = new CUploadListCtrl(this);
    run_ = std::make_unique<UploadRun>(*model_, m_store, *files_, m_userInfo);
    connect(run_.get(), &UploadRun::activityChanged, this,
            [this] { ShowRunBitmaps(run_->busy()); });
    connect(run_.get(), &UploadRun::runEnded, this, &CUploaderDialog::runEnded);
    connect(run_.get(), &UploadRun::rowAdvanced, this, &CUploaderDialog::KeepUploadingRowInView);

    total_label_ = CounterLabel(this, Qt::AlignLeft);
    succeeded_label_ = CounterLabel(this, Qt::AlignHCenter);
    failed_label_ = CounterLabel(this, Qt::AlignRight);
    notice_label_ = new QLabel(this);
    notice_label_->setWordWrap(true);
    store_notice_ = new QLabel(this);
    store_notice_->setWordWrap(true);
    store_notice_->setTextFormat(Qt::RichText);
    store_notice_->setMargin(6);
    store_notice_->setAutoFillBackground(true);
    {
        QPalette palette = store_notice_->palette();
        palette.setColor(QPalette::WindowText, kNoticeText);
        palette.setColor(QPalette::Window, kStoreNoticeBackground);
        store_notice_->setPalette(palette);
    }
    store_notice_->hide();
    connect(store_notice_, &QLabel::linkActivated, this, &CUploaderDialog::OnNoticeLink);
    notice_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QPalette notice_palette = notice_label_->palette();
    notice_palette.setColor(QPalette::WindowText, kNoticeText);
    notice_label_->setPalette(notice_palette);
    notice_label_->hide();
    add_progress_ = new QProgressBar(this);
    add_progress_->setFormat(tr("正在添加文件 %v/%m"));
    add_progress_->setTextVisible(true);
    add_progress_->hide();

    connect(add_folder_button_, &QAbstractButton::clicked, this,
            [this] { RunCommand(kCmdAddFolder); });
    connect(add_file_button_, &QAbstractButton::clicked, this, [this] { RunCommand(kCmdAddFile); });
    connect(run_button_, &QAbstractButton::clicked, this, &CUploaderDialog::ToggleRun);
    connect(user_info_button_, &QAbstractButton::clicked, this, &CUploaderDialog::ShowUserInfo);
    connect(close_button_, &QAbstractButton::clicked, this, &QWidget::close);
    connect(minimize_button_, &QAbstractButton::clicked, this, &QWidget::showMinimized);
    connect(model_, &UploadListModel::countersChanged, this, &CUploaderDialog::UpdateCounters);
    connect(m_list, &CUploadListCtrl::filesDropped, this, &CUploaderDialog::AddDroppedPaths);
    connect(m_list, &CUploadListCtrl::contextMenuWanted, this, &CUploaderDialog::ShowListMenu);
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &CUploaderDialog::OnListScrolled);
    // Last: what it says may show in the notice line at once.
    ConnectPresence();
}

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
        default:
            return {};
    }
}

QKeySequence CUploaderDialog::UserInfoShortcut() {
    return QKeySequence(Qt::CTRL | Qt::Key_I);
}

namespace {

QString WithKeys(const QString& text, const QKeySequence& keys) {
    return QStringLiteral("%1 (%2)").arg(text, keys.toString(QKeySequence::NativeText));
}

void Describe(QWidget* widget, const QString& name, const QString& description,
              const QKeySequence& keys = {}) {
    widget->setAccessibleName(name);
    widget->setAccessibleDescription(description);
    widget->setToolTip(keys.isEmpty() ? name : WithKeys(name, keys));
}

}  // namespace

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

    // Shortcuts of this window only, as Ctrl+A and Delete.
    auto add = [this](const QKeySequence& keys, std::function<void()> act) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, std::move(act));
    };
    add(ShortcutOf(kCmdAddFile), [this] { RunCommand(kCmdAddFile); });
    add(ShortcutOf(kCmdAddFolder), [this] { RunCommand(kCmdAddFolder); });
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
}

void CUploaderDialog::ShowRunTexts(bool running) {
    if (running) {
        Describe(run_button_, tr("停止上传"), tr("停止正在进行的上传"), ShortcutOf(kCmdStopUpload));
    } else {
        Describe(run_button_, tr("开始上传"), tr("依次上传列表中等待的文件"),
                 ShortcutOf(kCmdStartUpload));
    }
}

void CUploaderDialog::PlaceControls() {
    const int right = width();
    const int bottom = height();
    QRect left_button(11, 54, 80, 30);
    for (BitmapButton* button : {add_folder_button_, add_file_button_, run_button_}) {
        button->setGeometry(left_button);
        left_button.translate(left_button.width() + 15, 0);
    }
    user_info_button_->setGeometry(right - 111, 54, 100, 30);
    // Between the run button and the user information button.
    notice_label_->setGeometry(296, 50, std::max(0, right - 111 - 10 - 296), 38);
    add_progress_->setGeometry(296, 72, std::max(0, right - 111 - 10 - 296), 16);
    // The job list's own trouble gets the whole width over the list, which gives up the height.
    int list_top = 130;
    if (!store_notice_->isHidden()) {
        const int height = store_notice_->heightForWidth(right - 2);
        store_notice_->setGeometry(1, list_top, right - 2, height);
        list_top += height;
    }
    m_list->setGeometry(1, list_top, right - 2, std::max(0, bottom - 52 - list_top));
    close_button_->setGeometry(right - 23, 6, 12, 12);
    minimize_button_->setGeometry(right - 48, 6, 12, 12);
    PlaceCounters();
}

std::array<QRect, 3> CUploaderDialog::CounterPlaces(const std::array<int, 3>& text_widths,
                                                    const QSize& client) {
    const int top = client.height() - kCounterHeight;
    std::array<int, 3> widths{};
    for (size_t i = 0; i < widths.size(); ++i) {
        widths[i] = std::max(kCounterWidth, text_widths[i]);
    }
    // The centred one grows both ways, the left one leftwards, the right one rightwards.
    const int centre = kCounterLefts[1] + kCounterWidth / 2;
    const int middle_left = centre - widths[1] / 2;
    const int left = std::max(0, std::min(kCounterLefts[0], middle_left - widths[0]));
    const int right =
        std::min(std::max(kCounterLefts[2], middle_left + widths[1]), client.width() - widths[2]);
    return {QRect(left, top, widths[0], kCounterHeight),
            QRect(middle_left, top, widths[1], kCounterHeight),
            QRect(right, top, widths[2], kCounterHeight)};
}

void CUploaderDialog::PlaceCounters() {
    const std::array<QLabel*, 3> labels = {total_label_, succeeded_label_, failed_label_};
    std::array<int, 3> text_widths{};
    for (size_t i = 0; i < labels.size(); ++i) {
        // Room for a blank between neighbours once a text outgrows its place.
        text_widths[i] =
            labels[i]->fontMetrics().horizontalAdvance(labels[i]->text()) + kCounterSpacing;
    }
    const std::array<QRect, 3> places = CounterPlaces(text_widths, size());
    // While a run is on, its line takes the footer's lowest strip.
    const bool run_line = run_line_label_ && !run_line_label_->isHidden();
    for (size_t i = 0; i < labels.size(); ++i) {
        labels[i]->setGeometry(run_line ? places[i].adjusted(0, 0, 0, -kRunLineHeight - 2)
                                        : places[i]);
    }
    if (run_line_label_) {
        run_line_label_->setGeometry(0, height() - kRunLineHeight - 2, width(), kRunLineHeight);
    }
}

void CUploaderDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceControls();
}

void CUploaderDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kBackground);
    painter.fillRect(QRect(0, 0, width(), 23), kTopBand);
    painter.fillRect(QRect(0, 23, width(), 23), kSecondBand);
    painter.drawPixmap(1, 0, LoadArtwork(131));
    painter.drawPixmap(1, 91, LoadArtwork(140));
    if (!painted_) {
        painted_ = true;
        // After the whole first pass, children included.
        QTimer::singleShot(0, this, [this] { emit firstPainted(); });
    }
}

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
    if (event->pos().y() < kDragBandHeight) {
        ShowAboutMenu(event->globalPos());
        event->accept();
        return;
    }
    QWidget::contextMenuEvent(event);
}

QAction* CUploaderDialog::AddSettingsItem(QMenu* menu) {
    QAction* action = menu->addAction(tr("设置(&S)..."));
    action->setData(kCmdSettings);
    action->setShortcut(ShortcutOf(kCmdSettings));
    action->setShortcutVisibleInContextMenu(true);
    action->setToolTip(WithKeys(tr("设置"), ShortcutOf(kCmdSettings)));
    menu->setToolTipsVisible(true);
    return action;
}

void CUploaderDialog::ShowAboutMenu(const QPoint& global_pos) {
    QMenu menu(this);
    QAction* about = menu.addAction(tr("关于 uploader(&A)..."));
    QAction* settings = AddSettingsItem(&menu);
    QAction* chosen = menu.exec(global_pos);
    if (chosen == settings) {
        ShowSettings();
    } else if (chosen == about) {
        CAboutDlg dialog(this);
        dialog.exec();
    }
}

// ---------------------------------------------------------------------------------------------
// The list

void CUploaderDialog::SetupList() {
    m_list->setModel(model_);
    model_->ResetRows();
    m_list->SetupColumns();
}

int CUploaderDialog::FindFreeRow() {
    return model_->FindFreeRow();
}

void CUploaderDialog::AddJobRow(const QString& path, int state, int error) {
    std::vector<NewJobRow> one(1);
    one[0].path = path;
    one[0].state = state;
    one[0].error = error;
    model_->AddJobs(files_->Inspect(std::move(one)));
    UpdateCounters();
}

void CUploaderDialog::LoadStoredJobs() {
    std::vector<NewJobRow> stored;
    m_store.load_jobs([&stored](const upload_record_store::stored_job& job) {
        NewJobRow row;
        row.path = job.path;
        row.state = job.state;
        row.error = job.error;
        row.url = job.url;
        row.held = job.held;
        row.identity = job.identity;
        // Never 0, which would mean "after the others" to the model.
        row.position = job.position != 0 ? job.position : -1;
        stored.push_back(std::move(row));
    });
    // One insertion for the whole list keeps a start with thousands of jobs quick. Jobs whose
    // file cannot be listed are shown as missing rather than left stored and unseen: the user
    // can remove them, and a run checks them again (the file may be back).
    model_->AddJobs(files_->InspectStored(std::move(stored)));
    UpdateCounters();
}

void CUploaderDialog::UpdateCounters() {
    total_label_->setText(tr("%n个上传任务", nullptr, model_->total_jobs()));
    succeeded_label_->setText(tr("%n个上传成功", nullptr, model_->succeeded_jobs()));
    failed_label_->setText(tr("%n个上传失败", nullptr, model_->failed_jobs()));
    PlaceCounters();
}

void CUploaderDialog::KeepUploadingRowInView(int row) {
    if (!follow_uploading_) {
        return;
    }
    const QScopedValueRollback<bool> ours(scrolling_to_upload_, true);
    m_list->scrollTo(model_->index(row, UploadListModel::kNameColumn),
                     QAbstractItemView::EnsureVisible);
}

void CUploaderDialog::OnListScrolled() {
    if (scrolling_to_upload_) {
        return;
    }
    // The user's own scrolling: away from the uploading row ends the following, back to it
    // resumes it.
    const int row = UploadingRow();
    if (row >= 0) {
        const QRect shown = m_list->visualRect(model_->index(row, UploadListModel::kNameColumn));
        follow_uploading_ = m_list->viewport()->rect().intersects(shown);
    }
}

// ---------------------------------------------------------------------------------------------
// List commands

bool CUploaderDialog::AddJob(const QString& path) {
    QStringList refused;
    const int before = model_->total_jobs();
    AddFiles({path}, &refused);
    TellRefused(refused);
    return model_->total_jobs() > before;
}

void CUploaderDialog::AddFiles(const QStringList& paths, QStringList* refused) {
    if (paths.isEmpty()) {
        return;
    }
    if (!m_store.can_take()) {
        // Listed but not stored, a job would vanish at the next start: it is refused, and said.
        store_refused_.append(paths);
        return;
    }
    std::vector<NewJobRow> candidates(size_t(paths.size()));
    for (qsizetype i = 0; i < paths.size(); ++i) {
        candidates[size_t(i)].path = paths[i];
    }
    // Checked before anything is stored: a row whose file cannot be listed would stay in
    // data.db unseen.
    std::vector<NewJobRow> listable = files_->Inspect(std::move(candidates), refused);
    if (listable.empty()) {
        return;
    }
    QStringList listable_paths;
    listable_paths.reserve(qsizetype(listable.size()));
    for (const NewJobRow& row : listable) {
        listable_paths.push_back(row.path);
    }
    // The list and data.db give each new job the same place: after every other.
    const int64_t first_position = model_->next_position();
    const std::vector<bool> added = m_store.add_files(listable_paths, first_position);
    // Refused because the store stopped taking jobs meanwhile (the disk filled up), not
    // because they were listed already.
    const bool store_refused = !m_store.can_take();
    std::vector<NewJobRow> rows;
    rows.reserve(listable.size());
    for (size_t i = 0; i < listable.size(); ++i) {
        if (added[i]) {
            listable[i].position = first_position + int64_t(i);
            rows.push_back(std::move(listable[i]));
        } else if (store_refused) {
            store_refused_.push_back(listable_paths[qsizetype(i)]);
        }
    }
    model_->AddJobs(std::move(rows));
    UpdateCounters();
}

void CUploaderDialog::AddFolderFiles(const QString& folder, QStringList* refused) {
    // Names only: the directory's file records (and the copies QDir caches) are gone before
    // the store and the list grow, which keeps the peak of a large folder low.
    const QStringList paths = [&folder] {
        const QStringList names =
            QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
        QStringList full;
        full.reserve(names.size());
        for (const QString& name : names) {
            full.push_back(prefix + name);
        }
        return full;
    }();
    m_list->setUpdatesEnabled(false);
    AddFiles(paths, refused);
    m_list->setUpdatesEnabled(true);
}

void CUploaderDialog::AddFolder(const QString& folder) {
    QStringList refused;
    AddFolderFiles(folder, &refused);
    TellRefused(refused);
}

void CUploaderDialog::AddDroppedPaths(const QStringList& paths) {
    // A dropped folder may hold 100,000 files, and so may a drop of a whole folder's files: such
    // a drop goes in steps like the add-folder command, in the order dropped, its first step at
    // once. A few files go in at once.
    const bool many = size_t(paths.size()) > kHandOverChunk ||
                      std::any_of(paths.begin(), paths.end(),
                                  [](const QString& path) { return QFileInfo(path).isDir(); });
    if (many) {
        AddHandedOverPaths(paths);
        AddHandedOverStep();
        return;
    }
    QStringList refused;
    AddFiles(paths, &refused);
    TellRefused(refused);
}

void CUploaderDialog::TellRefused(const QStringList& refused) {
    const auto named = [](const QStringList& paths) {
        QString list;
        for (qsizetype i = 0; i < std::min(paths.size(), kRefusedNamed); ++i) {
            list += u'\n' + paths[i];
        }
        if (paths.size() > kRefusedNamed) {
            list += QStringLiteral("\n……");
        }
        return list;
    };
    if (!store_refused_.isEmpty()) {
        QStringList paths;
        paths.swap(store_refused_);
        const QString why = StoreProblemText().isEmpty() ? StoreReasonWords() : StoreProblemText();
        tell(tr("有 %n 个文件未添加：任务列表现在无法保存新任务。", nullptr, int(paths.size())) +
             u'\n' + why + named(paths));
        emit filesRefused(int(paths.size()));
    }
    if (refused.isEmpty()) {
        return;
    }
    emit filesRefused(int(refused.size()));
    QString message;
    if (refused.size() == 1) {
        message = tr("无法添加“%1”：文件不存在、不可读或不是普通文件。").arg(refused.front());
    } else {
        message = tr("有 %n 个文件无法添加：文件不存在、不可读或不是普通文件。", nullptr,
                     int(refused.size())) +
                  named(refused);
    }
    tell(message);
}

void CUploaderDialog::AddHandedOverPaths(const QStringList& paths) {
    handed_over_.insert(handed_over_.end(), paths.begin(), paths.end());
    handed_over_known_ += size_t(paths.size());
    if (!handed_over_.empty()) {
        ShowAddProgress();
        hand_over_timer_->start();
    }
}

void CUploaderDialog::ShowAddProgress() {
    add_progress_->setMaximum(int(std::min<size_t>(handed_over_known_, INT_MAX)));
    add_progress_->setValue(int(std::min<size_t>(handed_over_done_, INT_MAX)));
    add_progress_->show();
}

bool CUploaderDialog::ListFolderStep(const QElapsedTimer& working) {
    while (working.elapsed() < kHandOverStepMs) {
        if (!listing_->hasNext()) {
            // Its files take its place in the queue, in name order (QDir::Name's order).
            std::sort(listed_.begin(), listed_.end());
            for (auto path = listed_.rbegin(); path != listed_.rend(); ++path) {
                handed_over_.push_front(std::move(*path));
            }
            handed_over_known_ += listed_.size();
            listed_ = {};
            listing_.reset();
            return true;
        }
        for (int i = 0; i < 1024 && listing_->hasNext(); ++i) {
            listed_.push_back(listing_->next());
        }
    }
    return false;
}

void CUploaderDialog::AddHandedOverStep() {
    QElapsedTimer working;
    working.start();
    m_list->setUpdatesEnabled(false);
    // A folder of 100,000 files is listed over several steps too.
    while ((listing_ || !handed_over_.empty()) && working.elapsed() < kHandOverStepMs) {
        if (listing_ && !ListFolderStep(working)) {
            break;
        }
        QStringList files;
        while (!handed_over_.empty() && size_t(files.size()) < kHandOverChunk) {
            QString path = std::move(handed_over_.front());
            handed_over_.pop_front();
            if (QFileInfo(path).isDir()) {
                listing_ = std::make_unique<QDirIterator>(
                    path, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
                ++handed_over_done_;
                break;
            }
            files.push_back(std::move(path));
        }
        handed_over_done_ += size_t(files.size());
        AddFiles(files, &handed_over_refused_);
    }
    m_list->setUpdatesEnabled(true);
    if (listing_ || !handed_over_.empty()) {
        ShowAddProgress();
        return;
    }
    hand_over_timer_->stop();
    add_progress_->hide();
    handed_over_known_ = handed_over_done_ = 0;
    QStringList refused;
    refused.swap(handed_over_refused_);
    TellRefused(refused);
}

void CUploaderDialog::OnStorePending(size_t pending) {
    if (pending > 0) {
        store_retry_timer_->start();
    } else {
        store_retry_timer_->stop();
    }
    ShowNotice();
}

void CUploaderDialog::SetHandOverProblem(const QString& problem) {
    hand_over_problem_ = problem;
    ShowNotice();
}

namespace {

constexpr char kMoveAsideLink[] = "move-aside";
constexpr char kStoreProblemLink[] = "store-problem";

}  // namespace

QString CUploaderDialog::StoreProblemText() const {
    using kind = upload_record_store::problem_kind;
    const kind problem = m_store.problem();
    const bool readable = m_store.is_open();
    // Only what keeps the list from being read or written at all; a write that waits for
    // another program, or fails now and then, is the pending line's business.
    if (readable && !m_store.read_only() && problem != kind::damaged) {
        return {};
    }
    if (!readable && problem == kind::none) {
        return {};
    }
    const QString where = QDir::toNativeSeparators(QFileInfo(options_.db_path).absoluteFilePath());
    switch (problem) {
        case kind::folder:
            return tr("任务列表无法使用：%1 是一个文件夹，不是任务列表文件。可以把它移到一旁并"
                      "新建任务列表（文件夹原样保留），或把它移走后重新启动。")
                .arg(where);
        case kind::damaged:
            return tr("任务列表文件已损坏：%1。它不会被改写，列表中只有读得出的任务。可以把它移到"
                      "一旁并新建任务列表（原文件原样保留在旁边），或从备份恢复后重新启动。")
                .arg(where);
        case kind::read_only:
            return readable ? tr("任务列表只能查看，不能添加任务或保存更改：%1 所在的位置只读。"
                                 "请让该文件夹可写，或用 --data-dir 指定一个可写的文件夹，"
                                 "然后重新启动。")
                                  .arg(where)
                            : tr("无法创建任务列表：%1 所在的位置只读。请让该文件夹可写，或用 "
                                 "--data-dir 指定一个可写的文件夹，然后重新启动。")
                                  .arg(where);
        case kind::full:
            return readable ? tr("磁盘已满，任务列表只能查看，不能添加任务或保存更改：%1。"
                                 "请腾出磁盘空间，然后重新启动上传工具。")
                                  .arg(where)
                            : tr("磁盘已满，无法创建任务列表：%1。请腾出磁盘空间，然后重新启动"
                                 "上传工具。")
                                  .arg(where);
        case kind::no_access:
            return tr("没有权限读写任务列表：%1。请检查该文件及其文件夹的权限，然后重新启动。")
                .arg(where);
        default:
            return tr("无法打开任务列表：%1。请检查该文件夹是否存在、磁盘是否正常，然后重新启动。")
                .arg(where);
    }
}

QString CUploaderDialog::StoreReasonWords() const {
    using kind = upload_record_store::problem_kind;
    switch (m_store.problem()) {
        case kind::none:
        case kind::busy:
            return tr("data.db 被占用或无法写入");
        case kind::full:
            return tr("磁盘已满");
        case kind::read_only:
            return tr("data.db 所在的位置只读");
        case kind::no_access:
            return tr("没有写入 data.db 的权限");
        case kind::damaged:
            return tr("data.db 已损坏");
        default:
            return tr("data.db 无法写入");
    }
}

bool CUploaderDialog::StoreRecords() const {
    return m_store.can_record();
}

void CUploaderDialog::OnNoticeLink(const QString& link) {
    if (link == QLatin1String(kMoveAsideLink)) {
        if (confirm(StoreProblemText() + u'\n' +
                    tr("要把它移到一旁并新建任务列表吗？列表中现有的任务会保存到新的任务列表。"))) {
            MoveStoreAside();
        }
    } else if (link == QLatin1String(kStoreProblemLink)) {
        tell(StoreProblemText());
    }
}

bool CUploaderDialog::MoveStoreAside() {
    using kind = upload_record_store::problem_kind;
    if (m_store.problem() != kind::damaged && m_store.problem() != kind::folder) {
        return false;
    }
    const QString db = QFileInfo(options_.db_path).absoluteFilePath();
    // A new name that nothing holds yet: the original is kept whole, never replaced.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = db + QStringLiteral(".unusable-") + stamp;
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo::exists(aside + QStringLiteral("-wal"));
         ++n) {
        aside = db + QStringLiteral(".unusable-%1-%2").arg(stamp).arg(n);
    }
    // The jobs the window lists go into the new file; what the old one kept unwritten is
    // among them.
    m_store.forget_pending();
    m_store.close_store();
    const auto move = [](const QString& from, const QString& to) {
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) ==
               0;
    };
    const auto reopen = [this] {
        m_store.open_store(options_.db_path);
        ShowNotice();
    };
    if (!move(db, aside)) {
        const int error = errno;
        reopen();
        tell(tr("无法把 %1 移到一旁：%2").arg(db, QString::fromLocal8Bit(std::strerror(error))));
        return false;
    }
    // Its write-ahead log goes with it: left here, SQLite would read it into the new file.
    for (const QString& suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFileInfo::exists(db + suffix) && !move(db + suffix, aside + suffix)) {
            const int error = errno;
            move(aside, db);
            reopen();
            tell(tr("无法把 %1 移到一旁：%2")
                     .arg(db + suffix, QString::fromLocal8Bit(std::strerror(error))));
            return false;
        }
    }
    if (!m_store.open_store(options_.db_path)) {
        ShowNotice();
        tell(tr("已把 %1 移到 %2，但无法新建任务列表。").arg(db, aside) + u'\n' +
             StoreProblemText());
        return false;
    }
    int carried = 0;
    {
        upload_record_store::batch group(m_store);
        for (int row = 0; row < model_->rowCount(); ++row) {
            const UploadJob* job = model_->job(row);
            if (!job || !m_store.add_file(job->path)) {
                continue;
            }
            ++carried;
            m_store.set_position(job->path, job->position);
            // Only finished outcomes are kept, as ever; the rest waits for the next run.
            const bool finished = job->state == JOB_SUCCEEDED || job->state == JOB_FAILED;
            if (finished) {
                m_store.set_state(job->path, job->state, job->error,
                                  std::string_view(job->url.toUtf8().toStdString()));
            }
            if (job->held) {
                m_store.set_held(job->path, true);
            }
        }
    }
    ShowNotice();
    inform(tr("已把无法使用的任务列表移到 %1（原样保留），并新建了任务列表，其中保存了列表中的 %n "
              "个任务。",
              nullptr, carried)
               .arg(aside));
    return true;
}

QString CUploaderDialog::UnsavedQuitQuestion(size_t pending) const {
    return tr("任务列表有 %n 项更改无法保存（%1），其中可能有上传结果和链接。现在退出，这些更改"
              "将丢失。",
              nullptr, int(std::min<size_t>(pending, INT_MAX)))
        .arg(StoreReasonWords());
}

void CUploaderDialog::ShowNotice() {
    const QString store_problem = StoreProblemText();
    const bool store_notice_shown = !store_notice_->isHidden();
    if (!store_problem.isEmpty()) {
        using kind = upload_record_store::problem_kind;
        const bool movable =
            m_store.problem() == kind::damaged || m_store.problem() == kind::folder;
        store_notice_->setText(store_problem.toHtmlEscaped() +
                               QStringLiteral(" <a href=\"%1\" style=\"color:%3\">%2</a>")
                                   .arg(QLatin1String(movable ? kMoveAsideLink : kStoreProblemLink),
                                        movable ? tr("移到一旁并新建任务列表…") : tr("详情…"),
                                        kStoreNoticeLink.name()));
        // SQLite's and the system's own words, for whoever looks into it.
        store_notice_->setToolTip(m_store.problem_detail());
    }
    store_notice_->setVisible(!store_problem.isEmpty());
    if (store_notice_shown != !store_problem.isEmpty()) {
        PlaceControls();
    }
    QStringList lines;
    QStringList details;
    if (const size_t pending = m_store.pending_writes(); pending > 0) {
        const int count = int(std::min<size_t>(pending, INT_MAX));
        lines.push_back((m_store.can_record()
                             ? tr("任务列表有 %n 项更改尚未保存（%1），正在重试", nullptr, count)
                             : tr("任务列表有 %n 项更改无法保存（%1）", nullptr, count))
                            .arg(StoreReasonWords()));
        details.push_back(m_store.pending_reason());
    }
    if (!hand_over_problem_.isEmpty()) {
        lines.push_back(tr("无法接收再次启动时转交的文件"));
        details.push_back(hand_over_problem_);
    }
    if (!stay_awake_problem_.isEmpty()) {
        lines.push_back(tr("无法阻止系统在上传时休眠，上传照常进行"));
        details.push_back(stay_awake_problem_);
    }
    if (folder_watch_) {
        for (const QString& folder : folder_watch_->missing()) {
            lines.push_back(tr("自动上传目录不在了：%1，它回来后继续监视").arg(folder));
        }
    }
    notice_label_->setText(lines.join(u'\n'));
    for (QString& detail : details) {
        detail = detail.toHtmlEscaped();
    }
    notice_label_->setToolTip(
        details.isEmpty() ? QString() : QStringLiteral("<p>%1</p>").arg(details.join(u"<br>")));
    notice_label_->setVisible(!lines.isEmpty());
}

void CUploaderDialog::SelectAll() {
    m_list->selectAll();
}

void CUploaderDialog::DeleteSelected() {
    std::vector<int> rows = m_list->SelectedRows();
    if (rows.empty() || !confirm(tr("您确定要删除所有选中的上传任务?"))) {
        return;
    }
    // An uploading job's task ends first, so that none of its reports outlives the job.
    bool deleted_uploading = false;
    for (int row : rows) {
        if (UploadJob* job = model_->job(row); job && job->state == JOB_UPLOADING) {
            run_->ReleaseTask(*job);
            deleted_uploading = true;
        }
    }
    m_list->clearSelection();
    // From the bottom up, a run of neighbouring rows at a time: the rows above keep their
    // numbers, and jobs added meanwhile go below every selected row.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const size_t total = rows.size();
    auto step = [this, rows = std::move(rows), total](std::chrono::milliseconds budget) mutable {
        QElapsedTimer working;
        working.start();
        upload_record_store::batch group(m_store);
        while (!rows.empty() && working.elapsed() < budget.count()) {
            size_t begin = rows.size() - 1;
            while (begin > 0 && rows[begin - 1] == rows[begin] - 1 && rows.size() - begin < 256) {
                --begin;
            }
            const std::vector<int> run(rows.begin() + qsizetype(begin), rows.end());
            rows.resize(begin);
            QStringList paths;
            for (const auto& job : model_->RemoveRows(run)) {
                paths.push_back(job->path);
            }
            m_store.remove_files(paths);
        }
        UpdateCounters();
        return SteppedWork::Progress{total - rows.size(), total, rows.empty()};
    };
    RunListWork(tr("正在删除上传任务..."), std::move(step), [this, deleted_uploading](bool) {
        if (!deleted_uploading) {
            return;
        }
        if (run_->running()) {
            run_->StartNextJob();
        } else {
            ShowRunBitmaps(run_->busy());
        }
    });
}

void CUploaderDialog::ResetSelected() {
    const std::vector<int> rows = m_list->SelectedRows();
    if (rows.empty() || !confirm(tr("您确定要重置所有选中的上传任务状态吗?"))) {
        return;
    }
    if (run_->running()) {
        run_->End();
    }
    // Rows keep their numbers meanwhile: the progress dialog keeps the list from being edited,
    // and new jobs only ever go below the existing ones.
    size_t next = 0;
    auto step = [this, rows, next](std::chrono::milliseconds budget) mutable {
        QElapsedTimer working;
        working.start();
        upload_record_store::batch group(m_store);
        for (; next < rows.size() && (next % 64 != 0 || working.elapsed() < budget.count());
             ++next) {
            const int row = rows[next];
            UploadJob* job = model_->job(row);
            if (!job) {
                continue;
            }
            // A job retried outside the run may still upload; it must not finish after its
            // reset.
            run_->ReleaseTask(*job);
            model_->ClearSpeedText(row);
            model_->SetState(row, JOB_WAITING, 0);
            m_store.set_state(job->path, JOB_WAITING, 0);
        }
        UpdateCounters();
        return SteppedWork::Progress{next, rows.size(), next >= rows.size()};
    };
    RunListWork(tr("正在重置上传任务..."), std::move(step), {});
}

void CUploaderDialog::RunListWork(const QString& label, SteppedWork::Step step,
                                  std::function<void(bool cancelled)> finished) {
    auto* work = new SteppedWork(this, label, std::move(step));
    list_work_ = work;
    connect(work, &SteppedWork::finished, this, [this, finished](bool cancelled) {
        list_work_ = nullptr;
        if (finished) {
            finished(cancelled);
        }
        emit listWorkFinished(cancelled);
    });
    work->Start();
}

void CUploaderDialog::RetrySelected() {
    const std::vector<int> rows = m_list->SelectedRows();
    if (rows.size() != 1) {
        return;
    }
    UploadJob* job = model_->job(rows.front());
    if (!job || job->state != JOB_FAILED || job->held) {
        return;
    }
    if (!StoreRecords()) {
        tell(tr("无法开始上传：任务列表无法保存上传结果。") + u'\n' + StoreProblemText());
        return;
    }
    if (!EnsureKeys()) {
        return;
    }
    model_->SetState(rows.front(), JOB_WAITING, 0);
    m_store.set_state(job->path, JOB_WAITING, 0);
    StartJob(rows.front());
}

void CUploaderDialog::HoldSelected(bool hold) {
    bool stopped_upload = false;
    upload_record_store::batch group(m_store);
    for (int row : m_list->SelectedRows()) {
        UploadJob* job = model_->job(row);
        if (!job || job->held == hold || (hold && job->state == JOB_SUCCEEDED)) {
            continue;
        }
        if (hold && job->state == JOB_UPLOADING) {
            // Stopped like any upload: what the service holds stays for the release.
            run_->StopJob(row);
            stopped_upload = true;
        }
        job->held = hold;
        m_store.set_held(job->path, hold);
        model_->RefreshWholeRow(row);
    }
    // The run moves on past a held job, and picks up a released one when it has nothing to do.
    if (run_->running() && (stopped_upload || (!hold && run_->UploadingRow() < 0))) {
        run_->StartNextJob();
    }
}

void CUploaderDialog::MoveSelected(UploadListModel::Move move) {
    std::vector<UploadListModel::MovedJob> moved;
    const std::vector<int> rows = model_->MoveJobs(m_list->SelectedRows(), move, &moved);
    {
        upload_record_store::batch group(m_store);
        for (const auto& job : moved) {
            m_store.set_position(job.path, job.position);
        }
    }
    if (moved.empty()) {
        return;
    }
    // The selection follows the jobs, and the first of them stays in view.
    QItemSelection selection;
    for (int row : rows) {
        selection.select(model_->index(row, 0), model_->index(row, model_->columnCount() - 1));
    }
    m_list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (!rows.empty()) {
        m_list->selectionModel()->setCurrentIndex(model_->index(rows.front(), 0),
                                                  QItemSelectionModel::NoUpdate);
        m_list->scrollTo(model_->index(rows.front(), UploadListModel::kNameColumn));
    }
}

void CUploaderDialog::CopySelectedUrls() {
    QStringList urls;
    for (int row : m_list->SelectedRows()) {
        const UploadJob* job = model_->job(row);
        if (job && job->state == JOB_SUCCEEDED && !job->url.isEmpty()) {
            urls.push_back(job->url);
        }
    }
    if (!urls.isEmpty()) {
        QGuiApplication::clipboard()->setText(urls.join(u'\n'));
    }
}

void CUploaderDialog::OpenSelectedFolder() {
    const std::vector<int> rows = m_list->SelectedRows();
    const UploadJob* job = rows.size() == 1 ? model_->job(rows.front()) : nullptr;
    if (job) {
        open_url(QUrl::fromLocalFile(QFileInfo(job->path).absolutePath()));
    }
}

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
    DesktopPreferences preferences = presence_->preferences();
    SettingsDialog dialog(this, &preferences);
    dialog.choose_watch_folder = choose_folder;
    if (dialog.exec() == QDialog::Accepted && !(preferences == presence_->preferences())) {
        ApplyPreferences(preferences);
        preferences.Save(options_.preferences_file);
    }
}

const DesktopPreferences& CUploaderDialog::preferences() const {
    return presence_->preferences();
}

void CUploaderDialog::ApplyPreferences(const DesktopPreferences& preferences) {
    presence_->Apply(preferences);
    folder_watch_->Watch(preferences.watch_folders);
}

void CUploaderDialog::AddWatchedFile(const QString& path) {
    // Nobody may be there to read a message: a file that cannot be listed is left out quietly.
    QStringList refused;
    AddFiles({path}, &refused);
    const bool keys = !m_userInfo.access_key.isEmpty() && !m_userInfo.secret_key.isEmpty();
    if (refused.isEmpty() && !run_->busy() && presence_->preferences().watch_start && keys) {
        follow_uploading_ = true;
        run_->Begin();
    }
}

void CUploaderDialog::ConnectPresence() {
    presence_ = std::make_unique<DesktopPresence>(*this, *run_, *model_);
    folder_watch_ = new FolderWatch(this);
    connect(folder_watch_, &FolderWatch::fileSettled, this, &CUploaderDialog::AddWatchedFile);
    connect(folder_watch_, &FolderWatch::missingChanged, this, &CUploaderDialog::ShowNotice);
    ApplyPreferences(DesktopPreferences::Load(options_.preferences_file));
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
        PlaceCounters();
    });
    connect(presence_.get(), &DesktopPresence::stayAwakeProblem, this,
            [this](const QString& problem) {
                stay_awake_problem_ = problem;
                ShowNotice();
            });
    connect(run_.get(), &UploadRun::runEnded, this, [this] {
        if (!stay_awake_problem_.isEmpty()) {
            stay_awake_problem_.clear();
            ShowNotice();
        }
    });
    connect(presence_.get(), &DesktopPresence::showWindowRequested, this,
            [this] { BringToFront(this); });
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

namespace {

// The export's own thread and what it has done; whoever drops the last reference waits for it.
struct ExportThread {
    // Set before done.
    upload_record_store::export_result result;
    bool exported = false;
    std::atomic<size_t> written{0};
    std::atomic<size_t> total{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread thread;
    ~ExportThread() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
    }
};

}  // namespace

QString CUploaderDialog::ExportFailureText(const QString& path,
                                           const upload_record_store::export_result& result) const {
    QString why;
    switch (result.system_error) {
        case 0:
            why = tr("读取任务列表时出错（%1）").arg(result.reason);
            break;
        case ENOENT:
        case ENOTDIR:
            why = tr("所选的文件夹不存在");
            break;
        case ENOSPC:
        case EDQUOT:
            why = tr("磁盘已满");
            break;
        case EACCES:
        case EPERM:
            why = tr("没有写入该位置的权限");
            break;
        case EROFS:
            why = tr("该位置只读");
            break;
        case EISDIR:
            why = tr("所选的是一个文件夹");
            break;
        default:
            why = result.reason;
            break;
    }
    return tr("导出失败：%1。没有留下不完整的文件。\n%2").arg(why, QDir::toNativeSeparators(path));
}

void CUploaderDialog::ExportStored(int state_filter) {
    const QString path = choose_export_file();
    if (path.isEmpty()) {
        return;
    }
    const QString source = m_store.file_for_export();
    if (source.isEmpty()) {
        tell(tr("无法导出：任务列表无法读取。") + u'\n' + StoreProblemText());
        return;
    }
    // Read from a connection of its own on another thread: 100,000 lines take a while, and
    // the window goes on meanwhile.
    auto exporting = std::make_shared<ExportThread>();
    exporting->thread = std::thread([exporting = exporting.get(), source, path, state_filter] {
        exporting->exported = upload_record_store::export_file(
            source, path, state_filter,
            [exporting](size_t written, size_t total) {
                exporting->written = written;
                exporting->total = total;
                return !exporting->stop;
            },
            &exporting->result);
        exporting->done = true;
    });
    auto step = [exporting](std::chrono::milliseconds budget) {
        // Waits for the thread a slice at most, so that a short export shows no dialog.
        QElapsedTimer waiting;
        waiting.start();
        while (!exporting->done && waiting.elapsed() < budget.count()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return SteppedWork::Progress{exporting->written, exporting->total, exporting->done};
    };
    RunListWork(tr("正在导出上传任务..."), std::move(step),
                [this, exporting, path](bool cancelled) {
                    exporting->stop = true;
                    if (cancelled || !exporting->done) {
                        return;  // the thread removes what it wrote
                    }
                    if (exporting->exported) {
                        inform(tr("已导出 %n 行到 %1", nullptr,
                                  int(std::min<size_t>(exporting->result.lines, INT_MAX)))
                                   .arg(QDir::toNativeSeparators(path)));
                    } else {
                        tell(ExportFailureText(path, exporting->result));
                    }
                });
}

std::unique_ptr<QMenu> CUploaderDialog::CreateContextMenu() {
    auto menu = std::make_unique<QMenu>(this);
    auto add = [&menu](int command, const QString& text, bool enabled = true) {
        QAction* action = menu->addAction(text);
        action->setData(command);
        action->setEnabled(enabled);
        action->setShortcut(ShortcutOf(command));
    };
    const std::vector<int> selected = m_list->SelectedRows();
    const UploadJob* single = selected.size() == 1 ? model_->job(selected.front()) : nullptr;

    add(kCmdAddFolder, tr("添加目录"));
    add(kCmdAddFile, tr("添加文件"));
    menu->addSeparator();
    add(kCmdStartUpload, tr("开始上传"), !run_->busy());
    add(kCmdStopUpload, tr("停止上传"), run_->busy());
    menu->addSeparator();
    add(kCmdSelectAll, tr("全选 (Ctrl+&A)"));
    add(kCmdReset, tr("重置状态"));
    add(kCmdRetry, tr("重新上传"), single && single->state == JOB_FAILED && !single->held);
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
    add(kCmdOpenFolder, tr("打开所在文件夹"), single != nullptr);
    menu->addSeparator();
    add(kCmdExportSucceeded, tr("导出成功"));
    add(kCmdExportAll, tr("导出全部"));
    menu->addSeparator();
    add(kCmdDelete, tr("删除 (Ctrl+&D)"), !selected.empty());
    menu->addSeparator();
    AddSettingsItem(menu.get());
    return menu;
}

void CUploaderDialog::ShowListMenu(const QPoint& global_pos) {
    const std::unique_ptr<QMenu> menu = CreateContextMenu();
    if (QAction* chosen = menu->exec(global_pos)) {
        RunCommand(chosen->data().toInt());
    }
}

void CUploaderDialog::RunCommand(int command) {
    switch (command) {
        case kCmdAddFolder: {
            // In steps: a folder of 100,000 files must not hold the window.
            const QString folder = choose_folder();
            if (!folder.isEmpty()) {
                AddHandedOverPaths({folder});
            }
            break;
        }
        case kCmdAddFile: {
            const QStringList files = choose_files();
            if (!files.isEmpty()) {
                QStringList refused;
                AddFiles(files, &refused);
                TellRefused(refused);
            }
            break;
        }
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
            ExportStored(JOB_SUCCEEDED);
            break;
        case kCmdExportAll:
            ExportStored(-1);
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
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// The upload run

void CUploaderDialog::ShowRunBitmaps(bool running) {
    ShowRunTexts(running);
    if (running) {
        run_button_->SetBitmaps(151, 152);
    } else {
        run_button_->SetBitmaps(138, 139);
    }
}

bool CUploaderDialog::EnsureKeys() {
    const auto has_keys = [this] {
        return !m_userInfo.access_key.isEmpty() && !m_userInfo.secret_key.isEmpty();
    };
    if (!has_keys()) {
        ShowUserInfo();
    }
    return has_keys();
}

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
    // Said before the keys are asked for: a run with nothing to upload would end at once.
    if (!run_->HasStartable()) {
        inform(model_->total_jobs() == 0
                   ? tr("列表中没有文件：请先添加要上传的文件或文件夹。")
                   : tr("没有等待上传的任务：列表中的任务都已上传成功、失败或已暂停。"
                        "要再次上传失败的任务，请用“重新上传”或“重置状态”。"));
        return;
    }
    if (!EnsureKeys()) {
        return;  // nothing starts and no job changes without both keys
    }
    follow_uploading_ = true;
    run_->Begin();
}

void CUploaderDialog::StartNextJob() {
    run_->StartNextJob();
}

bool CUploaderDialog::StartJob(int row) {
    return run_->StartJob(row);
}

bool CUploaderDialog::StopJob(int row) {
    return run_->StopJob(row);
}

void CUploaderDialog::StopAllJobs() {
    run_->StopAllJobs();
}

int CUploaderDialog::UploadingRow() const {
    return run_->UploadingRow();
}

void ConnectHandOver(SingleInstance& instance, CUploaderDialog& dialog) {
    QObject::connect(&instance, &SingleInstance::raiseRequested, &dialog,
                     [&dialog] { BringToFront(&dialog); });
    QObject::connect(&instance, &SingleInstance::pathsRequested, &dialog,
                     &CUploaderDialog::AddHandedOverPaths);
    if (!instance.problem().isEmpty()) {
        dialog.SetHandOverProblem(instance.problem());
    }
}
