// Which file key a file's upload carries, and whether an upload may go on into the session that
// an earlier upload of it began.
//
// The service keeps one session per account, file name, file key and size. Two different files
// alike in name and size (two camera cards' C0001.MP4), or one file edited in place, would
// otherwise land in one session, and the bytes the service already holds would be taken for the
// new file's. Both front ends call upload_identity_for before every upload.
#pragma once

#include <cstdint>
#include <string>

namespace quilloncloudpublish {

struct upload_identity {
    // status_success, or the status the upload ends with instead of starting.
    int32_t status = 0;
    // Why it may not start (for the user); empty on success.
    std::string reason;
    // The file key to build the token with: the user's own unchanged, or, when the user gave
    // none, one derived from the file's identity (printable ASCII, 37 bytes).
    std::string file_key;
    // What the front end remembers of this upload's beginning and hands back on the next upload
    // of the same job: printable ASCII of fewer than 100 bytes.
    std::string record;
};

// The identity of the file at path is its size, its modification time in nanoseconds and a
// digest of its first and last 64 KiB. Neither the path nor the inode is part of it: cards
// mounted one after another at one place give their files the same path and often the same
// inode, while a file moved or copied elsewhere unchanged is still the same upload.
//
// `remembered` is the record of the job's earlier upload (empty when there was none). When it
// says that the same file key began an upload of a file whose identity differs from the file
// now, the result is status_file_changed with a reason saying what to do; nothing may be sent
// then. A file that is missing, not a regular file or empty gives status_local_file_not_found, one
// that cannot be read status_read_local_file_failed, each with its reason.
//
// Reads at most 128 KiB of the file. Any thread; keeps no state.
upload_identity upload_identity_for(const std::string& path, const std::string& user_file_key,
                                    const std::string& remembered);

// A name for the service session that an upload of this file goes to when the user's file key is
// `user_file_key`: 32 hexadecimal digits of a digest of the Access Key, the file's name (after
// the last '/'), its size and the key, which is what the service keys its sessions by. For a
// front end that remembers upload records by the session they could resume, so that another
// file in that session is noticed as well; it keeps neither key in the clear.
std::string upload_session_name(const std::string& access_key, const std::string& file_path,
                                uint64_t file_size, const std::string& user_file_key);

}  // namespace quilloncloudpublish
