// The plain inotify directory monitor: watches single directories (not their subdirectories) and reports
// changes of their entries that are not directories.
#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One worker thread reads inotify and calls the callback of each watched directory with full paths, one
// notification at a time, in the order of the events; the two halves of a rename are paired into one
// notification. One event mask, fixed at construction, applies to every directory.
//
// A watched directory that is deleted or moved away is watched again, by retrying every retry interval,
// once a directory of that path exists; the directory itself and then its files are reported as modified
// (watch descriptor -1; the directory unfiltered), so that users look at them again. The same report
// follows an overflow of the kernel's event queue. A retry that fails for
// another reason than a missing directory is logged once.
//
// AddDirectory, Start and Stop may be called from any thread; Stop must not be called from a callback.
// Callbacks run on the worker thread and may call AddDirectory.
class DirectoryMonitor {
 public:
  // Event-mask flags.
  enum EventFlags {
    kCreateEvents = 1,
    kDeleteEvents = 2,
    kModifyEvents = 4,
    kAttributeEvents = 8,
    kAttributeEvents2 = 16,
    kMoveEvents = 32,
  };

  struct Notification {
    enum Kind {
      kNone = 0,
      kCreated = 1,             // also a move into the directory whose move away was not seen
      kCreatedAndModified = 2,  // made only by users' copy-and-truncate handling
      kDeleted = 3,             // also a move away that was not paired
      kModified = 4,            // also the attribute changes
      kMoved = 5,               // names: old path, new path
    };

    Notification() = default;
    Notification(std::vector<std::wstring> names_, std::int32_t kind_, std::int32_t watch_descriptor)
        : names(std::move(names_)), kind(kind_), watchDescriptor(watch_descriptor) {}
    Notification(const Notification&) = default;
    Notification& operator=(const Notification&) = default;
    // Leaves the source with no names and kind 0.
    Notification(Notification&& other) noexcept;
    Notification& operator=(Notification&& other) noexcept;

    std::vector<std::wstring> names;  // full paths
    std::int32_t kind = kNone;
    std::int32_t watchDescriptor = -1;
    // The file that the last name held when a receiver first saw the notification (0 when not known): a
    // name may hold other files by the time the notification is handled. The monitor leaves it 0.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };

  using Callback = std::function<void(Notification)>;
  // Asked with the bare entry name; for a move a notification passes when either name does.
  using Filter = std::function<bool(const std::wstring&)>;

  static constexpr std::chrono::milliseconds kDefaultRetryInterval{1000};

  // Throws std::runtime_error when inotify cannot be initialised.
  explicit DirectoryMonitor(int event_mask, std::chrono::milliseconds retry_interval = kDefaultRetryInterval);
  // Stops the monitor; errors are logged.
  virtual ~DirectoryMonitor();
  DirectoryMonitor(const DirectoryMonitor&) = delete;
  DirectoryMonitor& operator=(const DirectoryMonitor&) = delete;

  // Watches an existing directory. The filter is consulted only with use_filter. Throws
  // std::invalid_argument for a path that is not a directory or an empty callback,
  // boost::filesystem::filesystem_error when the path cannot be examined. A directory the kernel refuses a
  // watch (the limit of watches reached, above all) is logged with the reason and tried again every retry
  // interval while the worker runs, like a directory that went away: once watched, it and its files are
  // reported as modified.
  void AddDirectory(const std::wstring& directory, Callback callback, Filter filter, bool use_filter);

  // Starts the worker; does nothing when it runs. Throws std::runtime_error when no pipe can be made.
  void Start();
  // Stops and joins the worker and forgets every directory: a restarted monitor watches nothing until
  // directories are added again. Does nothing when no worker runs.
  void Stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
