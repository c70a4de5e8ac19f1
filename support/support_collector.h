// The support bundle: the agent's configuration files, the files of its log directory and the system
// log files packed into one time-stamped zip archive.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <ctime>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

class ZipWriter;

// Writes one support archive, each entry with its file's last-write time in UTC, and reports its progress
// (dots, missing files, the final line) on the output stream, which must outlive the collector. Symbolic
// links are never followed when a file is opened, so a link planted in a collected directory cannot pull
// another file into the archive; nor is a hard link (more than one link), or a file of another owner than
// root and the directory's owner, packed from a directory that others than root can write ("Refused file: "
// in the output). One run per object; confined to one thread.
class SupportCollector {
 public:
  SupportCollector(boost::filesystem::path config_dir, boost::filesystem::path log_dir,
                   boost::filesystem::path data_dir, std::ostream& output);
  SupportCollector(const SupportCollector&) = delete;
  SupportCollector& operator=(const SupportCollector&) = delete;

  // Appends a file or directory to pack after the agent's files; a source that is missing or neither a
  // regular file nor a directory is skipped silently.
  void AddEntry(const boost::filesystem::path& source, const boost::filesystem::path& name);

  // Writes the archive into the directory and returns 0. The archive is created readable by its owner
  // only, replacing a file of the same name (a symbolic link of that name is replaced, not followed).
  // Throws when the archive cannot be created, written or completed; the incomplete file is removed.
  int Run(const boost::filesystem::path& directory);

  // "kelvane-agent-" + the host's fully qualified name + "-" + the local time now + ".zip".
  static boost::filesystem::path MakeArchiveName();
  // The same for a given host name and time; a "/" in the host name becomes "_". Throws
  // std::runtime_error when the time cannot be converted to local time.
  static std::string MakeArchiveName(const std::string& host, std::time_t now);

 private:
  void WriteArchive(ZipWriter& writer);
  void AddFileToZip(const boost::filesystem::path& source, const boost::filesystem::path& name,
                    ZipWriter& writer);
  void AddDirectoryToZip(const boost::filesystem::path& directory, const boost::filesystem::path& prefix,
                         ZipWriter& writer);
  bool IsArchive(dev_t device, ino_t inode) const;

  const boost::filesystem::path config_dir_;
  const boost::filesystem::path log_dir_;
  const boost::filesystem::path data_dir_;
  std::string archive_path_;
  std::vector<std::pair<boost::filesystem::path, boost::filesystem::path>> extra_entries_;
  std::ostream& output_;

  // Identity of the archive being written, so that it is never packed into itself.
  dev_t archive_device_ = 0;
  ino_t archive_inode_ = 0;
};

// The whole tool: prints the banner, packs the agent's default directories (each taken below root, which
// is "/" on a real host) and the system log files into an archive in the working directory, and returns
// the exit status: 0 after a completed run, 1 after a failure, which is reported on the error stream.
int RunSupportTool(const boost::filesystem::path& root, std::ostream& output, std::ostream& errors);
