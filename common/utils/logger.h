// The process-wide log of the three programs: a wide-character severity logger over Boost.Log with one
// synchronous, rotating UTF-8 file sink.
//
// Usage: LOG_TRACE(L"Opened " << path << L" at " << offset);
// Levels 0 and 1 are composed only when the debug level asks for them. The *_RL variants go through a
// per-call-site LogRateLimiter.
#pragma once

#include <atomic>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "common/utils/log_rate_limiter.h"

namespace Logger {

enum SeverityLevel {
  kDebg2 = 0,
  kDebug = 1,
  kTrace = 2,
  kWarng = 3,
  kError = 4,
  kFatal = 5,
};

// Numbers shared with the logger's companions.
constexpr int kMessageColumn = 75;
constexpr int kLocationWidth = 21;
constexpr int kRateLimitWindowSeconds = 30;
constexpr int kHintIndent = 4;
constexpr std::uintmax_t kRotationSize = 10485760;
constexpr std::uintmax_t kRotatedFilesMaxSize = 52428800;

std::wostream& operator<<(std::wostream& os, SeverityLevel level);

// Makes the collector that receives each closed log file (the agent zips them). Called by Init with the
// directory that holds the log files (GetFileDir).
using CollectorFactory =
    std::function<boost::shared_ptr<boost::log::sinks::file::collector>(const std::string& log_dir)>;

// How often the sink looks whether the file it writes is still the one under its name, and the clock it
// reads for that (steady-clock nanoseconds; the steady clock when empty).
struct FileCheck {
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
  std::function<std::int64_t()> clock;
};

// Creates the log directory and installs the file sink. Without a collector factory, the sink's standard
// collector keeps rotated files and deletes the oldest beyond kRotatedFilesMaxSize (the updater). Throws
// what the file system or Boost.Log throw.
//
// Lines are appended, so that a file that another program truncates (logrotate's copytruncate) goes on
// from its new end. A file that another program removes or renames (logrotate's create, or a plain rm) is
// noticed at the first line after the check interval: it is left to that program, not handed to the
// collector, and the lines go on in a new file, which begins with a warning that names the old one.
void Init(const std::string& log_dir, const std::wstring& program_name,
          const CollectorFactory& collector_factory = CollectorFactory(),
          const FileCheck& file_check = FileCheck());

// Stores the debug level ([logging] debug_level, 0 to 2).
void SetLevel(unsigned level);
unsigned GetLevel();

// Called with the stream of every newly opened log file, before its first line. Ignored before Init or
// when null.
void SetFileOpenHandler(void (*handler)(std::ostream&));

// The directory in which a process running as root writes its own files under `dir` (its log files, the
// logs of the programs it runs): `dir` itself when root owns it and neither group nor others may write to
// it; otherwise the subdirectory `own_name` of `dir`, created for root with mode 0755 when missing, and
// then as a path ("/proc/self/fd/<n>", a descriptor held until the process ends) that stays bound to that
// directory even when the owner of `dir` replaces it with a link later. Throws std::runtime_error naming
// the reason when the subdirectory is a link or not root's alone. Other users get `dir` unchanged.
// Thread-safe; the same arguments give the same path.
std::string OwnFilesDirectory(const std::string& dir, const std::string& own_name);

// The directory that holds the log files: OwnFilesDirectory of the log directory and the program name,
// set by Init.
const std::string& GetFileDir();

// Text from outside the program (channel records, paths, server replies, what other programs print) made
// fit for a log line: line feed, carriage return and tab become \n, \r and \t, other control characters
// \xNN (C1 controls and the Unicode line and paragraph separators \uNNNN), so that no input can start a
// line of its own; all other text, UTF-8 included, is kept.
std::wstring Escaped(const std::wstring& text);
std::wstring Escaped(const std::string& utf8);

// Removes the sink and stops file logging; the open file is left as it is.
void Shutdown();

bool IsShuttingDown();
const std::string& GetLogDir();
const std::string& GetProgramNameUtf8();

// True when a statement of this level is to be composed at the current debug level.
inline bool IsEnabled(int level);

namespace detail {
extern std::atomic<unsigned> g_debug_level;
}

inline bool IsEnabled(int level) {
  if (level > kDebug) return true;
  unsigned debug = detail::g_debug_level.load();
  return level == kDebug ? debug >= 1 : debug >= 2;
}

}  // namespace Logger

