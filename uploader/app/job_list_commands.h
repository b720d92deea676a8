// The job list's commands: adding files and folders (at once, or in steps for a hand-over or a
// large folder), delete, reset, re-upload, hold and release, the moves, copying URLs, opening a
// folder, export, and the stepped work behind the long ones. It has no widget: the window routes
// its menus, keys and buttons here with the rows the user selected, and answers what the
// commands ask; tests drive them without a window. Everything here runs on the UI thread.
#pragma once

#include "stepped_work.h"
#include "upload_list_model.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class FileInspector;
class QDirIterator;
class QElapsedTimer;
class QTimer;
class QUrl;
class UploadRun;
class upload_record_store;

class JobListCommands : public QObject {
    Q_OBJECT
  public:
    // What the commands ask of whoever shows them; each may be left empty only where said.
    struct Asks {
        // A question (delete, reset, move a damaged file aside): true goes on.
        std::function<bool(const QString& question)> confirm;
        // A message the user must read (files that cannot be added, a failed export).
        std::function<void(const QString& message)> tell;
        // A message that something went as asked (an export's line count).
        std::function<void(const QString& message)> inform;
        // The files, folder or export file the user chooses; empty when they cancelled.
        std::function<QStringList()> choose_files;
        std::function<QString()> choose_folder;
        std::function<QString()> choose_export_file;
        // Hands a URL to the desktop (a folder to its file manager).
        std::function<bool(const QUrl& url)> open_url;
        // True when both keys are there, after asking for them if either is empty.
        std::function<bool()> ensure_keys;
        // Shows stepped work that outlasts its first slice; empty shows nothing.
        SteppedWork::Watch watch;
        // The view of the list stops or resumes painting around a large addition; may be empty.
        std::function<void(bool paused)> pause_view;
    };

    // The model, store, inspector and run belong to the caller and outlive the commands.
    // db_path names the store's file in what the user is told.
    JobListCommands(UploadListModel& model, upload_record_store& store, FileInspector& files,
                    UploadRun& run, QString db_path, Asks asks, QObject* parent = nullptr);
    ~JobListCommands() override;

    // --- adding
    // Stores the file and lists it. False when it was already stored, the store is closed, or
    // it is not a regular file this process may read: then nothing is stored and the user is
    // told.
    bool AddJob(const QString& path);
    // Checks, stores and lists files; folders are not looked into. Paths that cannot be listed
    // are appended to `refused`, and those the store cannot take now kept to be told.
    void AddFiles(const QStringList& paths, QStringList* refused);
    // The files directly inside the folder, stored in one transaction; those that cannot be
    // read are left out, and the user is told.
    void AddFolder(const QString& folder);
    // What the user chose to add (the add-file and add-folder commands); nothing when they
    // cancelled. A folder goes in steps.
    void AddChosenFiles();
    void AddChosenFolder();
    // A drop: a few files go in at once, many (or a folder) in steps, the first one at once.
    void AddDroppedPaths(const QStringList& paths);
    // Files and folders that a later start handed over, or the add-folder command chose: checked
    // as AddJob checks them and added in steps from the event loop, so that even 100,000 of them
    // never hold the window for more than a few tens of milliseconds at a time.
    void AddHandedOverPaths(const QStringList& paths);
    // Handed-over paths not added yet.
    size_t handed_over_backlog() const { return handed_over_.size() + (listing_ ? 1 : 0); }
    // Tells the user which files were refused (and those the store could not take).
    void TellRefused(const QStringList& refused);

    // --- acting on the rows the user selected
    // After asking; in steps. An uploading job's task ends first.
    void Delete(std::vector<int> rows);
    // After asking, back to waiting; in steps. The run is turned off first.
    void Reset(const std::vector<int>& rows);
    // Uploads the one selected failed job again at once (after the keys are there).
    void Retry(const std::vector<int>& rows);
    // Holds (an uploading one stops, keeping what the service holds) or releases the jobs.
    void Hold(const std::vector<int>& rows, bool hold);
    // Moves the jobs; data.db keeps the order. The rows they are in now; empty when nothing
    // moved.
    std::vector<int> Move(const std::vector<int>& rows, UploadListModel::Move move);
    // Puts the URLs of the finished jobs on the clipboard, one a line.
    void CopyUrls(const std::vector<int>& rows);
    // Opens the folder of the one selected job's file with the desktop's file manager.
    void OpenFolder(const std::vector<int>& rows);
    // Asks for a file and writes the stored jobs of that state (-1: all) into it, in steps.
    void Export(int state_filter);
    // The delete, reset or export going on in steps; null when none.
    SteppedWork* work() const { return work_; }

    // --- the store's file
    // What is wrong with the job list, where it is and what to do; empty while nothing is.
    QString StoreProblemText() const;
    // Moves a damaged data.db (or a folder in its place) aside, under a new name beside it, and
    // starts a new job list holding the jobs listed. False, with a message, when it could not
    // be done.
    bool MoveStoreAside();

  signals:
    // A delete was confirmed and its first rows are about to go.
    void deleting();
    // A delete, reset or export has ended, whole or cancelled.
    void workFinished(bool cancelled);
    // Files given were refused (unreadable, or the job list cannot take them); the user has
    // been told.
    void filesRefused(int count);
    // How far the stepped adding is: paths done of those known so far (a folder counts as its
    // files once listed). `adding` is false once nothing is left.
    void addingProgressed(bool adding, size_t done, size_t known);
    // The store was closed and opened again: its problem may have changed.
    void storeReopened();
    // Whether anything uploads may have changed without the run saying so (a deleted job that
    // uploaded outside a run).
    void activityChanged();

  private:
    void RunWork(const QString& label, SteppedWork::Step step,
                 std::function<void(bool cancelled)> finished);
    void AddFolderFiles(const QString& folder, QStringList* refused);
    void AddHandedOverStep();
    void ShowAddProgress();
    // Lists more of the folder being listed until the step's time is up; true when its files
    // have joined the queue.
    bool ListFolderStep(const QElapsedTimer& working);
    void PauseView(bool paused);

    UploadListModel& model_;
    upload_record_store& store_;
    FileInspector& files_;
    UploadRun& run_;
    QString db_path_;
    Asks asks_;

    // Handed-over paths waiting for their step, and those refused so far.
    std::deque<QString> handed_over_;
    QStringList handed_over_refused_;
    QTimer* hand_over_timer_ = nullptr;
    // How far the stepped adding is: paths known so far (a folder counts as its files once
    // listed) and those done.
    std::unique_ptr<QDirIterator> listing_;
    std::vector<QString> listed_;
    size_t handed_over_known_ = 0;
    size_t handed_over_done_ = 0;
    SteppedWork* work_ = nullptr;
    // Paths the job list could not take since the last message about refused files.
    QStringList store_refused_;
};
