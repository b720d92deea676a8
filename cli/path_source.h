// The files uploader-cli uploads, produced one at a time: the paths of the command line, then
// those of each --files-from list, with folders opened into the files inside them. Lists and
// folders are read only as far as the next file, so a list of a hundred thousand names on a pipe
// starts its first upload as soon as the first name arrives, and memory does not grow with the
// list. One thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace uploader_cli {

class path_source {
  public:
    struct settings {
        std::vector<std::string> paths;
        // Names of list files; "-" is standard input.
        std::vector<std::string> lists;
        // Lists hold NUL-terminated names (find -print0) instead of lines.
        bool null_separated = false;
        // Folders are walked to any depth; otherwise only the files directly inside count.
        bool recursive = false;
    };

    explicit path_source(settings config);
    ~path_source();
    path_source(const path_source&) = delete;
    path_source& operator=(const path_source&) = delete;

    // Opens every list; false with the reason when one cannot be opened.
    bool open(std::string& error);

    // A wait for more of a list on a pipe or terminal also ends when wake_fd becomes readable,
    // when the reader of output_fd goes away, or when should_stop says so after a signal.
    void set_interruption(int wake_fd, int output_fd, std::function<bool()> should_stop);

    enum class result { file, end, interrupted };

    // The next path, as the user would recognise it: a given path as given, a file inside a
    // folder as the folder's path, '/' and its name. Paths that are neither a file nor a folder
    // come out as they are (the upload reports them as missing).
    result next(std::string& path);

    // Whether a folder or list could not be read along the way; each such problem has been
    // printed on standard error.
    bool had_errors() const { return _had_errors; }

  private:
    struct folder;
    class list_reader;

    // Starts on a path given by the user: a folder is opened (a link to one is followed, as
    // the user named it), anything else is the path itself.
    bool begin_root(const std::string& root, std::string& path);
    // The next file of the folders being walked; false when they are done.
    bool next_in_folders(std::string& path);
    bool push_folder(const std::string& path, const std::string& shown, dev_t device, ino_t inode);

    settings _config;
    size_t _next_path = 0;
    size_t _next_list = 0;
    std::vector<std::unique_ptr<list_reader>> _readers;
    // The folders being walked, outermost first.
    std::vector<folder> _folders;
    bool _had_errors = false;
    int _wake_fd = -1;
    int _output_fd = -1;
    std::function<bool()> _should_stop;
};

// Which files a run has uploaded already, by device and inode: the same file named twice, through
// a link, a second list or a folder and a path, is uploaded once. Hard links are one file.
class seen_files {
  public:
    seen_files();
    ~seen_files();
    // Records the file; false when it was recorded before.
    bool insert(dev_t device, ino_t inode);

  private:
    struct table;
    std::unique_ptr<table> _table;
};

}  // namespace uploader_cli
