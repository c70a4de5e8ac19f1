// Verification and installation of a downloaded agent package: deb packages are checked with gpg over the
// signed members of their ar container, rpm packages by rpm against a private key database; then the
// system's package tool is started on the verified copy.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class ArArchive;

namespace Updater {

// Where the outside programs and files are; the defaults are the system's own.
struct InstallSettings {
  std::string key_file = "/usr/lib/kelvane-agent/dravik-packaging-gpg-rsa-pub.key";
  std::string init_script = "/etc/init.d/norvaned";
  // Arguments put before the package tool's own (for example "--root=<dir>" to install elsewhere).
  std::vector<std::string> dpkg_arguments;
  // Arguments put before dpkg-query's own, to read the database the package tool installs into.
  std::vector<std::string> dpkg_query_arguments;
  // Also used for rpm's queries of its database.
  std::vector<std::string> rpm_arguments;
  // dpkg's database directory, whose lock file tells whether dpkg is at work.
  std::string dpkg_admin_directory = "/var/lib/dpkg";
  // The gpg program that checks deb signatures.
  std::string gpg_program = "gpg";
  // The directory the package tool installs into (as its "--root" above); empty for "/".
  std::string root;
};

// A private directory "tembrel-xxxx-xxxx-xxxx-xxxx" (mode 0700, random hexadecimal digits, created
// exclusively) that is removed with its content when the holder goes.
class TempDirHolder {
 public:
  explicit TempDirHolder(const std::string& path) : path_(path) {}
  ~TempDirHolder();
  TempDirHolder(const TempDirHolder&) = delete;
  TempDirHolder& operator=(const TempDirHolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Throws std::runtime_error when no directory can be made.
std::unique_ptr<TempDirHolder> CreateUniqueTempDir(const std::string& parent = std::string());

// Removes from `parent` every entry named as CreateUniqueTempDir names its directories, with its content; a
// link is removed itself, never followed. Returns how many went; throws std::runtime_error when `parent`
// cannot be read or an entry cannot be removed.
std::size_t RemoveTempDirs(const std::string& parent);

// The output of "<init script> user": the agent's user name, final line break included.
std::string GetAgentUser(const std::string& init_script);

// Positions the archive on the member of that name; throws std::runtime_error "Can't find '<name>' in
// archive." when there is none.
void FindArMember(ArArchive& archive, const std::string& name);
// Appends the member's bytes to output; throws std::runtime_error "Write error. ..." when writing fails.
void ExtractArMember(ArArchive& archive, const std::string& name, std::ostream& output);

// Copies the package file (a regular file, not a link) into the private directory under `file_name`, so
// that what is verified is what is installed. Throws std::runtime_error.
std::string CopyPackage(const std::string& package_path, const std::string& directory,
                        const std::string& file_name);

// What a package says of itself: its name and its version (deb: the control field "Version"; rpm:
// "<version>-<release>"), as the package tool's database records them once it is installed.
struct PackageIdentity {
  std::string name;
  std::string version;
};

// Package types, as the update channel numbers them.
constexpr int kDebPackage = 2;
constexpr int kRpmPackage = 3;

// Reads the identity of the package file with the package tool; throws std::runtime_error when the tool
// cannot read it.
PackageIdentity ReadPackageIdentity(const std::string& package_path, int type,
                                    const InstallSettings& settings);

// The version of the package `name` that the package tool's database holds as installed; empty when it
// holds none.
std::string InstalledVersion(const std::string& name, int type, const InstallSettings& settings);

// What the package tool's database says of the package `name`: dpkg's status ("install ok installed",
// "install ok half-configured", ...; rpm lists installed packages only) and version. Both empty when the
// database holds no record of it.
struct PackageState {
  std::string status;
  std::string version;
  // Unpacked and configured without error.
  bool installed() const;
};
PackageState QueryPackageState(const std::string& name, int type, const InstallSettings& settings);

// True while a dpkg process holds the lock of its database (an installation or configuration runs).
bool IsDpkgRunning(const InstallSettings& settings);

// The upstream part of a package version: without an epoch ("1:") and without the revision or release
// after the last "-".
std::string UpstreamVersion(const std::string& version);

// Refuses (std::runtime_error) a package whose own upstream version is not `announced`, or one that the
// package tool would skip as a downgrade: `installed` (empty: nothing installed), what its database holds as
// installed, is newer. Versions that are not four numbers are compared by the package tool alone. Whether
// the package is newer than the agent that runs is the caller's check.
void CheckPackageVersion(const PackageIdentity& package, const std::string& announced,
                         const std::string& installed);

// The packages that the package tool's database lists as owners of the agent's program (a path of the
// installed system); empty when none does.
std::vector<std::string> AgentPackageNames(const std::string& agent_program, int type,
                                           const InstallSettings& settings);

// Refuses (std::runtime_error) a package that is not the agent's: `agent_program` is the agent's program as
// a path of the installed system (see InstallSettings::root). When the package tool's database lists a
// package that owns it, the package must have that name; when none does (an agent put in place by hand),
// the package must at least install that program.
void CheckAgentPackage(const PackageIdentity& package, const std::string& package_path, int type,
                       const std::string& agent_program, const InstallSettings& settings);

// Checks that the deb package at package_path (inside the private directory `temp_dir`) holds exactly
// "debian-binary", one "control.tar.*", one "data.tar.*" and "_gpgorigin", and that "_gpgorigin" is a
// valid detached signature, made with the key of key_file, of the first three concatenated in that order:
// gpg must exit with 0 and report the signature valid ("VALIDSIG").
// Throws std::runtime_error when it is not.
void VerifyDebSignature(const std::string& temp_dir, const std::string& package_path,
                        const std::string& key_file, const std::string& gpg_program = "gpg");

// The long key id of the first public key in key_file, from gpg's machine-readable listing; throws
// std::runtime_error when gpg gives none.
std::string GetKeyId(const std::string& temp_dir, const std::string& key_file,
                     const std::string& gpg_program = "gpg");

// Checks the rpm package's signature with rpm against a private key database holding only the key of
// key_file; an unsigned package or one signed with another key fails. Throws std::runtime_error.
void VerifyRpmSignature(const std::string& temp_dir, const std::string& package_path,
                        const std::string& key_file);

}  // namespace Updater
