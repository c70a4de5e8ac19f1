/*
 * Builds a one-line description of the operating system by trying sources in order. First comes
 * the lsb_release command's output, then DISTRIB_DESCRIPTION in the lsb-release file, then NAME
 * and VERSION (or PRETTY_NAME) from the os-release file. Next is the first usable line of any
 * *-release file in a directory, and finally the fixed text "Linux". Each source returns an empty
 * string when it has nothing, which passes control to the next. The command and paths come from
 * OsInfoSources.
 */
#include "common/utils/posix/os_info.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <fstream>

#include "common/utils/posix/shell_command.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;

namespace {

const char kWhiteSpace[] = " \t\n\v\f\r";

std::string Trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(kWhiteSpace);
  if (begin == std::string::npos) return std::string();
  std::size_t end = text.find_last_not_of(kWhiteSpace);
  // For "  ab \n", begin is 2 and end is 3, giving "ab". end always exists once begin does.
  return text.substr(begin, end - begin + 1);
}

std::string RemoveDoubleQuotes(std::string text) {
  // Removes every double quote, not only enclosing ones.
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

// Splits "key=value" at the first "="; both sides trimmed, double quotes removed from the value. True when
// both are non-empty.
bool ParseKeyValueLine(const std::string& line, std::string& key, std::string& value) {
  key.clear();
  value.clear();
  std::size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(line.substr(0, eq));
  value = RemoveDoubleQuotes(Trim(line.substr(eq + 1)));
  // For NAME="" the value ends up empty, so the line counts as not parsed.
  return !key.empty() && !value.empty();
}

// The first line of a regular file: its value when it is "key=value", else the trimmed line.
std::string ReadFirstLineValue(const fs::path& path) {
  if (!fs::is_regular_file(path)) return std::string();
  std::ifstream in(path.string());
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  std::string key, value;
  // A line with '=' but an empty side falls back to the whole trimmed line.
  if (ParseKeyValueLine(line, key, value)) return value;
  return Trim(line);
}

std::string FromLsbReleaseCommand(const std::string& command) {
  std::string text = Trim(Miscutil::RunCommandCaptureOutput(command));
  // An output of "(none)" counts as no answer.
  if (text.empty() || text == "(none)") return std::string();
  return RemoveDoubleQuotes(text);
}

std::string FromLsbReleaseFile(const fs::path& path) {
  if (!fs::is_regular_file(path)) return std::string();
  std::ifstream in(path.string());
  std::string line;
  while (std::getline(in, line)) {
    // Any line containing the key is taken, even as part of a longer key. Its value after the
    // first '=' is returned even when empty, which ends this source with no answer.
    if (line.find("DISTRIB_DESCRIPTION") == std::string::npos) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    return RemoveDoubleQuotes(Trim(line.substr(eq + 1)));
  }
  return std::string();
}

std::string FromOsReleaseFile(const fs::path& path) {
  if (!fs::is_regular_file(path)) return std::string();
  std::ifstream in(path.string());
  std::string line, key, value, name, version, pretty_name;
  bool has_name = false, has_version = false, has_pretty_name = false;
  while (std::getline(in, line)) {
    if (!ParseKeyValueLine(line, key, value)) continue;
    // The first occurrence of each key wins; later duplicates are ignored.
    if (key == "NAME" && !has_name) {
      name = value;
      has_name = true;
    } else if (key == "VERSION" && !has_version) {
      version = value;
      has_version = true;
    } else if (key == "PRETTY_NAME" && !has_pretty_name) {
      pretty_name = value;
      has_pretty_name = true;
    }
  }
  // NAME=Example with VERSION="1.0" gives "Example 1.0"; PRETTY_NAME is used only when one of the
  // two is missing.
  if (has_name && has_version) return name + " " + version;
  if (has_pretty_name) return pretty_name;
  return name;
}

std::string FromReleaseFiles(const fs::path& dir) {
  static const boost::regex kReleaseFile(".+-release");
  // The pattern must match the whole path string. Iteration order is not specified, so when
  // several release files answer, which one wins is not fixed.
  for (fs::directory_iterator it(dir), end; it != end; ++it) {
    const fs::path& path = it->path();
    if (!boost::regex_match(path.string(), kReleaseFile) || !fs::is_regular_file(path)) continue;
    std::string answer = ReadFirstLineValue(path);
    if (!answer.empty()) return answer;
  }
  return std::string();
}

}  // namespace

std::string OsDescription(const OsInfoSources& sources) {
  std::string description = FromLsbReleaseCommand(sources.lsb_release_command);
  if (description.empty()) description = FromLsbReleaseFile(sources.lsb_release_file);
  if (description.empty()) description = FromOsReleaseFile(sources.os_release_file);
  if (description.empty()) description = FromReleaseFiles(sources.release_files_dir);
  if (description.empty()) description = "Linux";
  return description;
}

std::wstring GetMachineArchitecture() {
  // Trimming removes the line feed that ends the command's output.
  return NarrowToWide(Trim(Miscutil::RunCommandCaptureOutput("uname -m")));
}

std::wstring GetOsVersion() { return std::wstring(); }
