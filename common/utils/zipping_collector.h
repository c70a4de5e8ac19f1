// The agent's collector of rotated log files: each closed file is packed into an archive of its own.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

namespace Logger {

// Packs each log file that the sink closes into "<file>.zip" next to it and deletes the file once the
// archive is complete; on any failure the log file stays and no partial archive is left. Keeps the
// program's archives within kZippedLogsMaxSize by deleting the oldest, and at start-up packs the log files
// that earlier runs left. From Logger::Shutdown on, closed files are left as they are.
// Runs in the thread that logs, under the sink's lock; its own log lines re-enter the sink.
class ZippingCollector : public boost::log::sinks::file::collector {
 public:
  static constexpr std::uintmax_t kZippedLogsMaxSize = 41943040;
  static constexpr std::size_t kCopyChunkSize = 65536;

  // What follows the program's name in the names of the log files the sink opens, "<program>_<date>_<nn>.log"
  // (Logger::Init), as a regular expression.
  static constexpr const char* kLogFileNamePattern = "_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2,}\\.log";

  // program_name_utf8 is inserted as it is into the patterns that recognise the program's files:
  // "<program>" + kLogFileNamePattern for log files and "<program>.*\.log\.zip" for archives.
  ZippingCollector(std::string log_dir, std::string program_name_utf8);

  void store_file(const boost::filesystem::path& src_path) override;
  // Arguments are ignored and the counter is left as it is. Returns the number of leftover log files.
  std::uintmax_t scan_for_files(boost::log::sinks::file::scan_method method,
                                const boost::filesystem::path& pattern = boost::filesystem::path(),
                                unsigned int* counter = nullptr) override;

  // Packs one file into its archive, then deletes the file. When "<file>.zip" exists already, the archive
  // is named "<file without .log>-<n>.log.zip". A file that is not regular or cannot be opened is logged
  // and left alone. Throws ZipError, std::runtime_error and the file system's errors.
  void ZipLogFile(const boost::filesystem::path& path);
  // Deletes the oldest archives while their total is above kZippedLogsMaxSize. Logs its errors.
  void CapZippedLogs();

 private:
  const std::string log_dir_;
  const std::string program_;
};

// The collector factory for Logger::Init in the agent.
boost::shared_ptr<boost::log::sinks::file::collector> MakeZippingCollector(const std::string& log_dir);

}  // namespace Logger
