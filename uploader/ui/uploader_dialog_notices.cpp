// The notice lines over the job list: what cannot be saved, handed over, kept awake or watched,
// and a short status; each says what happened and keeps the system's own words in its tip. Part
// of CUploaderDialog; its layout and painting are in uploader_dialog.cpp.
#include "folder_watch.h"
#include "store_messages.h"
#include "uploader_dialog.h"

#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace {

const QColor kStoreNoticeLink(140, 200, 255);

}  // namespace

// Keeps the retry timer running while writes wait and stops it at zero. The count only steers the
// timer, as ShowNotice() asks the store for its own. QTimer::start() on a running timer begins the
// interval again, so a new report puts off the next retry.
void CUploaderDialog::OnStorePending(size_t pending) {
    if (pending > 0) {
        store_retry_timer_->start();
    } else {
        store_retry_timer_->stop();
    }
    ShowNotice();
}

// An empty problem takes the line away again.
void CUploaderDialog::SetHandOverProblem(const QString& problem) {
    hand_over_problem_ = problem;
    ShowNotice();
}

namespace {

// ShowNotice() writes these as link targets and OnNoticeLink() compares against them; a target it
// doesn't know does nothing.
constexpr char kMoveAsideLink[] = "move-aside";
constexpr char kStoreProblemLink[] = "store-problem";

}  // namespace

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

void CUploaderDialog::ShowNotice() {
    const QString store_problem = StoreProblemText();
    // isHidden() tells whether the notice itself was hidden, even while the dialog isn't on
    // screen; isVisible() would be false then.
    const bool store_notice_shown = !store_notice_->isHidden();
    if (!store_problem.isEmpty()) {
        using kind = upload_record_store::problem_kind;
        // Only these two kinds offer to move the store aside; for others the link just tells the
        // problem.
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
    // The controls are placed anew only when the notice appears or goes, not when its text
    // changes.
    if (store_notice_shown != !store_problem.isEmpty()) {
        PlaceControls();
    }
    QStringList lines;
    QStringList details;
    if (const size_t pending = m_store.pending_writes(); pending > 0) {
        // tr() takes its %n count as an int, so a larger size_t is capped instead of turning
        // negative.
        const int count = int(std::min<size_t>(pending, INT_MAX));
        lines.push_back((m_store.can_record()
                             ? tr("任务列表有 %n 项更改尚未保存（%1），正在重试", nullptr, count)
                             : tr("任务列表有 %n 项更改无法保存（%1）", nullptr, count))
                            .arg(StoreMessages::ReasonWords(m_store)));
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
    if (metered_pause_) {
        lines.push_back(tr("网络按流量计费，上传已暂停；不再按流量计费时自动继续"));
    }
    // The watch may not exist; then no folder is reported missing.
    if (folder_watch_) {
        for (const QString& folder : folder_watch_->missing()) {
            lines.push_back(tr("自动上传目录不在了：%1，它回来后继续监视").arg(folder));
        }
    }
    if (!status_.isEmpty()) {
        lines.push_back(status_);
    }
    notice_label_->setText(lines.join(u'\n'));
    // The tip is rich text, so a "<" in a system message must be escaped before the <br>
    // separators are added.
    for (QString& detail : details) {
        detail = detail.toHtmlEscaped();
    }
    // The <p> makes Qt read even a single detail as rich text; otherwise its escapes would show
    // literally.
    notice_label_->setToolTip(
        details.isEmpty() ? QString() : QStringLiteral("<p>%1</p>").arg(details.join(u"<br>")));
    notice_label_->setVisible(!lines.isEmpty());
}
