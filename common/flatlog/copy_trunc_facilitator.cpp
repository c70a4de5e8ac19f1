#include "common/flatlog/copy_trunc_facilitator.h"

#include <boost/filesystem/path.hpp>
#include <cctype>

#include "common/core/thread_pool.h"
#include "common/utils/file_name_filter.h"
#include "common/utils/text_conv.h"

CopyTruncFacilitator::CopyTruncFacilitator(Handler handler, const FileNameFilter& filter,
                                           std::chrono::nanoseconds hold_time)
    : handler_(std::move(handler)),
      filter_(filter),
      hold_time_(hold_time),
      pool_(std::make_unique<norvane::ThreadPool>(1)) {}

CopyTruncFacilitator::~CopyTruncFacilitator() { pool_.reset(); }

void CopyTruncFacilitator::OnNotification(Notification notification) {
  switch (notification.kind) {
    case Notification::kCreated:
      ProcessAddition(std::move(notification));
      break;
    case Notification::kModified:
      ProcessModification(std::move(notification));
      break;
    default:
      ProcessOther(std::move(notification));
      break;
  }
}

bool CopyTruncFacilitator::Passes(const std::wstring& path) const {
  return filter_.IsMatch(Utf8ToWide(boost::filesystem::path(WideToUtf8(path)).filename().string()));
}

void CopyTruncFacilitator::ProcessAddition(Notification notification) {
  if (notification.names.empty() || !Passes(notification.names[0])) return;
  const std::wstring path = notification.names[0];
  std::uint64_t hold = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(path);
    if (it == pending_.end()) {
      hold = ++holds_;
      pending_.emplace(path, Held{std::move(notification), hold});
    } else if (it->second.notification.kind == Notification::kNone) {
      // The file held under the name before was handed on when it was deleted or renamed away: this is
      // another file, held in its turn. Dropped, it would reach the handler only through its name, which
      // a rotation may give to a later file before the handler looks.
      hold = ++holds_;
      it->second = Held{std::move(notification), hold};
    }
  }
  if (hold != 0) {
    pool_->Submit(
        norvane::ThreadPool::DelayedTaskFn([this, path, hold] { Release(path, hold); }, hold_time_));
  }
}

void CopyTruncFacilitator::Release(const std::wstring& path, std::uint64_t hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pending_.find(path);
  // A later file under the name has a hold of its own.
  if (it == pending_.end() || it->second.hold != hold) return;
  // Erased first, so that a handler that throws leaves no entry behind.
  Notification held = std::move(it->second.notification);
  pending_.erase(it);
  if (held.kind != Notification::kNone) Forward(held);
}

bool IsRotatedCopyName(const std::wstring& copy, const std::wstring& live) {
  if (copy.size() <= live.size() || copy.compare(0, live.size(), live) != 0) return false;
  const wchar_t next = copy[live.size()];
  return next < 128 && std::ispunct(static_cast<int>(next)) && next != L'/';
}

void CopyTruncFacilitator::ProcessModification(Notification notification) {
  if (notification.names.empty() || !Passes(notification.names[0])) return;
  const std::wstring& path = notification.names[0];
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pending_.lower_bound(path);
  if (it != pending_.end() && it->second.notification.kind != Notification::kNone) {
    if (it->first == path) return;  // the held file itself; its release reports it
    if (IsRotatedCopyName(it->first, path)) {
      it->second.notification.kind = Notification::kCopied;
      Forward(it->second.notification);
    }
  }
  Forward(notification);
}

void CopyTruncFacilitator::ProcessOther(Notification notification) {
  if (!notification.names.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(notification.names[0]);
    if (it != pending_.end() && it->second.notification.kind != Notification::kNone) {
      Forward(it->second.notification);
    }
  }
  Forward(notification);
}

void CopyTruncFacilitator::Forward(Notification& notification) {
  Notification out = std::move(notification);
  if (!handler_) throw std::bad_function_call();
  handler_(std::move(out));
}
