// The main window: the job list, the buttons and counters, the record store and the account keys.
// The upload run that drives the engine is an UploadRun the window owns, and the job list's
// commands a JobListCommands beside it; the window lays out and paints, routes its keys, menus
// and buttons to them with the selected rows, answers what they ask, and shows what they signal.
// Its keys, menus and questions are in uploader_dialog_menus.cpp. Everything here runs on the UI
// thread.
#pragma once

#include "desktop_preferences.h"
#include "engine_reports.h"
#include "job_list_commands.h"
#include "stepped_work.h"
#include "upload_job.h"
#include "upload_list_model.h"
#include "upload_record_store.h"
#include "upload_run.h"

#include <QKeySequence>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BitmapButton;
class CUploadListCtrl;
class DesktopPresence;
class FolderWatch;
class QAction;
class QLabel;
class FileInspector;
class FindBar;
class JobFilterModel;
class KeyStore;
class QMenu;
class QProgressBar;
class QTimer;
class QUrl;
class SingleInstance;
class WindowPlacer;
struct NewJobRow;

struct UploaderOptions {
    // The record store; the program passes data.db of its data folder.
    QString db_path = QStringLiteral("data.db");
    // Start the engine here and shut it down at destruction. Off when the caller runs the
    // engine for several windows (tests).
    bool manage_engine = true;
    // Offer 记住密钥 through the desktop's password store, read at start. The program turns it
    // on; off elsewhere, so that no window made by a test reads or changes the desktop's store.
    bool key_store = false;
    // The desktop's own preferences (desktop.ini); empty keeps the defaults and saves nothing.
    QString preferences_file{};
};

class CUploaderDialog : public QWidget {
    Q_OBJECT
  public:
    using Options = UploaderOptions;

    // Commands, numbered as in the menus and buttons they come from.
    enum Command {
        kCmdAddFolder = 32778,
        kCmdAddFile = 32780,
        kCmdStartUpload = 32781,
        kCmdStopUpload = 32782,
        kCmdSelectAll = 32783,
        kCmdDelete = 32784,
        kCmdRetry = 32786,
        kCmdReset = 32789,
        kCmdExportSucceeded = 32792,
        kCmdExportAll = 32793,
        // Commands of the job list added since.
        kCmdHold = 32794,
        kCmdRelease = 32795,
        kCmdMoveUp = 32796,
        kCmdMoveDown = 32797,
        kCmdMoveToTop = 32798,
        kCmdMoveToBottom = 32799,
        kCmdCopyUrl = 32800,
        kCmdOpenFolder = 32801,
        // The window's own.
        kCmdSettings = 32802,
        // Finding and acting on many jobs.
        kCmdFind = 32803,
        kCmdRetryFailed = 32804,
        kCmdRemoveFinished = 32805,
    };

    // Where the three counters sit: left edges of their 150-pixel places at the bottom.
    static constexpr int kCounterLefts[3] = {130, 280, 430};
    static constexpr int kCounterWidth = 150;
    static constexpr int kCounterHeight = 52;
    static constexpr int kCounterSpacing = 16;
    // The run's line under the counters while a run is on.
    static constexpr int kRunLineHeight = 16;
    // The places of the total, succeeded and failed counters for texts of these widths: each
    // keeps its own place and alignment while its text fits it, and a longer text grows away
    // from its neighbours, so that any count shows whole.
    static std::array<QRect, 3> CounterPlaces(const std::array<int, 3>& text_widths,
                                              const QSize& client);

    static constexpr int kWidth = 722;
    static constexpr int kHeight = 643;
    // A smaller screen area gets a smaller window, down to this; the list gives the height.
    static constexpr int kMinimumWidth = 560;
    static constexpr int kMinimumHeight = 360;
    // What task bars and window switchers call the window.
    static QString ProgramTitle();
    static constexpr int kDragBandHeight = 46;

    explicit CUploaderDialog(const Options& options = Options(), QWidget* parent = nullptr);
    ~CUploaderDialog() override;

