// The two text blocks that describe the running agent in its log: the information block (build, start
// time, user, process, executable, system), written at start and at the top of every log file, and the
// statistics block (up time, CPU use, host, disk space, machine and agent ids) of every statistics report.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/timer/timer.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Measures the process's CPU use between readings and keeps the times of the statistics block.
// Thread-safe: readings are serialised.
class CpuUsageMeter {
 public:
  CpuUsageMeter();
  CpuUsageMeter(const CpuUsageMeter&) = delete;
  CpuUsageMeter& operator=(const CpuUsageMeter&) = delete;

  // Percent of one processor used by the process since the previous reading (of either kind); may exceed
  // 100 on several processors. Starts the next measurement.
  double GetCpuUsage();
  // Up time in whole milliseconds and whole seconds since the previous call (since construction at
  // first); the statistics block's times.
  void TakeStatsTimes(std::int64_t& upTimeMs, std::int64_t& secondsSinceLast);

 private:
  static std::int64_t NowNs();

  std::mutex mutex_;  // guards everything below
  const std::int64_t startTime_;
  boost::timer::cpu_timer cpuTimer_;
  std::int64_t lastStatsTime_;
};

// The facts about the agent that do not change while it runs, gathered at construction. Build it and set
// the start time on one thread; the texts may then be read from any thread.
class AgentInfo {
 public:
  AgentInfo();

  void SetStartTime(const boost::posix_time::ptime& startTime);
  std::wstring GetInfoText() const;
  // Writes the information block at level 2 without a source location.
  void LogInfo() const;
  // Never throws: a value that cannot be read is written as the reason it could not. The machine id comes
  // from machineIdReader (which may throw).
  std::wstring GetStatsText(CpuUsageMeter& meter, const std::string& dataDir, const std::wstring& agentUid,
                            const std::function<std::wstring()>& machineIdReader) const;

  // "01:02:03.500000"; the fraction only when it is not zero.
  static std::wstring FormatDuration(const boost::posix_time::time_duration& duration);
  // "0" below 0.05, else one decimal, limited to capacity.
  static std::wstring FormatCpu(double cpu, unsigned capacity);

 private:
  std::wstring osDescription_;
  std::wstring osVersion_;
  std::wstring architecture_;
  boost::posix_time::ptime startTime_;
  std::wstring userName_;
  std::wstring executablePath_;
};

// The bytes of the regular files under a directory (directory links not followed). Never throws: entries
// that vanish or cannot be read during the walk are skipped; a directory that cannot be read counts 0.
std::uint64_t GetDirectorySize(const std::string& path);
