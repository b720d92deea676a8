/*
 * Turns clicks on a tray icon and its menu into request signals and holds no run state itself;
 * ShowRun, called from outside, sets which actions are enabled and the tip.
 */
#include "tray_item.h"

#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

TrayItem::TrayItem(const QIcon& icon, QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()) {
    show_ = menu_->addAction(tr("显示窗口"));
    menu_->addSeparator();
    start_ = menu_->addAction(tr("开始上传"));
    stop_ = menu_->addAction(tr("停止上传"));
    connect(show_, &QAction::triggered, this, &TrayItem::showRequested);
    connect(start_, &QAction::triggered, this, &TrayItem::startRequested);
    connect(stop_, &QAction::triggered, this, &TrayItem::stopRequested);

    icon_ = new QSystemTrayIcon(icon, this);
    // The icon does not take ownership of the menu; menu_ keeps it.
    icon_->setContextMenu(menu_.get());
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    emit showRequested();
                }
            });
    // Starts in the idle state; needs the actions and icon_ to exist already.
    ShowRun(false, QString());
    icon_->show();
}

TrayItem::~TrayItem() {
    // Runs while menu_ is still alive: members go before the QObject base deletes icon_, its
    // child.
    icon_->hide();
}

void TrayItem::ShowRun(bool running, const QString& line) {
    start_->setEnabled(!running);
    stop_->setEnabled(running);
    const QString title = QGuiApplication::applicationDisplayName();
    // A running job with an empty line shows the title alone, without a trailing line break.
    icon_->setToolTip(running && !line.isEmpty() ? title + u'\n' + line : title);
}
