// The copy-and-truncate stage between a globbing session's directory watches and its notification handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/flatlog/posix/directory_monitor_ex.h"

class FileNameFilter;
namespace norvane {
class ThreadPool;
}

// Whether copy is named like a rotated copy of live: live's path followed by a suffix that begins with a
// punctuation character (app.log.1, app.log-20240101). A mere longer name (app.log2) is another file, which
// must not lose its head.
bool IsRotatedCopyName(const std::wstring& copy, const std::wstring& live);

// A rotation by copy and truncation creates the copy (app.log.1) before it truncates the live file
// (app.log). The facilitator holds every created file that passes the filter back for the hold time and
// then forwards it; when meanwhile a file whose path is a proper prefix of the held path is modified, it
// forwards the held file at once as copied, then the modification. Modifications of a held file are
// dropped; its deletion or move first releases it, and a file created under the name after that is held in
// its turn. Everything else passes through.
//
// OnNotification runs on the monitor's worker; held files are released on the facilitator's own thread.
// The handler may be entered with the facilitator's lock held and must not call back into it. The filter
// must outlive the facilitator. Destroying the facilitator stops its thread and drops what is still held.
class CopyTruncFacilitator {
 public:
  using Notification = DirectoryMonitorEx::Notification;
  using Handler = std::function<void(Notification)>;

  static constexpr std::chrono::milliseconds kHoldTime{400};

  CopyTruncFacilitator(Handler handler, const FileNameFilter& filter,
                       std::chrono::nanoseconds hold_time = kHoldTime);
  ~CopyTruncFacilitator();
  CopyTruncFacilitator(const CopyTruncFacilitator&) = delete;
  CopyTruncFacilitator& operator=(const CopyTruncFacilitator&) = delete;

  // The monitor callback.
  void OnNotification(Notification notification);

 private:
  void ProcessAddition(Notification notification);
  void ProcessModification(Notification notification);
  void ProcessOther(Notification notification);
  // Forwards the file held under the path, unless it was forwarded already or a later hold replaced it.
  void Release(const std::wstring& path, std::uint64_t hold);
  // Moves the notification to the handler; an empty handler throws std::bad_function_call.
  void Forward(Notification& notification);
  bool Passes(const std::wstring& path) const;

  const Handler handler_;
  const FileNameFilter& filter_;
  const std::chrono::nanoseconds hold_time_;
  // A held file, and which hold it is: each has its own timer.
  struct Held {
    Notification notification;  // kind 0 once forwarded
    std::uint64_t hold;
  };
  std::mutex mutex_;                           // guards pending_ and holds_
  std::map<std::wstring, Held> pending_;       // held files by path
  std::uint64_t holds_ = 0;                    // the holds so far
  std::unique_ptr<norvane::ThreadPool> pool_;  // declared last: its thread stops first
};
