/*
 * Helps install an agent package. It makes private temporary directories, copies the package, and
 * checks the signature of a deb or an rpm against a given key. It also reads the package's name
 * and version and compares them with the package database's view of what is installed and which
 * package owns the agent's program. External tools (gpg, rpmkeys, dpkg-deb, dpkg-query, rpm) are
 * run from argument vectors, and their captured output is parsed line by line here. Deb members
 * are read through ArArchive, and every failure is reported as std::runtime_error.
 */
#include "updater/daemon/package_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/utils/fs_util.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/posix/shell_command.h"
#include "updater/daemon/ar_reader.h"

namespace Updater {
namespace {

namespace fs = boost::filesystem;

std::string ErrorText(int err) { return std::strerror(err); }

// RemoveTempDirs deletes every entry whose name starts with this prefix, so the two must agree.
constexpr char kTempDirPrefix[] = "tembrel-";

// Builds the prefix followed by four groups of four hex digits joined by '-', each digit drawn
// from random_device.
std::string RandomHexGroups() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string name = kTempDirPrefix;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) name += '-';
    for (int i = 0; i < 4; ++i) name += "0123456789abcdef"[digit(device)];
  }
  return name;
}

// Runs a program from its argument vector and returns its exit status with its standard output.
int Run(const std::vector<std::string>& argv, std::string& output) {
  Miscutil::ProgramCommand command;
  command.argv = argv;
  return Miscutil::RunProgramCaptureAll(command, output);
}

// --batch, --no-tty and --no-autostart keep gpg from prompting or starting its agent, and
// --homedir gives it a keyring inside the temporary directory instead of the user's own.
std::vector<std::string> GpgCommand(const std::string& gpg_program, const std::string& home) {
  return {gpg_program, "--batch", "--no-tty", "--no-autostart", "--homedir", home};
}

// getline splits on '\n', and a final newline adds no empty line: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

bool IsFourNumbers(const std::string& version) {
  static const boost::regex kFourNumbers("\\d+\\.\\d+\\.\\d+\\.\\d+");
  return boost::regex_match(version, kFourNumbers);
}

std::string MakeGpgHome(const std::string& temp_dir) {
  std::string home = (fs::path(temp_dir) / "gnupg").string();
  // An existing directory is reused, so VerifyDebSignature and GetKeyId can both run on the same
  // temporary directory.
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("Cannot create " + home + " directory: " + ErrorText(errno));
  }
  return home;
}

// Opens an output file for binary writing with truncation; throws when it cannot.
std::unique_ptr<fs::ofstream> OpenOutputFile(const fs::path& directory, const std::string& file_name) {
  // errno is cleared so that the captured value belongs to this open; the message leaves out
  // "Error:" when the open set no errno.
  errno = 0;
  fs::path path = directory / file_name;
  auto stream = std::make_unique<fs::ofstream>(path, std::ios::binary | std::ios::trunc);
  int err = errno;
  if (!stream->is_open() || !*stream) {
    std::string text = "Failed to open " + path.string() + ".";
    if (err != 0) text += " Error: " + ErrorText(err);
    errno = 0;
    throw std::runtime_error(text);
  }
  return stream;
}

void CloseOutputFile(fs::ofstream& stream, const std::string& name) {
  // close flushes the buffer, so a failed final write shows up here as fail.
  stream.close();
  if (stream.fail()) throw std::runtime_error("Write error. Cannot close " + name + ".");
}

}  // namespace

TempDirHolder::~TempDirHolder() {
  // The error is logged instead of thrown, since an exception leaving a destructor during
  // unwinding would end the program.
  try {
    RemoveAllForced(path_);
  } catch (const std::exception& e) {
    LOG_WARNG(L"Cannot remove the temporary directory " << Logger::Escaped(path_) << L": "
                                                        << Logger::Escaped(e.what()));
  }
}

std::unique_ptr<TempDirHolder> CreateUniqueTempDir(const std::string& parent) {
  // An empty parent means the system's temporary directory.
  fs::path base = parent.empty() ? fs::temp_directory_path() : fs::path(parent);
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path path = base / RandomHexGroups();
    // mkdir creates the directory atomically and fails with EEXIST on a name clash, so an existing
    // directory is never reused. A clash is retried up to 16 times, while any other error is
    // thrown at once.
    if (::mkdir(path.c_str(), 0700) == 0) return std::make_unique<TempDirHolder>(path.string());
    if (errno != EEXIST) {
      throw std::runtime_error("Cannot create " + path.string() + " directory: " + ErrorText(errno));
    }
  }
  throw std::runtime_error("Cannot create a unique temporary directory in " + base.string() + ".");
}

