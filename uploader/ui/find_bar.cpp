/*
 * Drives the job list's filter from a text field and a list of views. The two widgets hold the
 * state: their change signals pass the text and the view on to the filter model, so Close only has
 * to reset them to lift the filter. The counts go the other way, from the list model's
 * countersChanged into the words of the views. Opening and closing announce a change of visibility
 * only when there is one.
 */
#include "find_bar.h"

#include "job_filter_model.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>

namespace {

const QColor kBarBackground(41, 44, 45);

// The order in which the views are offered. kAll must stay first, since Close goes back to index 0
// to show every job.
constexpr UploadListModel::View kViews[] = {
    UploadListModel::View::kAll,       UploadListModel::View::kWaiting,
    UploadListModel::View::kUploading, UploadListModel::View::kHeld,
    UploadListModel::View::kFailed,    UploadListModel::View::kSucceeded,
};

}  // namespace

FindBar::FindBar(UploadListModel& jobs, JobFilterModel& shown, QWidget* parent)
    : QWidget(parent), jobs_(jobs), shown_(shown) {
    auto* label = new QLabel(tr("查找:"), this);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(220, 220, 220));
    label->setPalette(palette);
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(tr("文件名或路径中的文字"));
    field_->setClearButtonEnabled(true);
    field_->setAccessibleName(tr("查找任务"));
    field_->setAccessibleDescription(tr("只显示文件名或路径中含有这些文字的任务"));
    label->setBuddy(field_);
    views_ = new QComboBox(this);
    views_->setAccessibleName(tr("按状态显示"));
    views_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (const UploadListModel::View view : kViews) {
        // The view itself is kept as the item's data, so that the words can change with the counts
        // and nothing has to be read back from them.
        views_->addItem(ViewText(view, 0), int(view));
    }
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 3, 8, 3);
    layout->addWidget(label);
    layout->addWidget(field_, 1);
    layout->addWidget(views_);

    connect(field_, &QLineEdit::textChanged, this,
            [this](const QString& text) { shown_.SetText(text); });
    // Connected after the items are in: adding the first one makes it current, which would already
    // call SetView.
    connect(views_, &QComboBox::currentIndexChanged, this, [this](int index) {
        shown_.SetView(UploadListModel::View(views_->itemData(index).toInt()));
    });
    connect(&jobs_, &UploadListModel::countersChanged, this, &FindBar::ShowCounts);
    // Replaces the zeros the items were made with by the real counts.
    ShowCounts();
    hide();
}

// With kFailed and 3 the words are 上传失败 (3). kAll, and a view without words of its own, take the
// default.
QString FindBar::ViewText(UploadListModel::View view, int jobs) {
    switch (view) {
        case UploadListModel::View::kWaiting:
            return tr("等待上传 (%1)").arg(jobs);
        case UploadListModel::View::kUploading:
            return tr("正在上传 (%1)").arg(jobs);
        case UploadListModel::View::kHeld:
            return tr("已暂停 (%1)").arg(jobs);
        case UploadListModel::View::kFailed:
            return tr("上传失败 (%1)").arg(jobs);
        case UploadListModel::View::kSucceeded:
            return tr("上传成功 (%1)").arg(jobs);
        default:
            return tr("全部任务 (%1)").arg(jobs);
    }
}

// Changes only the words of each item; the chosen index stays, so the filter is not set anew by a
// new count.
void FindBar::ShowCounts() {
    for (int i = 0; i < views_->count(); ++i) {
        const auto view = UploadListModel::View(views_->itemData(i).toInt());
        views_->setItemText(i, ViewText(view, jobs_.view_jobs(view)));
    }
}

void FindBar::Open() {
    // isHidden tells the bar's own state, even while its window is not on the screen. On an open
    // bar only the focus and the selection are renewed.
    if (isHidden()) {
        show();
        emit visibilityChanged();
    }
    field_->setFocus(Qt::ShortcutFocusReason);
    field_->selectAll();
}

void FindBar::Close() {
    // Done even when the bar is hidden already, so that no filter can remain without a bar to show
    // it.
    field_->clear();
    views_->setCurrentIndex(0);
    if (!isHidden()) {
        hide();
        emit visibilityChanged();
    }
}

// Keys that the field or the list of views leaves unhandled come up to the bar, Escape among them.
// The filter is lifted before done is emitted, so a listener finds the full list; other keys go on
// to the parent.
void FindBar::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        Close();
        emit done();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FindBar::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), kBarBackground);
}
