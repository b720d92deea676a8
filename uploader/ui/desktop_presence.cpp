/*
 * Turns the signals of an upload run into what the desktop shows. A start or end of the run
 * arrives in OnActivity and a finished job in OnJobEnded; both feed the tally and then call
 * Refresh, which a timer also calls while the run is on. Refresh takes one look at the tally and
 * hands it to the dock, the tray and the footer's line. busy_ holds the last state acted on and
 * decides what Refresh shows. The dock and tray parts exist only while their preferences are on.
 */
#include "desktop_presence.h"

#include "launcher_entry.h"
#include "run_notifier.h"
#include "session_inhibitor.h"
#include "tray_item.h"
#include "upload_job.h"
#include "upload_list_model.h"
#include "upload_run.h"

#include <QFileInfo>
#include <QTimer>
#include <QWidget>

namespace {

// The footer, the dock and the tray follow a run this often between its reports.
constexpr int kRefreshMs = 1000;

}  // namespace

DesktopPresence::DesktopPresence(QWidget& window, UploadRun& run, UploadListModel& model,
                                 QObject* parent)
    : QObject(parent), window_(window), run_(run), model_(model) {
    inhibitor_ = new SessionInhibitor(this);
    notifier_ = new RunNotifier(this);
    refresh_timer_ = new QTimer(this);
    refresh_timer_->setInterval(kRefreshMs);
    connect(refresh_timer_, &QTimer::timeout, this, &DesktopPresence::Refresh);
    connect(&run_, &UploadRun::activityChanged, this, &DesktopPresence::OnActivity);
    connect(&run_, &UploadRun::jobEnded, this, &DesktopPresence::OnJobEnded);
    connect(notifier_, &RunNotifier::showWindowRequested, this,
            &DesktopPresence::showWindowRequested);
    // The inhibitor may report a problem at each run; only the first is passed on.
    connect(inhibitor_, &SessionInhibitor::unavailable, this, [this](const QString& problem) {
        if (!told_stay_awake_problem_) {
            told_stay_awake_problem_ = true;
            emit stayAwakeProblem(problem);
        }
    });
    // Makes the parts that the default preferences ask for, before the caller sets any others.
    Apply(preferences_);
}

// Defined here, where LauncherEntry and TrayItem are complete types, as their unique_ptrs need in
// order to delete them.
DesktopPresence::~DesktopPresence() = default;

// A part that exists already is kept, so applying the same preferences twice neither makes a
// second tray item nor connects its signals twice.
void DesktopPresence::Apply(const DesktopPreferences& preferences) {
    preferences_ = preferences;
    if (preferences_.launcher && !launcher_) {
        launcher_ = std::make_unique<LauncherEntry>();
    } else if (!preferences_.launcher) {
        launcher_.reset();  // clears what the dock shows
    }
    if (preferences_.tray && !tray_) {
        tray_ = std::make_unique<TrayItem>(window_.windowIcon());
        connect(tray_.get(), &TrayItem::showRequested, this, &DesktopPresence::showWindowRequested);
        connect(tray_.get(), &TrayItem::startRequested, this, &DesktopPresence::startRequested);
        connect(tray_.get(), &TrayItem::stopRequested, this, &DesktopPresence::stopRequested);
    } else if (!preferences_.tray) {
        tray_.reset();
    }
    // During a run this takes or drops the hold when stay_awake has changed, and Refresh fills a
    // dock or tray part made just now without waiting for the timer. With no run, Release comes
    // without a Hold before it.
    HoldAwake(busy_);
    Refresh();
}

void DesktopPresence::HoldAwake(bool busy) {
    if (busy && preferences_.stay_awake) {
        inhibitor_->Hold(tr("正在上传文件"));
    } else {
        inhibitor_->Release();
    }
}

void DesktopPresence::OnActivity() {
    const bool busy = run_.busy();
    // The signal also comes without a start or an end; beginning the tally again then would lose
    // the counts of the run.
    if (busy == busy_) {
        Refresh();
        return;
    }
    busy_ = busy;
    HoldAwake(busy);
    if (busy) {
        tally_.Begin();
        refresh_timer_->start();
    } else {
        refresh_timer_->stop();
        // A run that ended before any job did, with 0 uploaded and 0 failed, gives no
        // notification.
        const int ended = tally_.uploaded() + tally_.failed();
        if (ended > 0 && preferences_.notify && !window_.isActiveWindow()) {
            notifier_->RunEnded(tally_.uploaded(), tally_.failed());
        }
    }
    Refresh();
}

void DesktopPresence::OnJobEnded(int row, int status) {
    // The row may no longer have a job; it is then left out of the tally.
    const UploadJob* job = model_.job(row);
    if (!job) {
        return;
    }
    // Status 0 is success; any other value counts as a failure.
    tally_.JobEnded(status == 0, job->file_size);
    if (status != 0 && RunNotifier::NeedsUser(status) && preferences_.notify &&
        !window_.isActiveWindow()) {
        notifier_->JobNeedsUser(QFileInfo(job->path).fileName(), status);
    }
    Refresh();
}

void DesktopPresence::Refresh() {
    QString line;
    if (busy_) {
        const RunTally::Glance glance = tally_.Look(model_);
        line = RunTally::Line(glance);
        if (launcher_) {
            launcher_->Show(glance.fraction(), glance.jobs_left);
        }
    } else if (launcher_) {
        launcher_->Clear();
    }
    if (tray_) {
        tray_->ShowRun(busy_, line);
    }
    // The timer calls this every second, so listeners hear only of a line that differs. After a
    // run the line is empty, which clears the footer once.
    if (line != run_line_) {
        run_line_ = line;
        emit runLineChanged(run_line_);
    }
}