    // --- the list
    void SetupList();
    int FindFreeRow();
    // Lists the file when it can be opened; nothing happens otherwise.
    void AddJobRow(const QString& path, JobState state, int error);
    void UpdateCounters();

    // --- list commands (carried out by commands(), on the selected rows)
    // Stores the file and lists it. False when it was already stored, the store is closed, or
    // it is not a regular file this process may read: then nothing is stored and the user is
    // told (through `tell`).
    bool AddJob(const QString& path);
    // The files directly inside the folder, stored in one transaction; those that cannot be
    // read are left out, and the user is told.
    void AddFolder(const QString& folder);
    void AddDroppedPaths(const QStringList& paths);
    // Files and folders that a later start handed over, or the add-folder command chose: added
    // in steps from the event loop, with a progress bar.
    void AddHandedOverPaths(const QStringList& paths);
    // Handed-over paths not added yet.
    size_t handed_over_backlog() const { return commands_->handed_over_backlog(); }
    // The delete, reset or export going on in steps; null when none.
    SteppedWork* list_work() const { return commands_->work(); }
    // Shown while paths are added in steps (the add-folder command, a hand-over).
    QProgressBar* add_progress() const { return add_progress_; }
    void SelectAll();
    // Delete, reset and export go in steps (SteppedWork): many jobs show a progress dialog
    // that can stop them, and the window answers throughout.
    void DeleteSelected();
    void ResetSelected();
    void RetrySelected();
    // Holds the selected jobs (暂停): an uploading one stops, keeping what the service holds,
    // and the run passes them by until they are released (继续). Kept in data.db.
    void HoldSelected(bool hold);
    // Moves the selected jobs in the list; the run follows the list's order, and data.db keeps it.
    void MoveSelected(UploadListModel::Move move);
    // Puts the URLs of the selected finished jobs on the clipboard, one a line.
    // Says in the notice line how many were copied.
    void CopySelectedUrls();
    // 重试失败的任务: every failed job shown (not held) uploads again, as 重新上传 does.
    void RetryShownFailed();
    // 移除已完成的任务: every uploaded job shown leaves the list, after asking.
    void RemoveShownFinished();
    // The find bar, its field focused (Ctrl+F).
    void OpenFind();
    // What a click on the column's header does: the rows ordered by it, the other way round,
    // then back in the queue's order (the run's and the moves' order whatever is shown).
    void SortByColumn(int column);
    // Opens the folder of the selected job's file with the desktop's file manager.
    void OpenSelectedFolder();
    // The 用户信息 dialog; true when the user confirmed it. Confirming also keeps the keys in
    // the password store or removes them from it, as 记住密钥 says.
    bool ShowUserInfo();
    // The 设置 dialog; what it saves is in force for the next job.
    void ShowSettings();
    void RunCommand(int command);
    // The keys of a command, shown in its menu item and its button's tip; empty when it has none.
    // Start works while no run goes on, stop while one does.
    static QKeySequence ShortcutOf(int command);
    static QKeySequence UserInfoShortcut();
    // The context menu with its items enabled for the current selection and run; owned by the
    // caller. Each action's data is its command number.
    std::unique_ptr<QMenu> CreateContextMenu();

    // --- the upload run (carried out by run())
    // Stops whatever uploads, however it was started; else asks for missing keys and starts
    // the run. A key prompt that is cancelled or leaves a key empty starts nothing.
    void ToggleRun();
    void StartNextJob();
    bool StartJob(int row);
    bool StopJob(int row);
    void StopAllJobs();
    // The row of the uploading job, or -1.
    int UploadingRow() const;
    // True when both keys are there, after asking for them if either is empty.
    bool EnsureKeys();

    // Whether the list keeps the uploading row in view: until the user scrolls it out of view,
    // and again once they scroll it back or a new run starts.
    bool follows_uploading_row() const { return follow_uploading_; }

