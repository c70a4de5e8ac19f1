// The recursive inotify directory monitor of the globbing file collector.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Watches directory paths whose elements below a fixed base may hold the wildcards "*" and "?": every
// existing directory that the path matches, and the matching directories that appear later. A path that
// does not exist yet is watched through its furthest allowable parent (the root and the first two names
// below it) until it is created; a deleted base falls back to that parent and is watched again once it is
// re-created. The two halves of a rename are paired. One worker thread reads inotify and calls each
// watch's callback with full paths, one notification at a time, in the order of the events.
//
// After an overflow of the kernel's event queue every watch is established again and its callback gets a
// rescan notification (IsRescan). A directory that cannot be watched for another reason than being missing
// (watch limit, permissions) is logged once and retried every retry interval; the watch gets a rescan
// notification once it succeeds.
//
// Watch, Start and Stop may be called from any thread; callbacks run on the worker thread and may call
// Watch but not Stop.
class DirectoryMonitorEx {
 public:
  // Event-mask flags of Watch.
  enum EventFlags {
    kCreateEvents = 1,
    kDeleteEvents = 2,
    kModifyEvents = 4,
    kAttributeEvents = 8,
    kAttributeEvents2 = 16,
    kMoveEvents = 32,
  };

  struct Notification {
    enum Kind : std::uint32_t {
      kNone = 0,
      kCreated = 1,
      kCopied = 2,  // made only by the copy-and-truncate stage
      kDeleted = 4,
      kModified = 8,
      kMoved = 16,  // names: old path, new path
      kWatchLost = 0x10000,
      kDirectory = 0x80000000,  // added to the kind for directories
    };

    Notification() = default;
    Notification(std::vector<std::wstring> names_, std::uint32_t kind_, std::uint32_t mask_,
                 std::int32_t watch_descriptor)
        : names(std::move(names_)), kind(kind_), mask(mask_), watchDescriptor(watch_descriptor) {}
    Notification(const Notification&) = default;
    Notification& operator=(const Notification&) = default;
    // Leaves the source with no names, kind 0, mask 0, watch descriptor -1 and no file.
    Notification(Notification&& other) noexcept;
    Notification& operator=(Notification&& other) noexcept;

    // The kind without the directory flag.
    std::uint32_t BaseKind() const { return kind & ~std::uint32_t(kDirectory); }
    bool IsDirectory() const { return (kind & kDirectory) != 0; }
    // True for the notification that asks its receiver to look at the whole watched tree again (events
    // were lost): kind created with the directory flag, the watched base path as name.
    bool IsRescan() const;

    std::vector<std::wstring> names;  // full paths
    std::uint32_t kind = kNone;
    std::uint32_t mask = 0;  // the inotify mask that produced it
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
  explicit DirectoryMonitorEx(std::chrono::milliseconds retry_interval = kDefaultRetryInterval);
  // Stops the monitor; errors are logged.
  virtual ~DirectoryMonitorEx();
  DirectoryMonitorEx(const DirectoryMonitorEx&) = delete;
  DirectoryMonitorEx& operator=(const DirectoryMonitorEx&) = delete;

  // Registers a path (UTF-8) and watches what it matches at once. event_mask holds EventFlags; the filter
  // may be empty. Throws std::invalid_argument for an empty callback or path, a wildcard path whose base is
  // too shallow, or a path that cannot be watched even through its allowable parent;
  // boost::filesystem::filesystem_error when a directory cannot be examined or listed.
  void Watch(const boost::filesystem::path& path, Callback callback, int event_mask, Filter filter);

  // Throws std::invalid_argument unless the base path has more than two elements.
  static void CheckBasePathEligible(const boost::filesystem::path& base_path);

  // Starts the worker; does nothing when it runs. Throws std::runtime_error when no pipe can be made.
  void Start();
  // Stops and joins the worker and drops every watch: a restarted monitor watches nothing until paths are
  // registered again. Does nothing when no worker runs.
  void Stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
