#include "user_info_dialog.h"

#include "bitmap_button.h"
#include "drag_band.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRadioButton>

#include <algorithm>

namespace {

const QColor kBackground(27, 30, 32);
const QColor kTitleBand(44, 49, 52);

// The dialog's layout is given in dialog units of a 9-point font: 1.5 pixels each way.
QRect Units(int x, int y, int width, int height) {
    auto px = [](int units) { return (units * 3 + 1) / 2; };
    return QRect(px(x), px(y), px(width), px(height));
}

QLabel* WhiteLabel(const QString& text, const QRect& place, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(place);
    label->setAttribute(Qt::WA_TranslucentBackground);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    return label;
}

QLineEdit* Edit(const QRect& place, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setGeometry(place);
    return edit;
}

}  // namespace

CUserInfoDialog::CUserInfoDialog(const UserInfo& values, QWidget* parent)
    : QDialog(parent, Qt::Dialog) {
    // Framed by the window system as 设置 and every other dialog is, so that both key dialogs
    // move, close and show in the task switcher alike; the title band still moves it too.
    new DragBand(this, kDragBandHeight);
    setWindowTitle(tr("用户信息设置"));
    setModal(true);
    setFixedSize(Units(0, 0, 261, 167).size());

    // Created in tab order: the edits, the file's access, then OK and Cancel.
    access_key_ = Edit(Units(66, 28, 188, 14), this);
    secret_key_ = Edit(Units(66, 49, 188, 14), this);
    secret_key_->setEchoMode(QLineEdit::Password);
    callback_url_ = Edit(Units(66, 71, 188, 14), this);
    file_key_ = Edit(Units(66, 93, 143, 14), this);

    public_ = new QRadioButton(tr("公有"), this);
    public_->setGeometry(Units(66, 113, 36, 13));
    private_ = new QRadioButton(tr("私有"), this);
    private_->setGeometry(Units(114, 113, 35, 13));
    for (QRadioButton* radio : {public_, private_}) {
        // Their places fit the Chinese words; longer ones (English) take the width they need.
        radio->resize(std::max(radio->width(), radio->sizeHint().width()), radio->height());
        QPalette palette = radio->palette();
        palette.setColor(QPalette::WindowText, Qt::white);
        radio->setPalette(palette);
    }
    auto* group = new QButtonGroup(this);
    group->addButton(public_);
    group->addButton(private_);

    // Below the fields, left of OK: a tab stop between the last edit and OK.
    remember_ = new QCheckBox(tr("记住密钥"), this);
    {
        QPalette palette = remember_->palette();
        palette.setColor(QPalette::WindowText, Qt::white);
        remember_->setPalette(palette);
    }
    ShowKeyMemory(true, false);

    ok_ = new BitmapButton(this);
    ok_->SetBitmaps(147, 148);
    cancel_ = new BitmapButton(this);
    cancel_->SetBitmaps(145, 146);
    close_ = new BitmapButton(this);
    close_->SetBitmaps(141, 142);
    // OK and Cancel are tab stops after the edits, as the dialog's push buttons are.
    for (BitmapButton* button : {ok_, cancel_}) {
        button->setFocusPolicy(Qt::StrongFocus);
    }
    // The two radio buttons are one tab stop; the arrow keys choose between them.
    setTabOrder(file_key_, public_);
    setTabOrder(public_, private_);
    setTabOrder(private_, remember_);
    setTabOrder(remember_, ok_);
    setTabOrder(ok_, cancel_);

    WhiteLabel(tr("Access Key："), Units(6, 28, 56, 14), this);
    WhiteLabel(tr("Secret Key："), Units(6, 49, 56, 14), this);
    WhiteLabel(tr("防重名干扰："), Units(6, 93, 56, 14), this);
    WhiteLabel(tr("文件属性："), Units(6, 113, 56, 14), this);
    WhiteLabel(tr("用户信息设置"), Units(5, 2, 61, 12), this);
    WhiteLabel(tr("可不填"), Units(214, 93, 41, 14), this);
    WhiteLabel(tr("回调URL："), Units(6, 71, 56, 14), this);

    connect(ok_, &QAbstractButton::clicked, this, &CUserInfoDialog::accept);
    connect(cancel_, &QAbstractButton::clicked, this, &CUserInfoDialog::reject);
    connect(close_, &QAbstractButton::clicked, this, &CUserInfoDialog::reject);

    access_key_->setText(values.access_key);
    secret_key_->setText(values.secret_key);
    file_key_->setText(values.file_key);
    callback_url_->setText(values.callback_url);
    is_public_ = values.is_public;
    (is_public_ ? public_ : private_)->setChecked(true);

    PlaceButtons();
    access_key_->setFocus();
}

UserInfo CUserInfoDialog::Values() const {
    UserInfo values;
    values.access_key = access_key_->text();
    values.secret_key = secret_key_->text();
    values.file_key = file_key_->text();
    values.callback_url = callback_url_->text();
    values.is_public = is_public_;
    return values;
}

void CUserInfoDialog::ShowKeyMemory(bool available, bool remembered, const QString& problem) {
    remember_->setEnabled(available);
    if (!available) {
        remember_->setChecked(false);
        QString tip = tr("没有可用的密码库（Secret Service 或 KWallet），无法记住密钥");
        if (!problem.isEmpty()) {
            tip += QStringLiteral("\n") + problem;
        }
        remember_->setToolTip(tip);
        return;
    }
    remember_->setToolTip(
        tr("把 Access Key 和 Secret Key 保存在桌面的密码库（Secret Service 或 "
           "KWallet）中，下次启动时自动填入；取消勾选并确定即从密码库删除"));
    if (remembered) {
        remember_->setChecked(true);
    }
}

void CUserInfoDialog::OfferStoredKeys(const QString& access_key, const QString& secret_key) {
    if (access_key_->text().isEmpty() && secret_key_->text().isEmpty()) {
        access_key_->setText(access_key);
        secret_key_->setText(secret_key);
    }
}

bool CUserInfoDialog::RemembersKeys() const {
    return remember_->isEnabled() && remember_->isChecked();
}

void CUserInfoDialog::accept() {
    // Nothing is validated: wrong keys show up as failed jobs with the service's status.
    is_public_ = public_->isChecked();
    QDialog::accept();
}

void CUserInfoDialog::PlaceButtons() {
    const QRect client = rect();
    close_->setGeometry(client.width() - 23, 6, 12, 12);
    remember_->setGeometry(9, client.height() - 40, 180, 20);
    cancel_->setGeometry(client.width() - 100, client.height() - 40, 80, 20);
    ok_->setGeometry(client.width() - 196, client.height() - 40, 80, 20);
}

void CUserInfoDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    PlaceButtons();
}

void CUserInfoDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kBackground);
    painter.fillRect(QRect(0, 0, width(), kDragBandHeight), kTitleBand);
}

void CUserInfoDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);  // Escape cancels
}