    // --- state that tests and the program's options look at
    bool is_running() const { return run_->running(); }
    UploadRun& run() { return *run_; }
    JobListCommands& commands() { return *commands_; }
    UserInfo& user_info() { return m_userInfo; }
    // The password store behind 记住密钥; null when the options turned it off.
    KeyStore* key_store() const { return keys_.get(); }
    upload_record_store& store() { return m_store; }
    UploadListModel* model() const { return model_; }
    // The rows the list shows (the find bar's text and view); the list view's model.
    JobFilterModel* shown() const { return shown_; }
    FindBar* find_bar() const { return find_bar_; }
    CUploadListCtrl* list() const { return m_list; }
    const JobReportRelay& reports() const { return run_->reports(); }
    WindowPlacer* placer() const { return placer_; }
    // Remembers the window's places and sizes and the list's columns in this file from now on,
    // and opens the window and its list as it says.
    void RememberWindowIn(const QString& file);
    QLabel* total_label() const { return total_label_; }
    QLabel* succeeded_label() const { return succeeded_label_; }
    QLabel* failed_label() const { return failed_label_; }
    BitmapButton* run_button() const { return run_button_; }
    BitmapButton* add_folder_button() const { return add_folder_button_; }
    BitmapButton* add_file_button() const { return add_file_button_; }
    BitmapButton* user_info_button() const { return user_info_button_; }
    BitmapButton* close_button() const { return close_button_; }
    BitmapButton* minimize_button() const { return minimize_button_; }
    // What the desktop is told while a run is on (stay awake, notifications, dock, tray).
    DesktopPresence* presence() const { return presence_.get(); }
    // The watched folders (自动上传目录) of the preferences.
    FolderWatch* folder_watch() const { return folder_watch_; }
    const DesktopPreferences& preferences() const;
    // Puts the desktop's preferences in force at once (the settings dialog's OK does).
    void ApplyPreferences(const DesktopPreferences& preferences);
    // The footer's line of the whole run (bytes, speed, time left); hidden while no run is on.
    QLabel* run_line_label() const { return run_line_label_; }

    // The line over the list that says what the user must know while it lasts: changes of the
    // job list not saved yet, a hand-over that cannot work. Hidden when there is nothing.
    QLabel* notice_label() const { return notice_label_; }
    // The band over the list that says what is wrong with the job list itself (data.db
    // damaged, a folder, read-only, on a full disk), where it is and what to do, with a link to
    // what can be done; hidden while nothing is.
    QLabel* store_notice() const { return store_notice_; }
    // Says that later starts cannot hand files over to this window, and why.
    void SetHandOverProblem(const QString& problem);

    // What is wrong with the job list (data.db), where it is and what to do; empty while
    // nothing is. Shown in the notice line and told once at the start.
    QString StoreProblemText() const;
    // Whether the job list can record what a run does: open for writing and not damaged.
    bool StoreRecords() const;
    // Moves a damaged data.db (or a folder in its place) aside, under a new name beside it,
    // and starts a new job list holding the jobs the window lists. The notice line's link
    // offers it, after asking; nothing else ever moves or overwrites the file. False, with a
    // message, when it could not be done.
    bool MoveStoreAside();

    // Questions and path choices that would block in a message box or a file dialog; tests
    // answer them instead. An empty path means the user cancelled.
    std::function<bool(const QString& question)> confirm;
    // A message the user must read (files that cannot be added); a message box by default.
    std::function<void(const QString& message)> tell;
    // Asked when the window is closed while a job uploads: true quits, false keeps uploading.
    std::function<bool()> confirm_quit;
    // Asked when the window is closed while changes of the job list cannot be saved (the
    // question names how many, and why): true quits and loses them, false keeps trying.
    std::function<bool(const QString& question)> confirm_unsaved_quit;
    // A message that something went as asked (an export's line count); a message box by
    // default.
    std::function<void(const QString& message)> inform;
    // The files to add; empty when the user cancelled.
    std::function<QStringList()> choose_files;
    std::function<QString()> choose_folder;
    std::function<QString()> choose_export_file;
    // Hands a URL to the desktop (a folder to its file manager).
    std::function<bool(const QUrl& url)> open_url;

