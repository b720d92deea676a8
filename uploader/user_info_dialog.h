// The dialog where the user enters the account keys and the token options.
#pragma once

#include "upload_job.h"

#include <QDialog>
#include <QPoint>

class BitmapButton;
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

    QLineEdit* access_key_edit() const { return access_key_; }
    QLineEdit* secret_key_edit() const { return secret_key_; }
    QLineEdit* callback_url_edit() const { return callback_url_; }
    QLineEdit* file_key_edit() const { return file_key_; }
    QRadioButton* public_button() const { return public_; }
    QRadioButton* private_button() const { return private_; }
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
    BitmapButton* ok_;
    BitmapButton* cancel_;
    BitmapButton* close_;
    bool is_public_ = true;
};
