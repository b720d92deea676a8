// The words of the job list's cells and tips: states, speeds, failure advice. Part of
// UploadListModel; its rows and records are in upload_list_model.cpp.
#include "job_format.h"
#include "quilloncloud/engine.h"
#include "quilloncloud/status_codes.h"
#include "upload_list_model.h"

#include <QCoreApplication>

#include <cmath>

QString UploadListModel::ProgressText(const UploadJob& job) {
    // The delegate paints these words; a screen reader hears the same. Their translations
    // belong to the delegate, which drew them first.
    if (job.held) {
        // The hold is tested before the state, so a held job that has failed reads as paused and
        // its error code stays out of the cell.
        return QCoreApplication::translate("UploadCellDelegate", "已暂停");
    }
    switch (job.state) {
        case JOB_UPLOADING:
            // The second percent sign has no digit after it, so arg() leaves it in the text: a
            // progress of 42 gives "42%".
            return QStringLiteral("%1%").arg(job.progress);
        case JOB_STOPPED:
            return QCoreApplication::translate("UploadCellDelegate", "已停止");
        case JOB_SUCCEEDED:
            return QCoreApplication::translate("UploadCellDelegate", "上传完成");
        case JOB_FAILED:
            return QCoreApplication::translate("UploadCellDelegate", "上传失败: %1").arg(job.error);
        default:
            // JOB_WAITING lands here, and only here does a missing file change the words. A
            // stopped job whose file is missing still reads as stopped; its tip names the missing
            // file instead.
            return job.missing ? QCoreApplication::translate("UploadCellDelegate", "文件不可读")
                               : QCoreApplication::translate("UploadCellDelegate", "等待上传");
    }
}

QString UploadListModel::SpeedText(const UploadJob& job, int64_t now) {
    if (job.state != JOB_UPLOADING) {
        return {};
    }
    // A retry_at of 0 means that no retry is pending. With retry_at 5000 the attempt shows at
    // 4999, and at 5000 the rate takes over without retry_at having to be cleared first.
    if (job.retry_at != 0 && now < job.retry_at) {
        return tr("重试 %1/%2").arg(job.retry_attempt).arg(job.retry_attempts);
    }
    // A negative shown_rate leaves the cell empty, while a rate of 0 is still formatted and shown.
    return job.shown_rate < 0 ? QString() : FormatSpeed(job.shown_rate);
}

QString UploadListModel::MissingFileText() {
    return tr("文件不存在、不可读或不是普通文件，可删除此任务");
}

QString UploadListModel::FailureAdvice(int error, const QString& reason) {
    switch (error) {
        case 132:
            return tr(
                "请在“用户信息设置”中检查 Access Key 和 Secret Key 是否正确，"
                "然后重新上传");
        case 137:
            return tr("请求时间已过期：请校准本机的日期、时间和时区，然后重新上传");
        case quilloncloudpublish::status_network_error:
            // The text points to the reason above it, so ToolTipText has to keep the reason line
            // ahead of the advice.
            return tr(
                "请检查网络连接、代理设置和服务器证书（见上方原因），"
                "然后重新上传");
        case quilloncloudpublish::status_read_local_file_failed:
            return tr("文件在上传过程中被修改：请等文件写完后重新上传");
        case quilloncloudpublish::status_file_changed:
            return tr(
                "文件在开始上传后被修改过，或另一个同名同大小的文件已用同一防重名干扰文本上传，"
                "服务器上已有的是那次上传的内容：请在“用户信息设置”中更换防重名干扰文本"
                "（或清空它）后重新上传");
        case quilloncloudpublish::status_local_file_not_found:
            // The engine names the cause in its reason; these are its words.
            if (reason.contains(QLatin1String("empty"))) {
                // The match is case-sensitive and depends on the engine's English wording: if that
                // changes, the job falls through to the general advice below.
                return tr("文件为空（0 字节），无法上传：可删除此任务");
            }
            if (reason.contains(QLatin1String("not a regular file"))) {
                return tr(
                    "该路径不是普通文件（如目录或设备）：可删除此任务，"
                    "改为添加其中的文件");
            }
            if (reason.contains(QLatin1String("missing"))) {
                return tr(
                    "文件不存在或无法访问：请检查文件是否被移动、删除或改名，"
                    "所在磁盘是否已连接，然后重新上传");
            }
            // Reached when the reason is empty or has none of the three phrases, so the text lists
            // every cause.
            return tr("文件不存在、不可读、不是普通文件或为空：请检查文件后重新上传");
        default:
            // ToolTipText leaves out the whole advice line when this is empty.
            return {};
    }
}

QString UploadListModel::ToolTipText(int row, int column) const {
    const UploadJob* target = job(row);
    if (!target) {
        return {};
    }
    if (column == kNameColumn) {
        // The tip is rich text, so a path holding & or < must be escaped or it would be read as
        // markup.
        QString tip = tr("<b>文件:</b> %1").arg(target->path.toHtmlEscaped());
        if (target->missing) {
            tip += QStringLiteral("<br>%1").arg(MissingFileText());
        }
        return tip;
    }
    // A missing job that has failed is not caught here: it goes on to the failure branch, which
    // shows its code and reason.
    if (column == kProgressColumn && target->missing &&
        (target->state == JOB_WAITING || target->state == JOB_STOPPED)) {
        return MissingFileText();
    }
    if (column == kProgressColumn && target->state == JOB_UPLOADING) {
        QString tip = UploadingToolTip(target->rate.bytes_per_second(),
                                       target->rate.seconds_left(target->total_bytes));
        // retry_at must come from this same monotonic clock. The difference means nothing while
        // retry_at is 0, hence the test of both below.
        const int64_t wait_ms = target->retry_at - MonotonicMilliseconds();
        if (target->retry_at != 0 && wait_ms > 0) {
            // Seconds are rounded up, so a pending wait never reads 0: 1 ms left gives 1, and 2001
            // ms gives 3.
            tip += tr("<br>等待重试 %1/%2，%3 秒后")
                       .arg(target->retry_attempt)
                       .arg(target->retry_attempts)
                       .arg((wait_ms + 999) / 1000);
        }
        return tip;
    }
    if (column == kSpeedColumn && target->state == JOB_UPLOADING) {
        // Takes the rate from the job's measurement at this moment, not from the shown_rate the
        // cell displays, so the two can differ.
        QString tip =
            tr("<b>速度:</b> %1/S")
                .arg(FormatSpeed(std::llround(target->rate.bytes_per_second())).trimmed());
        // Asked at every look: a limit changed in the settings shows at once.
        if (const int64_t limit = quilloncloudpublish::upload_rate_limit(); limit > 0) {
            tip += tr("<br><b>上传限速:</b> %1").arg(FormatRateLimit(limit));
        }
        return tip;
    }
    if (column == kProgressColumn && target->state == JOB_FAILED) {
        const QString message =
            QString::fromUtf8(quilloncloudpublish::status_message(target->error)).toHtmlEscaped();
        QString tip = tr("<b>错误码:</b> %1<br><b>错误信息:</b> %2")
                          .arg(QString::number(target->error), message);
        if (!target->failure_reason.isEmpty()) {
            tip += tr("<br><b>原因:</b> %1").arg(target->failure_reason.toHtmlEscaped());
        }
        // The advice is chosen from the unescaped reason, since it looks for the engine's words;
        // only the finished text is escaped.
        if (const QString advice = FailureAdvice(target->error, target->failure_reason);
            !advice.isEmpty()) {
            tip += tr("<br><b>处理:</b> %1").arg(advice.toHtmlEscaped());
        }
        return tip;
    }
    return {};
}
