/*
 * Builds the about box entirely in its constructor: icon, version text and a default button whose
 * click ends the dialog through accept.
 */
#include "about_dialog.h"

#include "bitmap_button.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("关于 uploader"));
    auto* icon = new QLabel(this);
    icon->setPixmap(LoadArtwork(128).scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    auto* text = new QLabel(tr("uploader，1.0 版"), this);
    auto* ok = new QPushButton(tr("确定"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addSpacing(12);
    row->addWidget(text, 1);
    row->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    // Comes last because sizeHint counts the finished layout; fixing the size earlier would leave
    // out the row.
    setFixedSize(sizeHint());
}
