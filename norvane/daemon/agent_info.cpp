/*
 * Builds the agent's two log text blocks from host, process and timing facts. CpuUsageMeter keeps
 * one cpu_timer and two steady-clock marks under one mutex. GetStatsText reads the CPU share first
 * and then takes the up time and the seconds since the previous report, so when nothing else reads
 * the meter both cover roughly the span since the last report. AgentInfo gathers its fixed facts
 * once, in its constructor. That constructor and GetStatsText each turn a failing lookup into text
 * naming the reason, and GetDirectorySize walks a tree using error codes only, skipping entries
 * instead of throwing.
 */
#include "norvane/daemon/agent_info.h"

#include <unistd.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <iomanip>
#include <sstream>

#include "common/utils/feature_flags.h"
#include "common/utils/fs_util.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/posix/host_name.h"
#include "common/utils/posix/os_info.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;

namespace {

unsigned OnlineProcessors() {
  // sysconf returns -1 when the count is unavailable. That and zero both become 0, which makes the
  // statistics capacity 0.
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

std::wstring TimeOfDayText(const boost::posix_time::ptime& time) {
  // A default ptime is not-a-date-time and has no date or clock to split, so Boost's text for it
  // is written instead.
  if (time.is_special()) return NarrowToWide(boost::posix_time::to_simple_string(time));
  return AgentInfo::FormatDuration(time.time_of_day());
}

std::wstring DateText(const boost::posix_time::ptime& time) {
  if (time.is_special()) return NarrowToWide(boost::posix_time::to_simple_string(time));
  return NarrowToWide(boost::gregorian::to_iso_extended_string(time.date()));
}

}  // namespace

// ---- CpuUsageMeter

std::int64_t CpuUsageMeter::NowNs() {
  // The steady clock is used so up time and report spacing do not jump when the wall clock is
  // changed.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// startTime_ is declared before lastStatsTime_, so it is initialised first and the first report
// measures from construction. Restarting the timer makes the first CPU reading span from here.
CpuUsageMeter::CpuUsageMeter() : startTime_(NowNs()), lastStatsTime_(startTime_) { cpuTimer_.start(); }

double CpuUsageMeter::GetCpuUsage() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stopping, reading and restarting under the lock makes each reading cover exactly the span
  // since the previous one. Example: 0.6 s user plus 0.3 s system over 1.8 s wall gives 50.
  cpuTimer_.stop();
  boost::timer::cpu_times times = cpuTimer_.elapsed();
  cpuTimer_.start();
  // Zero wall time between two readings would divide by zero.
  if (times.wall <= 0) return 0.0;
  return static_cast<double>(times.user + times.system) * 100.0 / static_cast<double>(times.wall);
}

void CpuUsageMeter::TakeStatsTimes(std::int64_t& upTimeMs, std::int64_t& secondsSinceLast) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t now = NowNs();
  // Integer division truncates, so 2.9e9 ns is reported as 2 seconds, and up time drops any
  // sub-millisecond part.
  secondsSinceLast = (now - lastStatsTime_) / 1000000000;
  lastStatsTime_ = now;
  upTimeMs = (now - startTime_) / 1000000;
}

// ---- AgentInfo

AgentInfo::AgentInfo()
    : osVersion_(GetOsVersion()),
      architecture_(GetMachineArchitecture()),
      userName_(GetUserDomainPrefix() + GetCurrentUserName()),
      executablePath_(GetExecutablePath()) {
  try {
    // Only this lookup is caught. On failure the description becomes the exception's message, so
    // construction still completes.
    osDescription_ = Utf8ToWide(OsDescription());
  } catch (const std::exception& e) {
    osDescription_ = L"unknown (" + Utf8ToWide(e.what()) + L")";
  }
}

void AgentInfo::SetStartTime(const boost::posix_time::ptime& startTime) { startTime_ = startTime; }

std::wstring AgentInfo::FormatDuration(const boost::posix_time::time_duration& duration) {
  std::wostringstream out;
  // setw applies to one output only, so it is repeated for each field. It is a minimum width, so
  // 100 hours prints as "100".
  out << std::setfill(L'0') << std::setw(2) << duration.hours() << L':' << std::setw(2) << duration.minutes()
      << L':' << std::setw(2) << duration.seconds();
  // Scales the fractional ticks to microseconds whatever the tick resolution. For example, 500000
  // ticks at one million per second print ".500000".
  std::int64_t micros =
      duration.fractional_seconds() * 1000000 / boost::posix_time::time_duration::ticks_per_second();
  if (micros != 0) out << L'.' << std::setw(6) << micros;
  return out.str();
}

std::wstring AgentInfo::FormatCpu(double cpu, unsigned capacity) {
  // Readings under 0.05 would round to "0.0" and are written as a bare "0", while 0.05 itself
  // prints "0.1". A reading of 450 with capacity 400 prints "400.0".
  if (cpu < 0.05) return L"0";
  if (cpu > capacity) cpu = capacity;
  std::wostringstream out;
  out << std::fixed << std::setprecision(1) << cpu;
  return out.str();
}

