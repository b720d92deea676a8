/*
 * Builds a modal dialog that edits the engine's settings file and, when given a
 * DesktopPreferences, the desktop options as well. The constructor reloads the file and fills one
 * row of fields_ per setting, keeping the value read in `shown`. CheckField() runs a row's text
 * through Problem() and shows or hides its message; UpdateOk() enables OK only while all those
 * messages are hidden. accept() checks every field again, saves what Changes() finds different
 * from `shown`, and then writes the desktop options back; a failed check or save leaves the dialog
 * open.
 */
#include "settings_dialog.h"

#include "desktop_preferences.h"
#include "quilloncloud/engine_settings.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace qcp = quilloncloudpublish;

namespace {

// A problem's text: dark red on a light dialog, light red on a dark one, 4.5:1 or more on either.
const QColor kProblemText(176, 0, 32);
const QColor kProblemTextOnDark(255, 138, 128);

// The colour goes into the label's own palette, so it does not follow a later change of the
// dialog's; changeEvent() calls this again for that. The lightness of `around` runs from 0 to 255.
void ColourProblem(QLabel* label, const QPalette& around) {
    QPalette palette = label->palette();
    const bool dark = around.color(QPalette::Window).lightness() < 128;
    palette.setColor(QPalette::WindowText, dark ? kProblemTextOnDark : kProblemText);
    label->setPalette(palette);
}

struct FieldText {
    const char* key;
    QString label;  // with its Alt key
    QString name;   // what a screen reader calls the field
    QString placeholder;
};

// Ties each field to its key in the settings file, for the constructor and, through Key(), for
// Changes(). The upper limits in the hints come from the constants that Problem() checks against.
FieldText TextOf(SettingsDialog::Field field) {
    switch (field) {
        case SettingsDialog::kServiceUrl:
            return {"upload_request_url", SettingsDialog::tr("服务地址(&U)："),
                    SettingsDialog::tr("服务地址"),
                    SettingsDialog::tr("http://主机:端口/upload 或 https://…")};
        case SettingsDialog::kConnections:
            return {"connections_per_task", SettingsDialog::tr("每个文件的连接数(&N)："),
                    SettingsDialog::tr("每个文件的连接数"),
                    SettingsDialog::tr("1 到 %1，或 auto（按链路自动增减）")
                        .arg(SettingsDialog::kMaxConnections)};
        case SettingsDialog::kBlockSize:
            return {"upload_block_size", SettingsDialog::tr("分块大小（字节）(&K)："),
                    SettingsDialog::tr("分块大小（字节）"),
                    SettingsDialog::tr("%1 到 %2")
                        .arg(qcp::min_upload_block_size)
                        .arg(qcp::max_upload_block_size)};
        case SettingsDialog::kRetries:
            return {"retry_count", SettingsDialog::tr("失败重试次数(&R)："),
                    SettingsDialog::tr("失败重试次数"),
                    SettingsDialog::tr("0 到 %1，0 为不重试").arg(qcp::max_retry_count)};
        case SettingsDialog::kProxy:
            return {"proxy", SettingsDialog::tr("代理(&P)："), SettingsDialog::tr("代理"),
                    SettingsDialog::tr("留空则按环境变量 https_proxy 等")};
        case SettingsDialog::kCaFile:
            return {"ca_bundle", SettingsDialog::tr("CA 证书文件(&A)："),
                    SettingsDialog::tr("CA 证书文件"),
                    SettingsDialog::tr("留空则只信任系统的证书")};
        case SettingsDialog::kUploadLimit:
            return {"max_upload_rate", SettingsDialog::tr("上传限速（字节/秒）(&L)："),
                    SettingsDialog::tr("上传限速（字节/秒）"),
                    SettingsDialog::tr("0 为不限速；K、KB、KiB 为 1024，M、MB、MiB 为 1024×1024，"
                                       "如 512K、5 MB")};
        case SettingsDialog::kFieldCount:
            break;
    }
    return {"", QString(), QString(), QString()};
}

// A whole number from min to max; anything else gives the message.
QString NumberProblem(const QString& text, int min, int max, const QString& message) {
    // No sign, space, point or empty text gets through. Ten digits at most keep toLongLong() from
    // overflowing, yet can exceed an int, hence the wider type: 9999999999 is read correctly and
    // then refused as above max.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,10}$"));
    if (!digits.match(text).hasMatch()) {
        return message;
    }
    const qlonglong value = text.toLongLong();
    return value < min || value > max ? message : QString();
}

QString ServiceUrlProblem(const QString& text) {
    if (text.isEmpty()) {
        return SettingsDialog::tr("请填写服务地址。");
    }
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return SettingsDialog::tr("服务地址必须以 http:// 或 https:// 开头。");
    }
    // Problem() has trimmed the ends, so white space found here lies inside the address. The host
    // is tested apart because a URL can parse with a scheme and a path but no host.
    if (!url.isValid() || url.host().isEmpty() || text.contains(QRegularExpression(R"(\s)"))) {
        return SettingsDialog::tr("服务地址不是有效的网址：请检查主机名和端口。");
    }
    return {};
}

