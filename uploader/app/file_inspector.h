// What the job list learns about a file before it lists it: whether it is a regular file this
// process may read, its size and a small icon. UI thread only (the icon provider is a GUI
// object).
#pragma once

#include "upload_list_model.h"

#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <vector>

class FileInspector {
  public:
    // The candidates that are regular files this process may read (open for reading), with
    // their size and icon filled in, in the order given; the others are left out, and their
    // paths appended to `refused` when given. The candidates carry path, state and error.
    std::vector<NewJobRow> Inspect(std::vector<NewJobRow> candidates,
                                   QStringList* refused = nullptr);

    // The same for stored jobs: every candidate is kept, in order, and those that cannot be
    // listed are marked missing (no size, the generic file icon), so that the user sees them
    // and can remove them.
    std::vector<NewJobRow> InspectStored(std::vector<NewJobRow> candidates);

    // Whether the path is a regular file this process may read, and its size.
    static bool Listable(const QString& path, uint64_t* size = nullptr);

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
    QIcon missing_icon_;
};
