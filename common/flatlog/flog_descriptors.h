// The descriptors of followed log files, shared by every file session of the process.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A followed file holds a descriptor for as long as it is followed (it is read through it across renames
// and deletion), so the files a process follows at once are bounded by its limit of open descriptors. They
// take at most that limit less a reserve, which keeps descriptors for the rest of the agent: its store, its
// connections, the directory monitors and the streams a collection pass opens.
//
// A file that finds no descriptor (the share used up, or the process out of descriptors) waits: its
// session notes it here and tries it again, so that it is read as soon as a descriptor is free. While files
// wait, the open files take turns (TurnOrder): a file read to its end gives its descriptor up once it has
// not changed for the idle time, or once it has held it for a turn, even though it is still written; it is
// opened again by name when it changes, and then waits behind the files that waited before it.
//
// A shortage is reported once when it starts (an error that names the limit and how many files wait), then
// by a summary at most every summary interval while it lasts (how many wait, how long the longest waited),
// and by one line once no file has waited for the quiet time. Sessions call Report after each step.
//
// Thread-safe.
class FLogDescriptors {
 public:
  using Clock = std::chrono::steady_clock;
  // The soft limit of open descriptors now.
  using LimitFunction = std::function<std::uint64_t()>;
  using ClockFunction = std::function<Clock::time_point()>;

  // A followed file left unchanged this long, read to its end, gives its descriptor up to a file that waits.
  static constexpr std::chrono::milliseconds kIdleTime{3000};
  // A followed file read to its end that has held its descriptor this long gives it up to a file that
  // waits, even though it is still written.
  static constexpr std::chrono::milliseconds kTurn{5000};
  static constexpr std::chrono::minutes kSummaryInterval{5};
  // A shortage ends once no file has waited for this long; a file that waits again before is the same one.
  static constexpr std::chrono::seconds kQuietTime{30};

  explicit FLogDescriptors(LimitFunction limit, ClockFunction clock = Clock::now);
  FLogDescriptors(const FLogDescriptors&) = delete;
  FLogDescriptors& operator=(const FLogDescriptors&) = delete;

  // The one the file collectors use, on the process's limit.
  static FLogDescriptors& Process();
  // Whether an errno tells that no descriptor was to be had.
  static bool IsShortage(int error) { return error == EMFILE || error == ENFILE; }

  // Opens a followed file read-only; -1 with errno set on failure, EMFILE when the share is used up. A file
  // that does not wait for a descriptor (`waits` false) gets none while the files that wait need every free
  // one: it waits behind them.
  int Open(const std::string& path, bool waits = false);
  // Closes a descriptor that Open gave.
  void Close(int fd);
  // How many descriptors followed files may hold under the limit now, and how many they hold.
  std::uint64_t Share() const;
  std::uint64_t held() const { return held_.load(); }

  // An open followed file, read to its end: when it last changed and when it took its descriptor.
  struct Holder {
    Clock::time_point changed;
    Clock::time_point opened;
  };
  // Whether the holder may give its descriptor up at `now` to a file that waits.
  static bool MayGiveUp(const Holder& holder, Clock::time_point now);
  // The indexes of the holders that may give their descriptors up at `now`, in the order they should: the
  // idle ones first, least recently changed first, then the ones whose turn is over, longest held first.
  static std::vector<std::size_t> TurnOrder(const std::vector<Holder>& holders, Clock::time_point now);
  // How many descriptors the files that wait lack: how many wait less the free descriptors of the share.
  std::size_t Wanted() const;

  // A file of the owner (a session) waits for a descriptor, or no longer does (opened, gone, or the owner
  // stops following it).
  void Wait(const void* owner, const std::wstring& path);
  void Done(const void* owner, const std::wstring& path);
  void Forget(const void* owner);
  std::size_t waiting() const { return waiting_count_.load(); }
  // Logs what is due of the shortage's report: its error, a summary, or its end.
  void Report();
  // Whether a shortage was reported and its end was not yet: a session whose files no longer wait calls
  // Report once more after the quiet time.
  bool shortage_reported() const;

 private:
  typedef std::map<std::pair<const void*, std::wstring>, Clock::time_point> WaitingFiles;
  // With mutex_ held: notes the wait that ends.
  void Ended(WaitingFiles::iterator it, Clock::time_point now);

  const LimitFunction limit_;
  const ClockFunction clock_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::size_t> waiting_count_{0};  // waiting_.size()
  mutable std::mutex mutex_;                   // guards waiting_ and the report's state below
  WaitingFiles waiting_;                       // since when each file waits
  bool reported_ = false;                      // the shortage's error was logged and its end was not
  Clock::time_point started_;                  // when the error was logged
  Clock::time_point summarised_;               // when the error or the last summary was logged
  Clock::time_point empty_since_;              // when the last file that waited got its descriptor
  std::chrono::nanoseconds longest_ended_{0};  // the longest wait that ended since the last summary
  std::size_t ended_ = 0;                      // how many waits ended since the last summary
  std::chrono::nanoseconds longest_{0};        // the longest wait that ended in this shortage
};
