/*
 * Turns the store's state or an export's result into translated text. Problem and ReasonWords both
 * switch on the store's problem kind: one builds a full message with the path, the other a phrase
 * that UnsavedQuitQuestion sets inside its question. ExportFailure goes by the export's errno
 * value instead and needs no store.
 */
#include "store_messages.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <climits>

QString StoreMessages::Problem(const upload_record_store& store, const QString& db_path) {
    using kind = upload_record_store::problem_kind;
    const kind problem = store.problem();
    const bool readable = store.is_open();
    // Only what keeps the list from being read or written at all; a write that waits for
    // another program, or fails now and then, is the pending line's business.
    if (readable && !store.read_only() && problem != kind::damaged) {
        return {};
    }
    // A store that is not open and has recorded no problem has nothing to explain yet.
    if (!readable && problem == kind::none) {
        return {};
    }
    const QString where = QDir::toNativeSeparators(QFileInfo(db_path).absoluteFilePath());
    switch (problem) {
        case kind::folder:
            return tr("任务列表无法使用：%1 是一个文件夹，不是任务列表文件。可以把它移到一旁并"
                      "新建任务列表（文件夹原样保留），或把它移走后重新启动。")
                .arg(where);
        case kind::damaged:
            return tr("任务列表文件已损坏：%1。它不会被改写，列表中只有读得出的任务。可以把它移到"
                      "一旁并新建任务列表（原文件原样保留在旁边），或从备份恢复后重新启动。")
                .arg(where);
        case kind::read_only:
            // An open store still shows its jobs, so the text speaks of viewing only; one that is
            // not open is told as a list that could not be created.
            return readable ? tr("任务列表只能查看，不能添加任务或保存更改：%1 所在的位置只读。"
                                 "请让该文件夹可写，或用 --data-dir 指定一个可写的文件夹，"
                                 "然后重新启动。")
                                  .arg(where)
                            : tr("无法创建任务列表：%1 所在的位置只读。请让该文件夹可写，或用 "
                                 "--data-dir 指定一个可写的文件夹，然后重新启动。")
                                  .arg(where);
        case kind::full:
            return readable ? tr("磁盘已满，任务列表只能查看，不能添加任务或保存更改：%1。"
                                 "请腾出磁盘空间，然后重新启动上传工具。")
                                  .arg(where)
                            : tr("磁盘已满，无法创建任务列表：%1。请腾出磁盘空间，然后重新启动"
                                 "上传工具。")
                                  .arg(where);
        case kind::no_access:
            return tr("没有权限读写任务列表：%1。请检查该文件及其文件夹的权限，然后重新启动。")
                .arg(where);
        default:
            return tr("无法打开任务列表：%1。请检查该文件夹是否存在、磁盘是否正常，然后重新启动。")
                .arg(where);
    }
}

QString StoreMessages::ReasonWords(const upload_record_store& store) {
    using kind = upload_record_store::problem_kind;
    switch (store.problem()) {
        // With no recorded problem the cause is unknown, so the words cover both a busy and an
        // unwritable file.
        case kind::none:
        case kind::busy:
            return tr("data.db 被占用或无法写入");
        case kind::full:
            return tr("磁盘已满");
        case kind::read_only:
            return tr("data.db 所在的位置只读");
        case kind::no_access:
            return tr("没有写入 data.db 的权限");
        case kind::damaged:
            return tr("data.db 已损坏");
        default:
            return tr("data.db 无法写入");
    }
}

QString StoreMessages::UnsavedQuitQuestion(const upload_record_store& store, size_t pending) {
    // tr() fills %n first and leaves %1 for the reason. %n takes an int, so the count is capped:
    // 3000000000 pending changes show as 2147483647 instead of turning negative.
    return tr("任务列表有 %n 项更改无法保存（%1），其中可能有上传结果和链接。现在退出，这些更改"
              "将丢失。",
              nullptr, int(std::min<size_t>(pending, INT_MAX)))
        .arg(ReasonWords(store));
}

QString StoreMessages::ExportFailure(const QString& path,
                                     const upload_record_store::export_result& result) {
    QString why;
    switch (result.system_error) {
        // Zero means no system call failed, so the error is put down to reading the list and the
        // store's own reason is quoted.
        case 0:
            why = tr("读取任务列表时出错（%1）").arg(result.reason);
            break;
        case ENOENT:
        case ENOTDIR:
            why = tr("所选的文件夹不存在");
            break;
        case ENOSPC:
        case EDQUOT:
            why = tr("磁盘已满");
            break;
        case EACCES:
        case EPERM:
            why = tr("没有写入该位置的权限");
            break;
        case EROFS:
            why = tr("该位置只读");
            break;
        case EISDIR:
            why = tr("所选的是一个文件夹");
            break;
        default:
            why = result.reason;
            break;
    }
    // Both values go in with one arg() call: with chained calls, a reason containing "%2" would
    // itself be replaced by the path.
    return tr("导出失败：%1。没有留下不完整的文件。\n%2").arg(why, QDir::toNativeSeparators(path));
}