std::size_t RemoveTempDirs(const std::string& parent) {
  std::vector<fs::path> names;
  // Names are gathered first and removed afterwards, so the directory is not changed while it is
  // being iterated.
  for (fs::directory_iterator it(parent), end; it != end; ++it) {
    if (boost::starts_with(it->path().filename().string(), kTempDirPrefix)) names.push_back(it->path());
  }
  for (const fs::path& path : names) RemoveAllForced(path);
  return names.size();
}

std::string GetAgentUser(const std::string& init_script) {
  Miscutil::ProgramCommand command;
  command.argv = {init_script, "user"};
  // The script's output is returned exactly as printed, without trimming.
  return Miscutil::RunProgramCaptureOutput(command);
}

void FindArMember(ArArchive& archive, const std::string& name) {
  archive.Rewind();
  do {
    // Names are compared as paths; the search starts from the first member, and no match throws.
    if (fs::path(archive.GetMemberName()) == fs::path(name)) return;
  } while (archive.NextMember());
  throw std::runtime_error("Can't find '" + name + "' in archive.");
}

void ExtractArMember(ArArchive& archive, const std::string& name, std::ostream& output) {
  FindArMember(archive, name);
  std::vector<char> buffer(131072);
  // The member is copied in 128 KiB pieces, and the stream state is checked after each write so
  // that the first write error stops the copy.
  while (std::int64_t count = archive.Read(buffer.data(), buffer.size())) {
    errno = 0;
    output.write(buffer.data(), count);
    int err = errno;
    if (output.bad() || output.fail()) {
      std::string text = "Write error.";
      if (err != 0) text += " Error: " + ErrorText(err);
      throw std::runtime_error(text);
    }
  }
}

std::string CopyPackage(const std::string& package_path, const std::string& directory,
                        const std::string& file_name) {
  // O_NOFOLLOW refuses a symbolic link as the last component. fstat on the opened descriptor
  // checks the very file that is then read.
  int in = ::open(package_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("Cannot open the package " + package_path + ": " + ErrorText(errno));
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    throw std::runtime_error("The package " + package_path + " is not a regular file.");
  }
  std::string target = (fs::path(directory) / file_name).string();
  // O_CREAT with O_EXCL fails when anything, even a dangling link, already has the target's name.
  // The copy stays readable by its owner only until it is complete.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw std::runtime_error("Cannot create " + target + ": " + ErrorText(err));
  }
  std::vector<char> buffer(1 << 16);
  std::string error;
  for (;;) {
    ssize_t count = ::read(in, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      error = "Cannot read the package " + package_path + ": " + ErrorText(errno);
      break;
    }
    if (count == 0) break;
    ssize_t done = 0;
    // write may take fewer bytes than asked, so it is repeated on the rest; an error leaves done
    // below count, with errno still holding the write's error for the message.
    while (done < count) {
      ssize_t written = ::write(out, buffer.data() + done, static_cast<std::size_t>(count - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) break;
      done += written;
    }
    if (done < count) {
      error = "Cannot write " + target + ": " + ErrorText(errno);
      break;
    }
  }
  ::close(in);
  // close can report a delayed write error; an earlier error takes precedence.
  if (::close(out) != 0 && error.empty()) error = "Cannot write " + target + ": " + ErrorText(errno);
  if (!error.empty()) throw std::runtime_error(error);
  ::chmod(target.c_str(), 0644);
  return target;
}

