// Helpers shared by the uploader's tests: files on disk, waiting with a time limit, and a window
// over a data.db of its own.
#pragma once

#include "upload_list_model.h"
#include "uploader_dialog.h"
#include "vod_service_process.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace uploader_test {

inline QString Q(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// A file of `size` bytes with varying content.
inline std::filesystem::path WriteFile(const std::filesystem::path& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(64 * 1024, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((i * 131 + size) & 0xff);
    }
    size_t left = size;
    while (left > 0) {
        const size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return path;
}

// Processes events until the condition holds; false when `limit` passed first.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}

// Runs `act` on the next modal dialog (or, with popup, the next pop-up menu) that opens, from
// inside its own event loop. Polls, so it also works while a nested exec() is running.
inline void WhenModalOpens(std::function<void(QWidget*)> act, bool popup = false) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    QObject::connect(
        timer, &QTimer::timeout, timer, [timer, act = std::move(act), popup, deadline] {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no dialog opened within 30 s";
                timer->stop();
                timer->deleteLater();
                return;
            }
            QWidget* widget =
                popup ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
            if (!widget || !widget->isVisible()) {
                return;
            }
            timer->stop();
            timer->deleteLater();
            act(widget);
        });
    timer->start();
}

// Saves the picture as `name` in $UPLOADER_SCREENSHOT_DIR when set (scripts/screenshot.sh).
inline void SavePicture(const QImage& picture, const QString& name) {
    const QByteArray out_dir = qgetenv("UPLOADER_SCREENSHOT_DIR");
    if (!out_dir.isEmpty()) {
        const QString path = QDir(QString::fromLocal8Bit(out_dir)).filePath(name);
        EXPECT_TRUE(picture.save(path, "PNG")) << path.toStdString();
    }
}

inline QString CellText(const CUploaderDialog& dialog, int row, int column) {
    return dialog.model()->index(row, column).data(Qt::DisplayRole).toString();
}

inline int StateOf(const CUploaderDialog& dialog, int row) {
    const UploadJob* job = dialog.model()->job(row);
    return job ? job->state : -1;
}

// What the progress cell shows for a row, as the delegate paints it.
inline QString ProgressCellText(const CUploaderDialog& dialog, int row) {
    const UploadJob* job = dialog.model()->job(row);
    if (!job)
        return {};
    switch (job->state) {
        case JOB_UPLOADING:
            return QStringLiteral("%1%").arg(job->progress);
        case JOB_STOPPED:
            return QStringLiteral("已停止");
        case JOB_SUCCEEDED:
            return QStringLiteral("上传完成");
        case JOB_FAILED:
            return QStringLiteral("上传失败: %1").arg(job->error);
        default:
            return {};
    }
}

// A temporary working folder holding data.db and the media files of one test.
class WindowFixture : public ::testing::Test {
  protected:
    std::filesystem::path dir() const { return work_.path(); }
    QString db_path() const { return Q(work_.path() / "data.db"); }
    std::filesystem::path Media(const std::string& name, size_t size) {
        std::filesystem::create_directories(work_.path() / "media");
        return WriteFile(work_.path() / "media" / name, size);
    }

    // A window over this test's data.db; the engine runs only when asked for.
    std::unique_ptr<CUploaderDialog> OpenWindow(bool with_engine = false,
                                                const QString& db = QString()) {
        UploaderOptions options;
        options.db_path = db.isEmpty() ? db_path() : db;
        options.manage_engine = with_engine;
        auto window = std::make_unique<CUploaderDialog>(options);
        window->confirm = [this](const QString& question) {
            questions_.push_back(question);
            return answer_;
        };
        return window;
    }

    qcp_test::TempDir work_{"uploader-test"};
    std::vector<QString> questions_;
    bool answer_ = true;
};

}  // namespace uploader_test