QString ProxyProblem(const QString& text) {
    if (text.isEmpty()) {
        return {};
    }
    // libcurl's proxy schemes; without one it speaks HTTP to the proxy.
    static const QStringList schemes = {QStringLiteral("http"),   QStringLiteral("https"),
                                        QStringLiteral("socks4"), QStringLiteral("socks4a"),
                                        QStringLiteral("socks5"), QStringLiteral("socks5h")};
    // Without a scheme, host:8080 would be parsed with host as the scheme. The added prefix serves
    // this check only and does not reach the settings file.
    const QString full =
        text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text;
    const QUrl url(full, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !schemes.contains(url.scheme().toLower()) ||
        text.contains(QRegularExpression(R"(\s)"))) {
        return SettingsDialog::tr(
            "代理地址无效：请填写 http://主机:端口 这样的地址（也可用 https、socks4、socks4a、"
            "socks5、socks5h）。");
    }
    return {};
}

// Where the password of a proxy URL's user:password@ lies in the text; length 0 when it has none.
struct TextSpan {
    qsizetype from = 0;
    qsizetype length = 0;
};
// Works on the plain text, so that the positions fit the string as typed. The search ends at the
// first /, ? or # after the scheme; before that the last @ closes the user part, so a password may
// itself hold an @, and the first colon starts the password. In u:s3@host:80 the colon is at 1 and
// the @ at 4, which gives from 2 and length 2.
TextSpan ProxyPasswordSpan(const QString& text) {
    const qsizetype scheme = text.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    qsizetype end = text.size();
    for (const QChar stop : {QChar(u'/'), QChar(u'?'), QChar(u'#')}) {
        const qsizetype found = text.indexOf(stop, start);
        if (found >= 0 && found < end) {
            end = found;
        }
    }
    const qsizetype at = end > start ? text.lastIndexOf(QChar(u'@'), end - 1) : -1;
    const qsizetype colon = text.indexOf(QChar(u':'), start);
    // No @, no colon, or a first colon behind the @: in u@host:80 the colon belongs to the port.
    // An empty password, as in u:@host, comes out with length 0 as well and counts as none.
    if (at < start || colon < 0 || colon > at) {
        return {};
    }
    return {colon + 1, at - colon - 1};
}

// What the proxy field shows in place of a password.
const QString kHiddenPassword = QStringLiteral("******");

// The proxy as shown: its password, if any, hidden.
QString HidePassword(const QString& proxy) {
    const TextSpan span = ProxyPasswordSpan(proxy);
    // The same six stars stand for a password of whatever length, so its length does not show
    // either.
    return span.length == 0 ? proxy
                            : QString(proxy).replace(span.from, span.length, kHiddenPassword);
}