void VerifyDebSignature(const std::string& temp_dir, const std::string& package_path,
                        const std::string& key_file, const std::string& gpg_program) {
  ArArchive archive(package_path);

  // The members must be exactly those that are signed plus the signature: anything else would be
  // installed by dpkg without being covered by the signature.
  std::map<std::string, std::string> signed_members;  // role -> member name
  bool has_signature = false;
  archive.Rewind();
  // Each member gets a role. A prefix match accepts any compression suffix, such as control.tar.gz
  // or data.tar.xz. A second member of the same role, a second _gpgorigin or any other name
  // throws. continue jumps to the loop condition, so NextMember still runs.
  do {
    std::string name = archive.GetMemberName();
    std::string role;
    if (name == "debian-binary") {
      role = "debian-binary";
    } else if (boost::starts_with(name, "control.tar")) {
      role = "control";
    } else if (boost::starts_with(name, "data.tar")) {
      role = "data";
    } else if (name == "_gpgorigin" && !has_signature) {
      has_signature = true;
      continue;
    } else {
      throw std::runtime_error("Unexpected member '" + name + "' in the package.");
    }
    if (!signed_members.emplace(role, name).second) {
      throw std::runtime_error("Unexpected member '" + name + "' in the package.");
    }
  } while (archive.NextMember());
  // A missing role throws with its name, for example "Can't find 'control.tar' in archive."; a
  // missing _gpgorigin is caught later, when ExtractArMember cannot find it.
  for (const char* role : {"debian-binary", "control", "data"}) {
    if (!signed_members.count(role)) {
      throw std::runtime_error(
          std::string("Can't find '") +
          (std::string(role) == "debian-binary" ? "debian-binary" : role + std::string(".tar")) +
          "' in archive.");
    }
  }

  auto signed_data = OpenOutputFile(temp_dir, "deb.deb");
  // The signed members are joined in this fixed order into deb.deb, whatever their order in the
  // archive, and _gpgorigin is verified as a detached signature over that file.
  for (const char* role : {"debian-binary", "control", "data"})
    ExtractArMember(archive, signed_members[role], *signed_data);
  CloseOutputFile(*signed_data, "deb.deb");
  auto signature = OpenOutputFile(temp_dir, "_gpgorigin");
  ExtractArMember(archive, "_gpgorigin", *signature);
  CloseOutputFile(*signature, "_gpgorigin");

  std::string home = MakeGpgHome(temp_dir);
  std::string output;
  std::vector<std::string> import = GpgCommand(gpg_program, home);
  import.insert(import.end(), {"--import", key_file});
  int result = Run(import, output);
  if (result != 0) {
    throw std::runtime_error("Could not import public key:" + key_file + " into keyring. gpg returned " +
                             std::to_string(result) + ".");
  }
  std::vector<std::string> verify = GpgCommand(gpg_program, home);
  // --status-fd 1 puts gpg's status lines on standard output, where they are captured for the
  // VALIDSIG check below.
  verify.insert(verify.end(), {"--status-fd", "1", "--verify", (fs::path(temp_dir) / "_gpgorigin").string(),
                               (fs::path(temp_dir) / "deb.deb").string()});
  result = Run(verify, output);
  if (result != 0) {
    throw std::runtime_error("Could not verify the signature of the package. gpg returned " +
                             std::to_string(result) + ".");
  }
  // A zero exit status alone is not enough; a VALIDSIG status line must be present as well.
  if (output.find("[GNUPG:] VALIDSIG ") == std::string::npos) {
    throw std::runtime_error(
        "Could not verify the signature of the package. gpg reported no valid signature.");
  }
}

std::string GetKeyId(const std::string& temp_dir, const std::string& key_file,
                     const std::string& gpg_program) {
  std::string home = MakeGpgHome(temp_dir);
  std::vector<std::string> listing = GpgCommand(gpg_program, home);
  // show-only lists the key file without importing it. With --with-colons the first "pub:" line
  // whose fifth field (index 4) has at least 8 characters gives the result: for
  // "pub:-:255:22:ABCDEF0123456789:..." that is "ABCDEF0123456789".
  listing.insert(listing.end(), {"--with-colons", "--import-options", "show-only", "--import", key_file});
  std::string output;
  int result = Run(listing, output);
  std::istringstream lines(output);
  std::string line;
  while (result == 0 && std::getline(lines, line)) {
    if (!boost::starts_with(line, "pub:")) continue;
    std::vector<std::string> fields;
    std::istringstream columns(line);
    // getline with ':' keeps empty fields, so field positions stay fixed.
    for (std::string field; std::getline(columns, field, ':');) fields.push_back(field);
    if (fields.size() > 4 && fields[4].size() >= 8) return fields[4];
  }
  throw std::runtime_error("Could not get the fingerprint of the public key: " + key_file);
}