namespace Logger::detail {
// Keeps Boost.Log from falling back to its console output while no file sink is installed.
void InstallDiscardSink();
}  // namespace Logger::detail

BOOST_LOG_INLINE_GLOBAL_LOGGER_INIT(sOuvLogger,
                                    boost::log::sources::wseverity_logger_mt<Logger::SeverityLevel>) {
  Logger::detail::InstallDiscardSink();
  return boost::log::sources::wseverity_logger_mt<Logger::SeverityLevel>();
}

// The location column of a statement: the source file's stem and line, 19 characters, then "| ".
std::string LogLocation(const char* source_path, int line);

// Logs the calling thread's name with its POSIX thread handle, first thing in a long-lived thread.
void LogThreadId(const char* thread_name);

namespace Logger::detail {
// Attaches the rate limiter's suffix to a record.
void AttachSuffix(boost::log::record& rec, const std::wstring& suffix);
}  // namespace Logger::detail

// Opens a record of the level, attaches a non-empty suffix, streams the location and the message into
// it and pushes it.
#define NORVANE_LOG_RECORD(level, suffix, message)                                                          \
  do {                                                                                                      \
    auto& norvane_lg_ = ::sOuvLogger::get();                                                                \
    if (::boost::log::record norvane_rec_ =                                                                 \
            norvane_lg_.open_record(::boost::log::keywords::severity = (::Logger::SeverityLevel)(level))) { \
      if (!(suffix).empty()) ::Logger::detail::AttachSuffix(norvane_rec_, (suffix));                        \
      {                                                                                                     \
        ::boost::log::wrecord_ostream norvane_strm_(norvane_rec_);                                          \
        norvane_strm_ << ::LogLocation(__FILE__, __LINE__).c_str() << message;                              \
        norvane_strm_.flush();                                                                              \
      }                                                                                                     \
      norvane_lg_.push_record(::boost::move(norvane_rec_));                                                 \
    }                                                                                                       \
  } while (0)

#define NORVANE_LOG_IMPL(level, message)                    \
  do {                                                      \
    if (::Logger::IsEnabled(level)) {                       \
      NORVANE_LOG_RECORD(level, ::std::wstring(), message); \
    }                                                       \
  } while (0)

#define NORVANE_LOG_RL_IMPL(level, message)                  \
  do {                                                       \
    if (::Logger::IsEnabled(level)) {                        \
      static ::LogRateLimiter norvane_limiter_;              \
      ::std::wstring norvane_suffix_;                        \
      if (norvane_limiter_.Check(norvane_suffix_)) {         \
        NORVANE_LOG_RECORD(level, norvane_suffix_, message); \
      }                                                      \
    }                                                        \
  } while (0)

#define LOG_DEBG2(message) NORVANE_LOG_IMPL(::Logger::kDebg2, message)
#define LOG_DEBUG(message) NORVANE_LOG_IMPL(::Logger::kDebug, message)
#define LOG_TRACE(message) NORVANE_LOG_IMPL(::Logger::kTrace, message)
#define LOG_WARNG(message) NORVANE_LOG_IMPL(::Logger::kWarng, message)
#define LOG_ERROR(message) NORVANE_LOG_IMPL(::Logger::kError, message)
#define LOG_FATAL(message) NORVANE_LOG_IMPL(::Logger::kFatal, message)

#define LOG_DEBUG_RL(message) NORVANE_LOG_RL_IMPL(::Logger::kDebug, message)
#define LOG_TRACE_RL(message) NORVANE_LOG_RL_IMPL(::Logger::kTrace, message)
#define LOG_WARNG_RL(message) NORVANE_LOG_RL_IMPL(::Logger::kWarng, message)
#define LOG_ERROR_RL(message) NORVANE_LOG_RL_IMPL(::Logger::kError, message)