// The proxy as typed, with a password still hidden put back from the one the file had.
QString RestorePassword(const QString& typed, const QString& before) {
    const TextSpan span = ProxyPasswordSpan(typed);
    const TextSpan old = ProxyPasswordSpan(before);
    // The old password goes back only where the stars were left as they are. With u:s3@old in the
    // file, u:******@new becomes u:s3@new; a password typed over the stars, or a proxy without
    // one, is returned as typed.
    if (span.length == 0 || old.length == 0 ||
        typed.mid(span.from, span.length) != kHiddenPassword) {
        return typed;
    }
    return QString(typed).replace(span.from, span.length, before.mid(old.from, old.length));
}

QString CaFileProblem(const QString& text) {
    if (text.isEmpty()) {
        return {};
    }
    const QFileInfo file(text);
    if (!file.exists()) {
        return SettingsDialog::tr("找不到 CA 证书文件。");
    }
    if (!file.isFile() || !file.isReadable()) {
        return SettingsDialog::tr("CA 证书文件无法读取。");
    }
    // The file the engine hands to the TLS library: PEM certificates, one or more.
    if (QSslCertificate::fromPath(text, QSsl::Pem).isEmpty()) {
        return SettingsDialog::tr(
            "CA 证书文件里没有 PEM 格式的证书（-----BEGIN CERTIFICATE-----）。");
    }
    return {};
}

QString UploadLimitProblem(const QString& text) {
    // The engine's own parser decides, so the dialog keeps no second set of rules for units. The
    // parsed rate is dropped; the text is what gets saved.
    if (!qcp::parse_upload_rate(text.toStdString())) {
        return SettingsDialog::tr(
            "上传限速格式不对：请填写最多 12 位数字，可带单位 K、KB、KiB 或 M、MB、MiB（均按 1024 "
            "计，如 512K、5 MB），0 为不限速。");
    }
    return {};
}

}  // namespace

// The FieldText is gone after the return, but its key points to a string literal, which lives as
// long as the program. kFieldCount gives an empty key.
const char* SettingsDialog::Key(Field field) {
    return TextOf(field).key;
}

// An empty result means that the value is valid. Changes() trims in the same way, so what is
// checked is what is saved, except that a proxy is checked with the stars still in place of its
// password; a URL may hold them there.
QString SettingsDialog::Problem(Field field, const QString& given) {
    const QString text = given.trimmed();
    switch (field) {
        case kServiceUrl:
            return ServiceUrlProblem(text);
        case kConnections:
            // "auto": each file measures how many connections its link takes.
            if (text.compare(QLatin1String(qcp::connections_per_task_auto), Qt::CaseInsensitive) ==
                0) {
                return QString();
            }
            return NumberProblem(
                text, qcp::min_connections_per_task, kMaxConnections,
                SettingsDialog::tr("每个文件的连接数必须是 %1 到 %2 之间的整数，或 auto。")
                    .arg(qcp::min_connections_per_task)
                    .arg(kMaxConnections));
        case kBlockSize:
            return NumberProblem(text, qcp::min_upload_block_size, qcp::max_upload_block_size,
                                 SettingsDialog::tr("分块大小必须是 %1 到 %2 之间的整数（字节）。")
                                     .arg(qcp::min_upload_block_size)
                                     .arg(qcp::max_upload_block_size));
        case kRetries:
            return NumberProblem(text, 0, qcp::max_retry_count,
                                 SettingsDialog::tr("失败重试次数必须是 0 到 %1 之间的整数。")
                                     .arg(qcp::max_retry_count));
        case kProxy:
            return ProxyProblem(text);
        case kCaFile:
            return CaFileProblem(text);
        case kUploadLimit:
            return UploadLimitProblem(text);
        case kFieldCount:
            break;
    }
    return {};
}