void VerifyRpmSignature(const std::string& temp_dir, const std::string& package_path,
                        const std::string& key_file) {
  // A private rpm database in the temporary directory holds only the given key, so no key from the
  // system's database takes part.
  std::string db = (fs::path(temp_dir) / "rpmdb").string();
  if (::mkdir(db.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("Cannot create " + db + " directory: " + ErrorText(errno));
  }
  std::string output;
  if (Run({"rpmkeys", "--dbpath", db, "--import", key_file}, output) != 0) {
    throw std::runtime_error("Unable to import the public key: " + key_file);
  }
  // With the verification level "signature" an unsigned package fails, as does one whose key is not in
  // the private database.
  int result =
      Run({"rpmkeys", "--dbpath", db, "--define", "_pkgverify_level signature", "--checksig", package_path},
          output);
  LOG_TRACE(L"rpmkeys --checksig output: " << Logger::Escaped(output));
  if (result != 0) {
    throw std::runtime_error("Could not verify the signature of the package." + std::to_string(result));
  }
}

PackageIdentity ReadPackageIdentity(const std::string& package_path, int type,
                                    const InstallSettings& settings) {
  std::vector<std::string> argv;
  if (type == kDebPackage) {
    // The output must be exactly two non-empty lines: the name, then the version (for rpm
    // VERSION-RELEASE; a deb version may carry an epoch and a revision).
    argv = {"dpkg-deb", "--show", "--showformat=${Package}\\n${Version}\\n", package_path};
  } else {
    argv = {"rpm"};
    argv.insert(argv.end(), settings.rpm_arguments.begin(), settings.rpm_arguments.end());
    argv.insert(argv.end(), {"-qp", "--qf", "%{NAME}\\n%{VERSION}-%{RELEASE}\\n", package_path});
  }
  std::string output;
  std::vector<std::string> lines;
  // A failed run leaves lines empty, which ends in the same error as malformed output.
  if (Run(argv, output) == 0) lines = Lines(output);
  if (lines.size() != 2 || lines[0].empty() || lines[1].empty()) {
    throw std::runtime_error("Cannot read the name and version of the package " + package_path + ".");
  }
  return PackageIdentity{lines[0], lines[1]};
}

bool PackageState::installed() const {
  // "<wanted> <error flag> <state>": a package held at its version is installed as well.
  std::istringstream words(status);
  std::string wanted, flag, state, extra;
  words >> wanted >> flag >> state;
  // The rpm query prints the literal "install ok installed", so an rpm package that is found
  // always counts; "deinstall ok config-files" does not count, and neither does a status with a
  // fourth word.
  return flag == "ok" && state == "installed" && !(words >> extra);
}

PackageState QueryPackageState(const std::string& name, int type, const InstallSettings& settings) {
  std::vector<std::string> argv;
  if (type == kDebPackage) {
    argv = {"dpkg-query"};
    argv.insert(argv.end(), settings.dpkg_query_arguments.begin(), settings.dpkg_query_arguments.end());
    argv.insert(argv.end(), {"--show", "--showformat=${Status}\\t${Version}\\n", name});
  } else {
    argv = {"rpm"};
    argv.insert(argv.end(), settings.rpm_arguments.begin(), settings.rpm_arguments.end());
    argv.insert(argv.end(), {"-q", "--qf", "install ok installed\\t%{VERSION}-%{RELEASE}\\n", name});
  }
  std::string output;
  PackageState state;
  // A non-zero exit, for example for an unknown package, returns an empty state, whose installed()
  // is false because flag stays empty.
  if (Run(argv, output) != 0) return state;
  // rpm lists every installed version; the last one is the newest.
  for (const std::string& line : Lines(output)) {
    auto tab = line.find('\t');
    // Lines without a tab are skipped, and the last line that has one wins.
    if (tab == std::string::npos) continue;
    state.status = line.substr(0, tab);
    state.version = line.substr(tab + 1);
  }
  return state;
}

std::string InstalledVersion(const std::string& name, int type, const InstallSettings& settings) {
  // dpkg keeps records of removed packages ("deinstall ok config-files"); only an installed one counts.
  PackageState state = QueryPackageState(name, type, settings);
  return state.installed() ? state.version : std::string();
}

bool IsDpkgRunning(const InstallSettings& settings) {
  const std::string lock = (fs::path(settings.dpkg_admin_directory) / "lock").string();
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A missing lock file means no dpkg is running.
  if (fd < 0) return false;
  // Asks who holds the lock without taking it: taking it, even for a moment, could make a starting dpkg
  // give up.
  struct flock query = {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  // With all fields zeroed the query covers the whole file; fcntl sets l_type to F_UNLCK when no
  // other process holds a conflicting lock, and a failed call counts as not held.
  bool held = ::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

std::string UpstreamVersion(const std::string& version) {
  std::string upstream = version;
  auto colon = upstream.find(':');
  if (colon != std::string::npos && colon > 0 && upstream.find_first_not_of("0123456789") == colon) {
    upstream.erase(0, colon + 1);
  }
  auto dash = upstream.rfind('-');
  // The revision is cut at the last '-': "2.3-4-5" becomes "2.3-4".
  if (dash != std::string::npos) upstream.erase(dash);
  return upstream;
}

void CheckPackageVersion(const PackageIdentity& package, const std::string& announced,
                         const std::string& installed) {
  if (UpstreamVersion(package.version) != announced) {
    throw std::runtime_error("The package " + package.name + " is version " + package.version +
                             ", not the announced version " + announced + ".");
  }
  const std::string current = UpstreamVersion(installed);
  // The downgrade check runs only when a version is installed and both versions have four numbers;
  // any other form is let through.
  if (installed.empty() || !IsFourNumbers(current) || !IsFourNumbers(announced)) return;
  // The same version again is installed anew: after a rolled-back upgrade the database may still hold the
  // failed version, and its fixed package must not be refused.
  if (IsVersionLess(announced, current)) {
    throw std::runtime_error("The package " + package.name + " " + package.version +
                             " is older than the installed version " + installed +
                             " that the package tool holds; it would refuse it as a downgrade.");
  }
}

std::vector<std::string> AgentPackageNames(const std::string& agent_program, int type,
                                           const InstallSettings& settings) {
  std::vector<std::string> argv;
  std::string output;
  if (type == kDebPackage) {
    argv = {"dpkg-query"};
    argv.insert(argv.end(), settings.dpkg_query_arguments.begin(), settings.dpkg_query_arguments.end());
    argv.insert(argv.end(), {"--search", agent_program});
  } else {
    argv = {"rpm"};
    argv.insert(argv.end(), settings.rpm_arguments.begin(), settings.rpm_arguments.end());
    argv.insert(argv.end(), {"-q", "--qf", "%{NAME}\\n", "-f", agent_program});
  }
  std::vector<std::string> owners;
  if (Run(argv, output) == 0) {
    for (const std::string& line : Lines(output)) {
      std::string names = line;
      if (type == kDebPackage) {
        // "<package>[:<arch>][, <package>...]: <path>", besides "diversion by ..." lines.
        const std::string suffix = ": " + agent_program;
        // For a line "a, b:amd64: " + agent_program the suffix is cut off, leaving "a, b:amd64";
        // lines for other paths and diversion lines are skipped.
        if (boost::starts_with(line, "diversion by ") || !boost::ends_with(line, suffix)) continue;
        names = line.substr(0, line.size() - suffix.size());
      }
      std::istringstream list(names);
      for (std::string name; std::getline(list, name, ',');) {
        name.erase(0, name.find_first_not_of(' '));
        // Leading blanks are trimmed and the architecture after ':' is cut, so "a, b:amd64" yields
        // {"a", "b"}; rpm gives one bare name per line.
        name = name.substr(0, name.find(':'));
        if (!name.empty()) owners.push_back(name);
      }
    }
  }
  // A failed query, for example when no package owns the file, gives an empty list.
  return owners;
}

void CheckAgentPackage(const PackageIdentity& package, const std::string& package_path, int type,
                       const std::string& agent_program, const InstallSettings& settings) {
  const std::vector<std::string> owners = AgentPackageNames(agent_program, type, settings);
  std::vector<std::string> argv;
  std::string output;
  if (!owners.empty()) {
    // When a package owns the program, the new package must carry one of the owners' names;
    // otherwise the first owner is named in the error.
    if (std::find(owners.begin(), owners.end(), package.name) != owners.end()) return;
    throw std::runtime_error("The package " + package.name + " is not the agent's package " + owners.front() +
                             ", which installed " + agent_program + ".");
  }
  // No package owns the agent: the package must bring its program.
  if (type == kDebPackage) {
    argv = {"dpkg-deb", "--contents", package_path};
  } else {
    argv = {"rpm"};
    argv.insert(argv.end(), settings.rpm_arguments.begin(), settings.rpm_arguments.end());
    argv.insert(argv.end(), {"-q", "-l", "-p", package_path});
  }
  if (Run(argv, output) == 0) {
    // dpkg-deb lists "<mode> <owner> <size> <date> <time> ./<path>", rpm the paths alone.
    const std::string entry = type == kDebPackage ? " ." + agent_program : agent_program;
    for (const std::string& line : Lines(output)) {
      if (type == kDebPackage ? boost::ends_with(line, entry) : line == entry) return;
    }
  }
  throw std::runtime_error("The package " + package.name + " does not install the agent's program " +
                           agent_program + ".");
}

}  // namespace Updater
