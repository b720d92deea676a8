// What uploader-cli remembers between runs of each upload it began: the record
// upload_identity_for made of the file then, by the service session it went to. Kept in
// $XDG_STATE_HOME/quilloncloud-uploader/uploads (~/.local/state/… when XDG_STATE_HOME is unset).
#pragma once

#include <string>

namespace uploader_cli {

class begun_uploads {
  public:
    // At most this many sessions are remembered; the ones used longest ago go first.
    static constexpr size_t max_entries = 10000;

    // The state file of the environment's state folder.
    begun_uploads();
    explicit begun_uploads(std::string path) : _path(std::move(path)) {}

    const std::string& path() const { return _path; }

    // The record kept for the session, or empty. Read afresh each time: another run may have
    // written it meanwhile.
    std::string recall(const std::string& session) const;
    // Keeps the record for the session (creating the folder and the file, readable by the user
    // only). False, with the reason in error, when the file cannot be written.
    bool remember(const std::string& session, const std::string& record, std::string& error);

  private:
    std::string _path;
};

}  // namespace uploader_cli
