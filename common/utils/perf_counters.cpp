/*
 * Holds every live counter in a process-wide registry, keyed by a name made unique and ordered by
 * name. A counter registers when it is constructed and unregisters when destroyed. The registry
 * exists only while at least one counter does. Each counter keeps a window since the last report
 * and a cumulative part under its own mutex. GetReport formats every counter while holding
 * g_mutex, then folds the windows in, so the next report covers only the time since this one.
 * Internal counters are reported and reset only when asked.
 */
#include "common/utils/perf_counters.h"

#include <boost/format.hpp>
#include <boost/thread/lock_guard.hpp>
#include <chrono>
#include <map>
#include <memory>

#include "common/utils/logger.h"
#include "common/utils/misc_util.h"

namespace {

// The map orders counters by name, which is the order of the report lines. last_reset marks the
// start of the current window.
struct Registry {
  std::map<std::string, PerfCounter*> counters;
  std::int64_t last_reset;
};

boost::mutex g_mutex;  // guards g_registry
// Null while no counter is registered.
std::unique_ptr<Registry> g_registry;

// Called with g_mutex held. Skipped internal counters keep their window across reports until a
// call includes them.
void ResetLocked(bool include_internal) {
  g_registry->last_reset = PerfMon::NowNs();
  for (auto& entry : g_registry->counters) {
    if (!entry.second->IsInternal() || include_internal) entry.second->ResetWindow();
  }
}

// Truncates to whole microseconds. For example, 1,234,567,890 ns shows as 1,234,567.
std::string Micros(std::int64_t ns) { return FormatWithThousands(static_cast<std::uint64_t>(ns / 1000)); }

}  // namespace

PerfCounter::PerfCounter(const std::string& name, bool internal) : name_(name), internal_(internal) {
  PerfMon::RegisterCounter(this, name);
}

PerfCounter::~PerfCounter() { PerfMon::UnregisterCounter(this); }

void SimpleCounter::Increment() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  ++window_;
}

void SimpleCounter::ResetWindow() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  // FormatLine adds the window to cumulative_, so the cumulative column already includes the
  // current window.
  cumulative_ += window_;
  window_ = 0;
}

std::string SimpleCounter::FormatLine() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return (boost::format("%-36s %9s                                                  %15s") % GetName() %
          FormatWithThousands(window_) % FormatWithThousands(cumulative_ + window_))
      .str();
}

// A default Figures has min INT64_MAX and max 0, so merging an empty window changes nothing.
void TimeCounter::Figures::Merge(const Figures& other) {
  min = std::min(min, other.min);
  max = std::max(max, other.max);
  total += other.total;
  count += other.count;
}

TimeCounter::ScopedTimer::ScopedTimer(TimeCounter& counter) : counter_(&counter), start_(PerfMon::NowNs()) {}

TimeCounter::ScopedTimer::~ScopedTimer() { counter_->AddSample(PerfMon::NowNs() - start_); }

void TimeCounter::AddSample(std::int64_t elapsed) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  window_.min = std::min(window_.min, elapsed);
  window_.max = std::max(window_.max, elapsed);
  window_.total += elapsed;
  ++window_.count;
}

void TimeCounter::ResetWindow() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  cumulative_.Merge(window_);
  // Resets min to INT64_MAX so the next sample becomes the minimum.
  window_ = Figures();
}

std::string TimeCounter::FormatLine() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  Figures all = cumulative_;
  all.Merge(window_);
  // Integer average, with 0 when there are no samples, to avoid dividing by zero.
  auto avg = [](const Figures& f) {
    return f.count == 0 ? std::int64_t(0)
                        : static_cast<std::int64_t>(static_cast<std::uint64_t>(f.total) / f.count);
  };
  // An empty min column stands for no samples, instead of INT64_MAX shown in microseconds.
  auto min = [](const Figures& f) { return f.count == 0 ? std::string() : Micros(f.min); };
  // The window columns come first, then the cumulative ones. For samples of 5000 and 7000 ns:
  // count 2, min 5, max 7, avg 6, total 12 us.
  return (boost::format("%-36s %9s %11s %11s %11s %14d    %10s %12s %12s %12s %15s") % GetName() %
          FormatWithThousands(window_.count) % min(window_) % Micros(window_.max) % Micros(avg(window_)) %
          Micros(window_.total) % FormatWithThousands(all.count) % min(all) % Micros(all.max) %
          Micros(avg(all)) % Micros(all.total))
      .str();
}

