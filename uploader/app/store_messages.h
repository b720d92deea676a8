// What the user is told about the job list's file (data.db): why it cannot be used, why a change
// waits unsaved, why an export failed. Texts only; no widget.
#pragma once

#include "upload_record_store.h"

#include <QCoreApplication>
#include <QString>

#include <cstddef>

class StoreMessages {
    Q_DECLARE_TR_FUNCTIONS(StoreMessages)

  public:
    // What is wrong with the job list at db_path, where it is and what to do; empty while
    // nothing keeps it from being read or written.
    static QString Problem(const upload_record_store& store, const QString& db_path);
    // Why the job list does not take changes now, as a few words inside a sentence.
    static QString ReasonWords(const upload_record_store& store);
    // The question when quitting would lose `pending` changes that could not be saved.
    static QString UnsavedQuitQuestion(const upload_record_store& store, size_t pending);
    // Why an export to `path` failed; no partial file is left.
    static QString ExportFailure(const QString& path,
                                 const upload_record_store::export_result& result);
};
