// What uploader-cli remembers between runs of each upload it began under a file key the user
// gave: the record upload_identity_for made of the file then, by the service session it went to.
// Kept in $XDG_STATE_HOME/quilloncloud-uploader/uploads (~/.local/state/… when XDG_STATE_HOME is
// unset), one line a record, newest last.
#pragma once

#include <string>
#include <unordered_map>

namespace uploader_cli {

class begun_uploads {
  public:
    // Beyond this many lines the file is written again with the newest record of each of the
    // sessions used last, this many at most.
    static constexpr size_t max_entries = 10000;

    // The state file of the environment's state folder.
    begun_uploads();
    explicit begun_uploads(std::string path) : _path(std::move(path)) {}

    const std::string& path() const { return _path; }

    // The record kept for the session, or empty. The file is read on the first call.
    std::string recall(const std::string& session);
    // Keeps the record for the session (creating the folder and the file, readable by the user
    // only): one line added, nothing when it is the record kept already. False, with the reason
    // in error, when the file cannot be written.
    bool remember(const std::string& session, const std::string& record, std::string& error);

  private:
    void load();

    std::string _path;
    bool _loaded = false;
    std::unordered_map<std::string, std::string> _records;
};

}  // namespace uploader_cli