std::int64_t PerfMon::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PerfMon::RegisterCounter(PerfCounter* counter, const std::string& name) {
  boost::lock_guard<boost::mutex> lock(g_mutex);
  // The first registration creates the registry and starts the first window now.
  if (!g_registry) g_registry.reset(new Registry{{}, NowNs()});
  std::string unique = name;
  // A third "dup" tries "dup", then "dup 2", then gets "dup 3".
  for (int n = 2; g_registry->counters.count(unique); ++n) unique = name + " " + std::to_string(n);
  g_registry->counters[unique] = counter;
  counter->name_ = unique;
}

void PerfMon::UnregisterCounter(PerfCounter* counter) {
  boost::lock_guard<boost::mutex> lock(g_mutex);
  if (!g_registry) return;
  // Erases by the stored unique name, which is why RegisterCounter writes it back into name_.
  g_registry->counters.erase(counter->name_);
  // Once the last counter is gone, the registry is dropped. The next registration starts a fresh
  // window.
  if (g_registry->counters.empty()) g_registry.reset();
}

std::string PerfMon::GetReport(bool include_internal) {
  boost::lock_guard<boost::mutex> lock(g_mutex);
  if (!g_registry) return "Stats: no time counters available";
  // Whole seconds since last_reset, truncated.
  const std::int64_t seconds = (NowNs() - g_registry->last_reset) / 1000000000;
  std::string report =
      (boost::format("    Performance Counters %s For Last %3d seconds %s    %s Cumulative %s\n") %
       std::string(30, '-') % seconds % std::string(24, '-') % std::string(26, '-') % std::string(27, '-'))
          .str();
  report +=
      std::string(45, ' ') +
      "count     min(us)     max(us)     avg(us)      total(us)         count      min(us)      max(us)      "
      "avg(us)       total(us)";
  for (auto& entry : g_registry->counters) {
    if (!entry.second->IsInternal()) report += "\n    " + entry.second->FormatLine();
  }
  if (include_internal) {
    report += "\n\n    Internal Debug Counters " + std::string(73, '-') + "    " + std::string(65, '-');
    for (auto& entry : g_registry->counters) {
      if (entry.second->IsInternal()) report += "\n    " + entry.second->FormatLine();
    }
  }
  report += "\n    " + std::string(97, '-') + "    " + std::string(65, '-');
  // Resets with the same include_internal flag, so only the counters just reported start a new
  // window.
  ResetLocked(include_internal);
  return report;
}

void PerfMon::ResetCounters(bool include_internal) {
  boost::lock_guard<boost::mutex> lock(g_mutex);
  if (!g_registry) {
    LOG_TRACE(L"Stats: no time counters available");
    return;
  }
  ResetLocked(include_internal);
}

PerfCounter* PerfMon::FindCounter(const std::string& name) {
  boost::lock_guard<boost::mutex> lock(g_mutex);
  if (!g_registry) return nullptr;
  auto it = g_registry->counters.find(name);
  return it == g_registry->counters.end() ? nullptr : it->second;
}

std::string PerfMon::ShortFunctionName(const std::string& pretty_function) {
  // With no '(' the whole string is kept, so "main" stays "main".
  std::string head = pretty_function.substr(0, pretty_function.find('('));
  std::string::size_type space = head.rfind(' ');
  return space == std::string::npos ? head : head.substr(space + 1);
}
