// The 设置 dialog: the keys of setting.ini a user may want to change, each checked as it is
// entered, written back into the setting.ini the engine reads (through the engine, which keeps
// every other line of the file) and in force for the next job without a restart.
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quilloncloud/setting_bounds.h"

struct DesktopPreferences;
class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

// Modal, UI thread only. Opening it reads setting.ini again, so that it shows the file as it
// is now and what the engine uses from then on.
class SettingsDialog : public QDialog {
    Q_OBJECT
  public:
    enum Field {
        kServiceUrl,
        kConnections,
        kBlockSize,
        kRetries,
        kProxy,
        kCaFile,
        kUploadLimit,
        kFieldCount
    };

    // The engine's own bound: more connections per file only load the service and the
    // descriptors.
    static constexpr int kMaxConnections = quilloncloudpublish::max_connections_per_task;

    // With `desktop`, the dialog also shows the desktop's own preferences (they are no keys of
    // setting.ini) and, when confirmed, writes what the user chose into it.
    explicit SettingsDialog(QWidget* parent = nullptr, DesktopPreferences* desktop = nullptr);

    // The setting.ini key a field edits.
    static const char* Key(Field field);
    // What is wrong with a field's text, as the user is told; empty when it may be saved.
    static QString Problem(Field field, const QString& text);

    // The keys whose text differs from what the dialog showed, with their new text. The proxy
    // field shows a password of its URL as ******; left so, it stands for the file's password.
    std::vector<std::pair<std::string, std::string>> Changes() const;

    QLineEdit* edit(Field field) const { return fields_[field].edit; }
    // The field's problem under it; hidden while there is none.
    QLabel* message(Field field) const { return fields_[field].message; }
    QLabel* file_label() const { return file_label_; }
    // Why the last save failed; hidden until one did.
    QLabel* save_error_label() const { return save_error_; }
    QPushButton* ok_button() const;
    QPushButton* browse_button() const { return browse_; }
    // The desktop's preferences; null without them.
    QCheckBox* stay_awake_box() const { return stay_awake_; }
    QCheckBox* notify_box() const { return notify_; }
    QCheckBox* launcher_box() const { return launcher_; }
    QCheckBox* tray_box() const { return tray_; }
    QCheckBox* pause_metered_box() const { return pause_metered_; }
    QListWidget* watch_list() const { return watch_list_; }
    QPushButton* watch_add_button() const { return watch_add_; }
    QPushButton* watch_remove_button() const { return watch_remove_; }
    QCheckBox* watch_start_box() const { return watch_start_; }
    // The folder picker of 自动上传目录; tests answer instead. Empty: cancelled.
    std::function<QString()> choose_watch_folder;

    // The CA file picker; a file dialog by default, tests answer instead. Empty: cancelled.
    std::function<QString()> choose_ca_file;

  public slots:
    // Checks every field; saves the changes and closes only when all are fine and the file
    // was written.
    void accept() override;

  private:
    struct FieldWidgets {
        QLineEdit* edit = nullptr;
        QLabel* message = nullptr;
        QString shown;
        // What the field takes, for a screen reader while there is no problem.
        QString hint;
    };
    // Shows the field's problem (or hides it) and enables OK when no field has one.
    bool CheckField(Field field);
    void UpdateOk();
    // Grows the dialog to the height its shown messages need at its width.
    void FitMessages();
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

    std::array<FieldWidgets, kFieldCount> fields_;
    QLabel* file_label_ = nullptr;
    QLabel* save_error_ = nullptr;
    QPushButton* browse_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    DesktopPreferences* desktop_ = nullptr;
    QCheckBox* stay_awake_ = nullptr;
    QCheckBox* notify_ = nullptr;
    QCheckBox* launcher_ = nullptr;
    QCheckBox* tray_ = nullptr;
    QCheckBox* pause_metered_ = nullptr;
    QListWidget* watch_list_ = nullptr;
    QPushButton* watch_add_ = nullptr;
    QPushButton* watch_remove_ = nullptr;
    QCheckBox* watch_start_ = nullptr;
};
