// The descriptors of followed log files, shared by every file session of the process.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

// A followed file holds a descriptor for as long as it is followed (it is read through it across renames
// and deletion), so the files a process follows at once are bounded by its limit of open descriptors. They
// take at most that limit less a reserve, which keeps descriptors for the rest of the agent: its store, its
// connections, the directory monitors and the streams a collection pass opens.
//
// A file that finds no descriptor (the share used up, or the process out of descriptors) waits: its
// session notes it here and tries it again, so that it is read as soon as a descriptor is free, after
// another followed file went or the limit was raised. The first file that waits makes one error that names
// the limit and how many files wait; the next one comes only after every waiting file was opened.
//
// Thread-safe.
class FLogDescriptors {
 public:
  // The soft limit of open descriptors now.
  using LimitFunction = std::function<std::uint64_t()>;

  explicit FLogDescriptors(LimitFunction limit);
  FLogDescriptors(const FLogDescriptors&) = delete;
  FLogDescriptors& operator=(const FLogDescriptors&) = delete;

  // The one the file collectors use, on the process's limit.
  static FLogDescriptors& Process();
  // Whether an errno tells that no descriptor was to be had.
  static bool IsShortage(int error) { return error == EMFILE || error == ENFILE; }

  // Opens a followed file read-only; -1 with errno set on failure, EMFILE when the share is used up.
  int Open(const std::string& path);
  // Closes a descriptor that Open gave.
  void Close(int fd);
  // How many descriptors followed files may hold under the limit now, and how many they hold.
  std::uint64_t Share() const;
  std::uint64_t held() const { return held_.load(); }

  // A file of the owner (a session) waits for a descriptor, or no longer does (opened, gone, or the owner
  // stops following it).
  void Wait(const void* owner, const std::wstring& path);
  void Done(const void* owner, const std::wstring& path);
  void Forget(const void* owner);
  std::size_t waiting() const;
  // Logs the error of a shortage that has not been reported yet. Sessions call it after a step in which
  // files waited, so that the error counts the files the step found waiting.
  void Report();

 private:
  void EndEpisodeIfOver();  // with mutex_ held

  const LimitFunction limit_;
  std::atomic<std::uint64_t> held_{0};
  mutable std::mutex mutex_;  // guards waiting_ and reported_
  std::set<std::pair<const void*, std::wstring>> waiting_;
  bool reported_ = false;
};