std::wstring AgentInfo::GetInfoText() const {
  std::wostringstream out;
  out << L"    Agent Build     : " << NarrowToWide(GetVersionString()) << L"\n"
      << L"    Start Time      : " << DateText(startTime_) << L" " << TimeOfDayText(startTime_) << L"\n"
      << L"    Running as user : " << userName_ << L"\n"
      << L"    Our Process ID  : " << ::getpid() << L"\n"
      << L"    Executable Path : " << executablePath_ << L"\n"
      << L"    Operating System: " << osDescription_ << L" " << osVersion_ << L" " << architecture_ << L"\n";
  return out.str();
}

void AgentInfo::LogInfo() const {
  // Returning here avoids building the text when trace output is off. open_record may still return
  // an empty record if a filter rejects it.
  if (!Logger::IsEnabled(Logger::kTrace)) return;
  auto& logger = sOuvLogger::get();
  if (boost::log::record record = logger.open_record(boost::log::keywords::severity = Logger::kTrace)) {
    {
      // The stream is flushed and destroyed in its own block before the record is moved into
      // push_record.
      boost::log::wrecord_ostream stream(record);
      stream << L"\n\n" << GetInfoText();
      stream.flush();
    }
    logger.push_record(boost::move(record));
  }
}

std::wstring AgentInfo::GetStatsText(CpuUsageMeter& meter, const std::string& dataDir,
                                     const std::wstring& agentUid,
                                     const std::function<std::wstring()>& machineIdReader) const {
  // 100 per online processor, so four processors give 400.
  const unsigned capacity = OnlineProcessors() * 100;
  const double cpu = meter.GetCpuUsage();
  std::int64_t upTimeMs = 0;
  std::int64_t seconds = 0;
  meter.TakeStatsTimes(upTimeMs, seconds);

  std::uint64_t disk = GetDirectorySize(dataDir);
  const std::string& logDir = Logger::GetLogDir();
  // The log directory's bytes are added only when it is set and IsPathPrefix(dataDir, logDir) is
  // false.
  if (!logDir.empty() && !IsPathPrefix(fs::path(dataDir), fs::path(logDir))) disk += GetDirectorySize(logDir);

  std::wstring machineUid;
  try {
    // An empty reader gives an empty machine id.
    machineUid = machineIdReader ? machineIdReader() : std::wstring();
  } catch (const std::exception& e) {
    machineUid = L"Failed to get machine ID: " + Utf8ToWide(e.what());
  }
  std::wstring fqdn;
  try {
    fqdn = Utf8ToWide(GetFQDN());
  } catch (const std::exception& e) {
    fqdn = L"unknown (" + Utf8ToWide(e.what()) + L")";
  }

  std::wostringstream out;
  // Up time is whole milliseconds; for example, 3723500 prints "01:02:03.500000".
  out << L"    Agent Up Time " << FormatDuration(boost::posix_time::milliseconds(upTimeMs)) << L"\n"
      << L"\n"
      << L"    CPU Usage       : " << FormatCpu(cpu, capacity) << L"% (average for last " << seconds
      << L" seconds, from total available of " << capacity << L"%)\n"
      << L"    Hostname (FQDN) : " << fqdn << L"\n"
      << L"    Disk Space Used : " << NarrowToWide(FormatWithThousands(disk)) << L" bytes\n"
      << L"    Machine UID     : " << machineUid << L"\n"
      << L"    Agent UID       : " << agentUid << L"\n";
  return out.str();
}

std::uint64_t GetDirectorySize(const std::string& path) {
  std::uint64_t total = 0;
  boost::system::error_code ec;
  // A missing or unreadable root sets ec, so the loop never runs and the result is 0.
  fs::recursive_directory_iterator it(path, ec);
  const fs::recursive_directory_iterator end;
  // Bounded so that an iterator stuck on a failing entry cannot loop for ever.
  for (std::uint64_t errors = 0; !ec && it != end && errors < 100000;) {
    boost::system::error_code entryError;
    // status and file_size follow links, so a link to a file counts its target's size. A dangling
    // link fails here and adds nothing, and a link to a directory is skipped as a directory.
    fs::file_status status = fs::status(it->path(), entryError);
    if (!entryError && status.type() != fs::directory_file) {
      std::uintmax_t size = fs::file_size(it->path(), entryError);
      if (!entryError) total += size;
    }
    it.increment(ec);
    if (ec) {
      // An entry that vanished or a subdirectory that cannot be read: leave it and go on.
      ++errors;
      ec.clear();
      if (it == end) break;
      // pop leaves the directory being walked and continues with its parent's next entry. When the
      // iterator is already at end there is nothing to pop.
      it.pop(ec);
    }
  }
  return total;
}
