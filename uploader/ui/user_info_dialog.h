// The dialog where the user enters the account keys and the token options.
#pragma once

#include "upload_job.h"

#include <QDialog>
#include <QPoint>

class BitmapButton;
class QCheckBox;
class QLineEdit;
class QRadioButton;
class QLabel;

// Modal, frameless, dragged by its top 23 pixels. It edits a copy: Values() is what the user
// confirmed when exec() returned Accepted. UI thread only.
class CUserInfoDialog : public QDialog {
    Q_OBJECT
  public:
    explicit CUserInfoDialog(const UserInfo& values, QWidget* parent = nullptr);

    UserInfo Values() const;

    // 记住密钥: whether the box can be ticked (a password store answers, or has not answered
    // yet), and whether the keys are kept there now. Without a store the box is disabled and its
    // tip says why, with the store's own words when there are some.
    void ShowKeyMemory(bool available, bool remembered, const QString& problem = QString());
    // Keys read from the store while the dialog is open: shown when the user has typed neither.
    void OfferStoredKeys(const QString& access_key, const QString& secret_key);
    // Whether the user wants the keys kept in the store (the box, when it can be ticked).
    bool RemembersKeys() const;

    QLineEdit* access_key_edit() const { return access_key_; }
    QLineEdit* secret_key_edit() const { return secret_key_; }
    QLineEdit* callback_url_edit() const { return callback_url_; }
    QLineEdit* file_key_edit() const { return file_key_; }
    QRadioButton* public_button() const { return public_; }
    QRadioButton* private_button() const { return private_; }
    QCheckBox* remember_box() const { return remember_; }
    BitmapButton* ok_button() const { return ok_; }
    BitmapButton* cancel_button() const { return cancel_; }
    BitmapButton* close_button() const { return close_; }

    static constexpr int kDragBandHeight = 23;

  public slots:
    void accept() override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void PlaceButtons();

    QLineEdit* access_key_;
    QLineEdit* secret_key_;
    QLineEdit* callback_url_;
    QLineEdit* file_key_;
    QRadioButton* public_;
    QRadioButton* private_;
    QCheckBox* remember_;
    BitmapButton* ok_;
    BitmapButton* cancel_;
    BitmapButton* close_;
    bool is_public_ = true;
};
