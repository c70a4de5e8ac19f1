// Notices edits of the agent's configuration files ("norvane.ini" and the files it includes) through
// inotify on their directories, and reports each settled change through a callback.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class FileNameFilter;

// A file counts as changed when its identity or status (device, inode, size, modification and change
// times to the nanosecond, mode) differ from what was recorded last and then stay the same for one settle
// delay; a file that stops being a regular file counts as changed after one settle delay. The first
// notification about a file after it was added counts as a change. A file that cannot be read is no
// exception: the configuration pass that follows reports why.
//
// A watched name with a wildcard ("*", "?") stands for every file of its directory that it matches, so
// files that appear or disappear there are changes. A watched file that is a symbolic link is also
// watched where it points (each link of a chain), so that edits of the target are noticed; the targets
// are looked up again by every AddFiles call.
//
// Start, AddFiles and Stop are called from the daemon's threads; notifications are handled and the
// callback called on the monitor's own thread "ConfigMonitor". The callback must only signal.
class ConfigMonitor {
 public:
  ConfigMonitor(std::function<void()> onChange, std::chrono::milliseconds settleDelay);
  ~ConfigMonitor();
  ConfigMonitor(const ConfigMonitor&) = delete;
  ConfigMonitor& operator=(const ConfigMonitor&) = delete;

  // Watches directory/fileName and starts the thread. Throws std::runtime_error when inotify or the
  // thread cannot be set up.
  void Start(const std::string& directory, const std::wstring& fileName);
  // Watches every file of the set not watched yet. A file whose directory is missing is logged and tried
  // again by the next call; a directory that cannot be watched is logged, and also tried again.
  void AddFiles(const std::set<std::wstring>& files);
  // Ends the thread and forgets the watched files (their recorded status is kept).
  void Stop();

  // Full paths of the watched files, in the order added.
  std::vector<std::wstring> GetWatchedFiles() const;

 private:
  struct FileState {
    // False until the status was read once: such a state equals no other.
    bool known = false;
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};

    bool operator==(const FileState& other) const;
  };

  // Watches `file`, known as `path` to AddFiles and GetWatchedFiles, unless it is watched already. The
  // data directory's own file is given by its bytes, which its wide text may not hold (a directory name
  // that is not UTF-8).
  void AddFile(const boost::filesystem::path& file, const std::wstring& path);
  // Watches the files that the watched symbolic links point to.
  void AddLinkTargets();
  void Run();
  void OnNotification(const std::string& directory, const std::string& name);
  bool HasFileChanged(const std::string& path);
  // False when the status cannot be read (logged).
  static bool ReadFileState(const std::string& path, FileState& state);
  // Waits one settle delay; false when the monitor is stopping.
  bool SettleWait();
  void CloseInotify();

  const std::function<void()> onChange_;
  const std::chrono::milliseconds settleDelay_;

  // Guards the members below it, up to the thread.
  mutable std::mutex mutex_;
  std::vector<std::wstring> watchedFiles_;
  // The same files by their bytes.
  std::vector<boost::filesystem::path> watchedPaths_;
  // Watched directory (narrow path) -> names (or wildcard patterns) of its watched files, each with the
  // filter of its pattern (null for a plain name).
  std::map<std::string, std::map<std::string, std::shared_ptr<const FileNameFilter>>> filesByDirectory_;
  // inotify watch descriptor -> directory.
  std::map<int, std::string> directoriesByWatch_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  bool stopping_ = false;
  std::condition_variable stopCondition_;
  std::thread thread_;

  // Used only on the monitor's thread.
  std::map<std::string, FileState> lastStates_;
};