// `desktop` may be null, and the groups for unattended uploads and watched folders are then left
// out. It is read here and written in accept(), so it must outlive the dialog's use.
SettingsDialog::SettingsDialog(QWidget* parent, DesktopPreferences* desktop)
    : QDialog(parent), desktop_(desktop) {
    setWindowTitle(tr("设置"));
    setModal(true);
    choose_ca_file = [this] {
        return QFileDialog::getOpenFileName(this, tr("选择 CA 证书文件"), QString(),
                                            tr("PEM 证书 (*.pem *.crt *.cer);;所有文件 (*)"));
    };

    // What the file says now, also when it was edited by hand since the engine last read it.
    qcp::reload_settings();
    const std::map<std::string, std::string> current = qcp::current_settings();
    const QString path = QString::fromStdString(qcp::settings_file_path());

    auto* layout = new QVBoxLayout(this);
    file_label_ = new QLabel(this);
    file_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    file_label_->setWordWrap(true);
    file_label_->setText(path.isEmpty() ? tr("设置文件：（未知）") : tr("设置文件：%1").arg(path));
    layout->addWidget(file_label_);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // The index is both the Field and the position in fields_, so the rows appear in the order of
    // the enum, and kFieldCount has to stay behind its last field.
    for (int i = 0; i < kFieldCount; ++i) {
        const auto field = static_cast<Field>(i);
        const FieldText text = TextOf(field);
        FieldWidgets& widgets = fields_[i];
        widgets.edit = new QLineEdit(this);
        widgets.edit->setPlaceholderText(text.placeholder);
        widgets.edit->setToolTip(text.placeholder);
        const auto found = current.find(text.key);
        // The value as the file has it, password included; Changes() compares with it later. A key
        // missing from the file gives an empty text, which is then checked like any other.
        widgets.shown = found == current.end() ? QString() : QString::fromStdString(found->second);
        // A proxy's password stays in the file: whoever looks at the screen does not see it.
        widgets.edit->setText(field == kProxy ? HidePassword(widgets.shown) : widgets.shown);
        widgets.edit->setAccessibleName(text.name);
        widgets.edit->setAccessibleDescription(text.placeholder);
        widgets.hint = text.placeholder;

        widgets.message = new QLabel(this);
        widgets.message->setWordWrap(true);
        ColourProblem(widgets.message, palette());
        widgets.message->hide();

        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        if (field == kCaFile) {
            auto* row = new QHBoxLayout;
            row->addWidget(widgets.edit, 1);
            browse_ = new QPushButton(tr("浏览(&B)..."), this);
            browse_->setAccessibleName(tr("选择 CA 证书文件"));
            row->addWidget(browse_);
            column->addLayout(row);
        } else {
            column->addWidget(widgets.edit);
        }
        column->addWidget(widgets.message);
        auto* label = new QLabel(text.label, this);
        label->setBuddy(widgets.edit);
        form->addRow(label, column);

        // Reading a certificate file at every key press would be slow for a large one: the CA
        // file is checked once its entry is left (and at OK).
        if (field == kCaFile) {
            connect(widgets.edit, &QLineEdit::editingFinished, this,
                    [this, field] { CheckField(field); });
            // textEdited comes from the user's typing, not from setText(). A keystroke drops the
            // old verdict and lets this field no longer block OK, although the new path is not
            // checked yet; accept() does that before anything is saved.
            connect(widgets.edit, &QLineEdit::textEdited, this, [this, field] {
                fields_[field].message->hide();
                UpdateOk();
            });
        } else {
            // Connected after the setText() above: CheckField() ends in UpdateOk(), which needs
            // the button box that is created further down.
            connect(widgets.edit, &QLineEdit::textChanged, this,
                    [this, field] { CheckField(field); });
        }
    }
    layout->addLayout(form);

    connect(browse_, &QPushButton::clicked, this, [this] {
        const QString chosen = choose_ca_file();
        if (!chosen.isEmpty()) {
            fields_[kCaFile].edit->setText(chosen);
            // setText() emits neither of the two signals the CA field listens to, so the check has
            // to be called here.
            CheckField(kCaFile);
        }
    });

    // When what is saved takes effect, so that nobody restarts the program for it.
    auto* when = new QLabel(tr("保存后，新的设置从下一个上传任务起生效，无需重新启动；上传限速也立"
                               "即用于正在上传的任务。"),
                            this);
    when->setWordWrap(true);
    layout->addWidget(when);

    if (desktop_) {
        auto* group = new QGroupBox(tr("无人值守的上传"), this);
        auto* column = new QVBoxLayout(group);
        const auto box = [this, column](const QString& text, bool checked) {
            auto* check = new QCheckBox(text, this);
            check->setChecked(checked);
            column->addWidget(check);
            return check;
        };
        stay_awake_ = box(tr("上传时阻止系统休眠(&W)"), desktop_->stay_awake);
        notify_ = box(tr("上传结束或需要处理时发送桌面通知(&T)"), desktop_->notify);
        launcher_ = box(tr("在任务栏和程序坞上显示上传进度(&D)"), desktop_->launcher);
        tray_ = box(tr("在系统托盘中显示图标(&Y)"), desktop_->tray);
        pause_metered_ = box(tr("使用按流量计费的网络时暂停上传(&E)"), desktop_->pause_metered);
        layout->addWidget(group);

        auto* watched = new QGroupBox(tr("自动上传目录"), this);
        auto* rows = new QVBoxLayout(watched);
        watch_list_ = new QListWidget(watched);
        // The list is a working copy: folders added or removed here reach desktop_ only in
        // accept(), so Cancel drops them.
        watch_list_->addItems(desktop_->watch_folders);
        watch_list_->setAccessibleName(tr("自动上传目录"));
        watch_list_->setMaximumHeight(90);
        rows->addWidget(watch_list_);
        auto* buttons = new QHBoxLayout;
        watch_add_ = new QPushButton(tr("添加目录(&F)..."), watched);
        watch_remove_ = new QPushButton(tr("移除(&M)"), watched);
        buttons->addWidget(watch_add_);
        buttons->addWidget(watch_remove_);
        buttons->addStretch();
        rows->addLayout(buttons);
        watch_start_ = new QCheckBox(tr("有新文件时自动开始上传(&O)"), watched);
        watch_start_->setChecked(desktop_->watch_start);
        rows->addWidget(watch_start_);
        layout->addWidget(watched);
        choose_watch_folder = [this] { return QFileDialog::getExistingDirectory(this); };
        connect(watch_add_, &QPushButton::clicked, this, [this] {
            const QString folder = choose_watch_folder();
            if (!folder.isEmpty() && watch_list_->findItems(folder, Qt::MatchExactly).isEmpty()) {
                watch_list_->addItem(folder);
            }
        });
        // Deleting an item takes it out of its list; with no current item the pointer is null and
        // delete does nothing.
        connect(watch_remove_, &QPushButton::clicked, this,
                [this] { delete watch_list_->currentItem(); });
    }

    save_error_ = new QLabel(this);
    save_error_->setWordWrap(true);
    ColourProblem(save_error_, palette());
    save_error_->hide();
    layout->addWidget(save_error_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons_->button(QDialogButtonBox::Ok)->setText(tr("确定"));
    buttons_->button(QDialogButtonBox::Cancel)->setText(tr("取消"));
    connect(buttons_, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    layout->addWidget(buttons_);

    // What the file holds may already be wrong (a CA file since removed): say so at once.
    for (int i = 0; i < kFieldCount; ++i) {
        // Needs the button box created just above. A wrong stored value leaves OK disabled from
        // the start, until the field is corrected.
        CheckField(static_cast<Field>(i));
    }
    setMinimumWidth(560);
    fields_[kServiceUrl].edit->setFocus();
}

QPushButton* SettingsDialog::ok_button() const {
    return buttons_->button(QDialogButtonBox::Ok);
}

// The message's visibility is set before the two calls that depend on it: FitMessages() measures
// the layout with it, and UpdateOk() reads it as the field's verdict.
bool SettingsDialog::CheckField(Field field) {
    const QString problem = Problem(field, fields_[field].edit->text());
    fields_[field].message->setText(problem);
    fields_[field].message->setVisible(!problem.isEmpty());
    FitMessages();
    // A screen reader tells the problem where it would otherwise tell what the field takes.
    fields_[field].edit->setAccessibleDescription(problem.isEmpty() ? fields_[field].hint
                                                                    : problem);
    UpdateOk();
    return problem.isEmpty();
}

void SettingsDialog::FitMessages() {
    // Before the dialog is shown its width may not be final, so the constructor's checks end here
    // and showEvent() fits their messages.
    if (!isVisible() || !layout()) {
        return;
    }
    // A window's layout sizes it by the minimum of its wrapped labels, one line each; a message
    // of two lines would be cut. The height its lines take at this width, then.
    layout()->activate();
    // The dialog only grows here; a message that goes away leaves the height as it is.
    // totalHeightForWidth() gives -1 for a layout without height-for-width, and the minimum hint
    // then decides.
    const int needed = std::max(layout()->totalHeightForWidth(width()), minimumSizeHint().height());
    if (needed > height()) {
        resize(width(), needed);
    }
}

void SettingsDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // The desktop turned light or dark while the dialog is open.
    if (event->type() == QEvent::PaletteChange) {
        for (const FieldWidgets& widgets : fields_) {
            ColourProblem(widgets.message, palette());
        }
        ColourProblem(save_error_, palette());
    }
}

void SettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FitMessages();
}

