// Named counters that components keep about themselves, and the process-wide registry PerfMon that turns
// them into the periodic statistics report. Counters are function-local statics, registered from
// construction to destruction. Thread-safe.
#pragma once

#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <string>

class PerfCounter {
 public:
  // Registers the counter; a taken name gets " 2", " 3", ... appended.
  PerfCounter(const std::string& name, bool internal);
  virtual ~PerfCounter();
  PerfCounter(const PerfCounter&) = delete;
  PerfCounter& operator=(const PerfCounter&) = delete;

  // Folds the window into the cumulative part and clears the window.
  virtual void ResetWindow() = 0;
  virtual std::string FormatLine() = 0;

  const std::string& GetName() const { return name_; }
  bool IsInternal() const { return internal_; }

 protected:
  boost::mutex mutex_;  // guards the values of the subclasses

 private:
  friend class PerfMon;
  std::string name_;
  bool internal_;
};

class SimpleCounter : public PerfCounter {
 public:
  explicit SimpleCounter(const std::string& name, bool internal = false) : PerfCounter(name, internal) {}
  ~SimpleCounter() override = default;

  void Increment();
  void ResetWindow() override;
  std::string FormatLine() override;

 private:
  std::uint64_t window_ = 0;      // guarded by mutex_
  std::uint64_t cumulative_ = 0;  // guarded by mutex_
};

class TimeCounter : public PerfCounter {
 public:
  // Adds the time from its construction to its destruction to the counter.
  class ScopedTimer {
   public:
    explicit ScopedTimer(TimeCounter& counter);
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

   private:
    TimeCounter* counter_;
    std::int64_t start_;
  };

  explicit TimeCounter(const std::string& name, bool internal = false) : PerfCounter(name, internal) {}
  ~TimeCounter() override = default;

  // Adds one sample of the given nanoseconds.
  void AddSample(std::int64_t elapsed_ns);
  void ResetWindow() override;
  std::string FormatLine() override;

  struct Figures {
    std::int64_t min = INT64_MAX;
    std::int64_t max = 0;
    std::int64_t total = 0;
    std::uint64_t count = 0;
    void Merge(const Figures& other);
  };

 private:
  Figures window_;      // guarded by mutex_
  Figures cumulative_;  // guarded by mutex_
};

class PerfMon {
 public:
  static void RegisterCounter(PerfCounter* counter, const std::string& name);
  static void UnregisterCounter(PerfCounter* counter);
  // The report of the period since the last one, then a reset of the counters it covered.
  static std::string GetReport(bool include_internal);
  static void ResetCounters(bool include_internal);
  static PerfCounter* FindCounter(const std::string& name);
  // "virtual void EventQueue::RemoveOldEvents(EventId)" gives "EventQueue::RemoveOldEvents".
  static std::string ShortFunctionName(const std::string& pretty_function);

  static std::int64_t NowNs();
};

// A function-named internal time counter for the enclosing function, timing the rest of the scope.
#define PERF_TIME_FUNCTION()                                                               \
  static TimeCounter perf_counter_(PerfMon::ShortFunctionName(__PRETTY_FUNCTION__), true); \
  TimeCounter::ScopedTimer perf_timer_(perf_counter_)
