#include "uploader_dialog.h"

#include "bitmap_button.h"
#include "desktop_presence.h"
#include "drag_band.h"
#include "file_inspector.h"
#include "find_bar.h"
#include "folder_watch.h"
#include "job_filter_model.h"
#include "job_list_commands.h"
#include "key_store.h"
#include "quilloncloud/engine.h"
#include "resize_grips.h"
#include "single_instance.h"
#include "store_messages.h"
#include "upload_list_ctrl.h"
#include "upload_list_model.h"
#include "window_place.h"
#include "work_progress_dialog.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <climits>

namespace qcp = quilloncloudpublish;

namespace {

const QColor kBackground(27, 30, 32);
const QColor kTopBand(44, 49, 52);
const QColor kSecondBand(41, 44, 45);
const QColor kNoticeText(255, 200, 80);
const QColor kStoreNoticeBackground(74, 44, 22);

// How often kept writes of the job list are tried again.
constexpr int kStoreRetryMs = 1000;
// How long what a command did stays in the notice line.
constexpr int kStatusMs = 5000;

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
    // Frameless: the two top bands move the window, and a double click on them maximises it.
    new DragBand(this, kDragBandHeight, true);
    SetUpPrompts();

    setWindowTitle(ProgramTitle());
    setWindowIcon(QIcon(LoadArtwork(128)));
    // Centred on the primary screen until the program names the file of remembered places.
    placer_ = new WindowPlacer(this, QSize(kWidth, kHeight), QSize(kMinimumWidth, kMinimumHeight));
    setAutoFillBackground(false);
    // Tips over the list show on hover, also while another window is active.
    setAttribute(Qt::WA_AlwaysShowToolTips);

    store_retry_timer_ = new QTimer(this);
    store_retry_timer_->setInterval(kStoreRetryMs);
    connect(store_retry_timer_, &QTimer::timeout, this, [this] { m_store.retry_pending(); });
    m_store.on_pending_changed = [this](size_t pending) { OnStorePending(pending); };
    m_store.on_state_saved = [this](const QString& path, JobState state) {
        emit stateRecorded(path, state);
    };

    CreateControls();
    UpdateCounters();
    SetupList();
    PlaceControls();
    // Last, so that the edges and corners lie over every control.
    new ResizeGrips(this);