void SettingsDialog::UpdateOk() {
    bool fine = true;
    for (const FieldWidgets& widgets : fields_) {
        // isHidden() tells the label's own flag. isVisible() would be false for all of them until
        // the dialog is shown, and the constructor's checks would then enable OK over wrong
        // values.
        fine = fine && widgets.message->isHidden();
    }
    ok_button()->setEnabled(fine);
}

std::vector<std::pair<std::string, std::string>> SettingsDialog::Changes() const {
    std::vector<std::pair<std::string, std::string>> changes;
    for (int i = 0; i < kFieldCount; ++i) {
        QString text = fields_[i].edit->text().trimmed();
        if (i == kProxy) {
            // Has to come before the comparison. An untouched proxy then equals the value read and
            // is no change; without this step the stars would be saved as the password.
            text = RestorePassword(text, fields_[i].shown);
        }
        if (text != fields_[i].shown) {
            changes.emplace_back(Key(static_cast<Field>(i)), text.toStdString());
        }
    }
    return changes;
}

void SettingsDialog::accept() {
    bool fine = true;
    for (int i = 0; i < kFieldCount; ++i) {
        // CheckField() stands left of && so that it runs for each field even after one has failed,
        // and the user sees all problems at once.
        fine = CheckField(static_cast<Field>(i)) && fine;
    }
    if (!fine) {
        return;
    }
    const auto changes = Changes();
    std::string error;
    // With no changes the save is skipped. On failure the dialog stays open with what was typed,
    // and the desktop options below are not touched either.
    if (!changes.empty() && !qcp::save_settings(changes, error)) {
        save_error_->setText(tr("无法保存设置：%1").arg(QString::fromStdString(error)));
        save_error_->show();
        return;
    }
    if (desktop_) {
        desktop_->stay_awake = stay_awake_->isChecked();
        desktop_->notify = notify_->isChecked();
        desktop_->launcher = launcher_->isChecked();
        desktop_->tray = tray_->isChecked();
        desktop_->pause_metered = pause_metered_->isChecked();
        desktop_->watch_folders.clear();
        for (int i = 0; i < watch_list_->count(); ++i) {
            desktop_->watch_folders.push_back(watch_list_->item(i)->text());
        }
        desktop_->watch_start = watch_start_->isChecked();
    }
    // The base class closes the dialog with the accepted result; an unqualified accept() would
    // call this method again.
    QDialog::accept();
}