  signals:
    // Once, after the window and its list were first painted.
    void firstPainted();
    // A run has ended: no job was left to start, or the user stopped it.
    void runEnded();
    // A job's state is in data.db now (at once, or once a kept write could be made).
    void stateRecorded(const QString& path, JobState state);
    // A delete, reset or export has ended, whole or cancelled.
    void listWorkFinished(bool cancelled);
    // Files given to the window were refused (unreadable, or the job list cannot take them);
    // the user has been told.
    void filesRefused(int count);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void CreateControls();
    void PlaceControls();
    void LoadStoredJobs();
    void ShowRunBitmaps(bool running);
    // Tab order, shortcuts, tips and what a screen reader says of the buttons.
    void SetUpKeyboard();
    void ShowRunTexts(bool running);
    void ShowListMenu(const QPoint& global_pos);
    void ShowAboutMenu(const QPoint& global_pos);
    // The message boxes and file dialogs behind confirm, tell, inform and the choose_ members.
    void SetUpPrompts();
    // 设置's item, with its keys shown beside it and in its tip; its data is kCmdSettings.
    QAction* AddSettingsItem(QMenu* menu);
    void PlaceCounters();
    void KeepUploadingRowInView(int row);
    void OnListScrolled();
    void ShowNotice();
    // A line of the notice for a few seconds (what a command did).
    void ShowStatus(const QString& status);
    // The list model's rows of the selected shown rows.
    std::vector<int> SelectedJobRows() const;
    // The desktop's side of the run: stay awake, notifications, dock, tray, the run's line.
    void ConnectPresence();
    // A settled file of a watched folder joins the list like an added one (unless listed).
    void AddWatchedFile(const QString& path);
    void OnStorePending(size_t pending);
    void OnNoticeLink(const QString& link);
    Options options_;
    UploadListModel* model_ = nullptr;
    CUploadListCtrl* m_list = nullptr;
    JobFilterModel* shown_ = nullptr;
    FindBar* find_bar_ = nullptr;
    BitmapButton* add_folder_button_ = nullptr;
    BitmapButton* add_file_button_ = nullptr;
    BitmapButton* run_button_ = nullptr;
    BitmapButton* user_info_button_ = nullptr;
    BitmapButton* close_button_ = nullptr;
    BitmapButton* minimize_button_ = nullptr;
    QLabel* total_label_ = nullptr;
    QLabel* succeeded_label_ = nullptr;
    QLabel* failed_label_ = nullptr;
    QLabel* notice_label_ = nullptr;
    QLabel* store_notice_ = nullptr;
    QLabel* run_line_label_ = nullptr;

    UserInfo m_userInfo;
    upload_record_store m_store;
    // Sizes, names and icons of files about to be listed.
    std::unique_ptr<FileInspector> files_;
    bool engine_started_ = false;
    // After the store, the keys and the files it uses; destroyed before them.
    std::unique_ptr<UploadRun> run_;
    // After the run it uses; destroyed before it.
    std::unique_ptr<JobListCommands> commands_;
    // Reports on the run; destroyed before it.
    std::unique_ptr<DesktopPresence> presence_;
    QString stay_awake_problem_;
    QString status_;
    QTimer* status_timer_ = nullptr;
    // The run is paused while the connection is metered.
    bool metered_pause_ = false;
    FolderWatch* folder_watch_ = nullptr;

    bool follow_uploading_ = true;
    bool scrolling_to_upload_ = false;

    bool painted_ = false;

    QProgressBar* add_progress_ = nullptr;

    // Retries the record store's kept writes while there are any.
    QTimer* store_retry_timer_ = nullptr;
    QString hand_over_problem_;

    std::unique_ptr<KeyStore> keys_;
    WindowPlacer* placer_ = nullptr;
    QString window_file_;
    // Writes the columns once a drag of a header's edge has rested.
    QTimer* columns_timer_ = nullptr;
    void StoreColumns();
};

// Wires the folder's single-instance socket to the window: a later start brings it forward and
// its files join the job list; a hand-over that cannot work shows in the notice line.
void ConnectHandOver(SingleInstance& instance, CUploaderDialog& dialog);
