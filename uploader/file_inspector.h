// What the job list learns about a file before it lists it: whether it is a regular file this
// process may read, its size and a small icon. UI thread only (the icon provider is a GUI
// object).
#pragma once

#include "upload_list_model.h"

#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QString>
#include <QStringView>

#include <vector>

class FileInspector {
  public:
    // The candidates that are regular files this process may read (open for reading), with
    // their size and icon filled in, in the order given; the others are left out. The
    // candidates carry path, state and error.
    std::vector<NewJobRow> Inspect(std::vector<NewJobRow> candidates);

    // The small icon for a file with that name, one look-up per name suffix: asking the icon
    // provider for every file of a large folder would cost a type detection each. Null only
    // when the platform has no file icons at all.
    QIcon IconFor(const QString& path, QStringView name);

    // Suffixes looked up so far (for tests).
    qsizetype cached_icons() const { return icons_.size(); }

  private:
    QFileIconProvider provider_;
    QHash<QString, QIcon> icons_;
    // The last answer, for the next file of the same suffix.
    QString last_suffix_;
    QIcon last_icon_;
    bool has_last_ = false;
};