    QPalette tip_palette = QToolTip::palette();
    tip_palette.setColor(QPalette::ToolTipBase, QColor(192, 192, 192));
    tip_palette.setColor(QPalette::ToolTipText, Qt::black);
    QToolTip::setPalette(tip_palette);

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
    // A drag of a column's edge just before quitting is kept too.
    if (columns_timer_ && columns_timer_->isActive()) {
        StoreColumns();
    }
    // No report may reach this window once it is gone: the run ends every task it carries.
    presence_.reset();
    commands_.reset();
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
        !confirm_unsaved_quit(
            StoreMessages::UnsavedQuitQuestion(m_store, m_store.pending_writes()))) {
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
    shown_ = new JobFilterModel(*model_, this);
    m_list = new CUploadListCtrl(this);
    find_bar_ = new FindBar(*model_, *shown_, this);
    connect(find_bar_, &FindBar::visibilityChanged, this, &CUploaderDialog::PlaceControls);
    connect(find_bar_, &FindBar::done, m_list, [this] { m_list->setFocus(); });
    status_timer_ = new QTimer(this);
    status_timer_->setSingleShot(true);
    status_timer_->setInterval(kStatusMs);
    connect(status_timer_, &QTimer::timeout, this, [this] {
        status_.clear();
        ShowNotice();
    });
    run_ = std::make_unique<UploadRun>(*model_, m_store, *files_, m_userInfo);
    connect(run_.get(), &UploadRun::activityChanged, this,
            [this] { ShowRunBitmaps(run_->busy()); });
    connect(run_.get(), &UploadRun::runEnded, this, &CUploaderDialog::runEnded);
    connect(run_.get(), &UploadRun::rowAdvanced, this, &CUploaderDialog::KeepUploadingRowInView);
    JobListCommands::Asks asks;
    // Through the window's own members, which a test may replace at any time.
    asks.confirm = [this](const QString& question) { return confirm(question); };
    asks.tell = [this](const QString& message) { tell(message); };
    asks.inform = [this](const QString& message) { inform(message); };
    asks.choose_files = [this] { return choose_files(); };
    asks.choose_folder = [this] { return choose_folder(); };
    asks.choose_export_file = [this] { return choose_export_file(); };
    asks.open_url = [this](const QUrl& url) { return open_url(url); };
    asks.ensure_keys = [this] { return EnsureKeys(); };
    asks.watch = [this](const QString& label) {
        return std::make_unique<WorkProgressDialog>(this, label);
    };
    asks.pause_view = [this](bool paused) { m_list->setUpdatesEnabled(!paused); };
    commands_ = std::make_unique<JobListCommands>(*model_, m_store, *files_, *run_,
                                                  options_.db_path, std::move(asks));
    connect(commands_.get(), &JobListCommands::workFinished, this,
            &CUploaderDialog::listWorkFinished);
    connect(commands_.get(), &JobListCommands::filesRefused, this, &CUploaderDialog::filesRefused);
    connect(commands_.get(), &JobListCommands::deleting, m_list,
            &QAbstractItemView::clearSelection);
    connect(commands_.get(), &JobListCommands::storeReopened, this, &CUploaderDialog::ShowNotice);
    connect(commands_.get(), &JobListCommands::activityChanged, this,
            [this] { ShowRunBitmaps(run_->busy()); });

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
    connect(commands_.get(), &JobListCommands::addingProgressed, this,
            [this](bool adding, size_t done, size_t known) {
                add_progress_->setMaximum(int(std::min<size_t>(known, INT_MAX)));
                add_progress_->setValue(int(std::min<size_t>(done, INT_MAX)));
                add_progress_->setVisible(adding);
            });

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
    if (!find_bar_->isHidden()) {
        find_bar_->setGeometry(1, list_top, right - 2, FindBar::kHeight);
        list_top += FindBar::kHeight;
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
    const QPixmap list_band = LoadArtwork(140);
    painter.drawPixmap(1, 91, list_band);
    // A wider window: the band's last column carries it on to the right edge.
    const QSizeF band_size = list_band.deviceIndependentSize();
    const int band_right = 1 + int(band_size.width());
    if (width() - 1 > band_right) {
        const int column = int(list_band.devicePixelRatio());
        QPixmap edge = list_band.copy(list_band.width() - column, 0, column, list_band.height());
        edge.setDevicePixelRatio(list_band.devicePixelRatio());
        painter.drawTiledPixmap(
            QRect(band_right, 91, width() - 1 - band_right, int(band_size.height())), edge);
    }
    if (!painted_) {
        painted_ = true;
        // After the whole first pass, children included.
        QTimer::singleShot(0, this, [this] { emit firstPainted(); });
    }
}

// ---------------------------------------------------------------------------------------------
// The list

void CUploaderDialog::SetupList() {
    m_list->setModel(shown_);
    // A click on a column's header orders the rows by it, a second the other way round, a third
    // back to the queue's order.
    QHeaderView* header = m_list->horizontalHeader();
    header->setSectionsClickable(true);
    connect(header, &QHeaderView::sectionClicked, this, &CUploaderDialog::SortByColumn);
    model_->ResetRows();
    m_list->SetupColumns();
}

void CUploaderDialog::RememberWindowIn(const QString& file) {
    window_file_ = file;
    placer_->RememberIn(file);
    const WindowPlaces::Columns stored = WindowPlaces(file).LoadColumns();
    CUploadListCtrl::Columns columns = m_list->columns();
    // A list of another length is another version's: its numbers would land on other columns.
    if (stored.widths.size() == columns.widths.size() - 1) {
        std::copy(stored.widths.begin(), stored.widths.end(), columns.widths.begin() + 1);
    }
    columns.path_shown = stored.path_shown;
    m_list->SetColumns(columns);
    if (!columns_timer_) {
        columns_timer_ = new QTimer(this);
        columns_timer_->setSingleShot(true);
        columns_timer_->setInterval(300);
        connect(columns_timer_, &QTimer::timeout, this, &CUploaderDialog::StoreColumns);
        connect(m_list, &CUploadListCtrl::columnsChanged, columns_timer_,
                qOverload<>(&QTimer::start));
    }
}

void CUploaderDialog::StoreColumns() {
    if (window_file_.isEmpty()) {
        return;
    }
    const CUploadListCtrl::Columns columns = m_list->columns();
    WindowPlaces::Columns stored;
    stored.widths.assign(columns.widths.begin() + 1, columns.widths.end());
    stored.path_shown = columns.path_shown;
    WindowPlaces(window_file_).StoreColumns(stored);
}

int CUploaderDialog::FindFreeRow() {
    return model_->FindFreeRow();
}

void CUploaderDialog::AddJobRow(const QString& path, JobState state, int error) {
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
    const int shown = shown_->ShownRow(row);
    if (shown < 0) {
        return;  // left out by the find bar
    }
    const QScopedValueRollback<bool> ours(scrolling_to_upload_, true);
    m_list->scrollTo(shown_->index(shown, UploadListModel::kNameColumn),
                     QAbstractItemView::EnsureVisible);
}

void CUploaderDialog::OnListScrolled() {
    if (scrolling_to_upload_) {
        return;
    }
    // The user's own scrolling: away from the uploading row ends the following, back to it
    // resumes it.
    const int row = shown_->ShownRow(UploadingRow());
    if (row >= 0) {
        const QRect shown = m_list->visualRect(shown_->index(row, UploadListModel::kNameColumn));
        follow_uploading_ = m_list->viewport()->rect().intersects(shown);
    }
}

// ---------------------------------------------------------------------------------------------
// List commands, carried out by commands()

bool CUploaderDialog::AddJob(const QString& path) {
    return commands_->AddJob(path);
}

void CUploaderDialog::AddFolder(const QString& folder) {
    commands_->AddFolder(folder);
}

void CUploaderDialog::AddDroppedPaths(const QStringList& paths) {
    commands_->AddDroppedPaths(paths);
}

void CUploaderDialog::AddHandedOverPaths(const QStringList& paths) {
    commands_->AddHandedOverPaths(paths);
}

void CUploaderDialog::SelectAll() {
    m_list->selectAll();
}

void CUploaderDialog::DeleteSelected() {
    commands_->Delete(SelectedJobRows());
}

void CUploaderDialog::ResetSelected() {
    commands_->Reset(SelectedJobRows());
}

void CUploaderDialog::RetrySelected() {
    commands_->Retry(SelectedJobRows());
}

void CUploaderDialog::HoldSelected(bool hold) {
    commands_->Hold(SelectedJobRows(), hold);
}

void CUploaderDialog::MoveSelected(UploadListModel::Move move) {
    const std::vector<int> rows = commands_->Move(SelectedJobRows(), move);
    if (rows.empty()) {
        return;
    }
    // The selection follows the jobs, and the first of them stays in view.
    QItemSelection selection;
    int first = -1;
    for (int row : rows) {
        const int shown = shown_->ShownRow(row);
        if (shown >= 0) {
            first = first < 0 ? shown : std::min(first, shown);
            selection.select(shown_->index(shown, 0),
                             shown_->index(shown, shown_->columnCount() - 1));
        }
    }
    m_list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (first >= 0) {
        m_list->selectionModel()->setCurrentIndex(shown_->index(first, 0),
                                                  QItemSelectionModel::NoUpdate);
        m_list->scrollTo(shown_->index(first, UploadListModel::kNameColumn));
    }
}

void CUploaderDialog::OpenSelectedFolder() {
    commands_->OpenFolder(SelectedJobRows());
}

QString CUploaderDialog::StoreProblemText() const {
    return commands_->StoreProblemText();
}

bool CUploaderDialog::MoveStoreAside() {
    return commands_->MoveStoreAside();
}

void CUploaderDialog::ShowStatus(const QString& status) {
    status_ = status;
    status_timer_->start();
    ShowNotice();
}

void CUploaderDialog::SortByColumn(int column) {
    Qt::SortOrder order = Qt::AscendingOrder;
    if (shown_->sorted_by() == column) {
        if (shown_->sortOrder() == Qt::AscendingOrder) {
            order = Qt::DescendingOrder;
        } else {
            column = -1;
        }
    }
    shown_->SortBy(column, order);
    QHeaderView* header = m_list->horizontalHeader();
    header->setSortIndicatorShown(column >= 0);
    header->setSortIndicator(column, order);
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
