// The settings of one file channel, a [filelog|<channel>] section: which directory and files it follows,
// their character set and event marker; and how a section takes its defaults from the common sections
// [common|global] and [common|filelog].
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Plain values, copied freely.
class FLogConfig {
 public:
  using Tree = boost::property_tree::wptree;

  // Empty settings: what a channel knows of a previous configuration before any was stored.
  FLogConfig() = default;
  // Reads "directory" (trailing separators dropped, separators normalised), "include" ("*" when empty),
  // "exclude", "charset" and "event_marker" ("^" when empty); a missing key reads as empty.
  FLogConfig(const std::wstring& channel_name, const Tree& section);
  virtual ~FLogConfig() = default;
  FLogConfig(const FLogConfig&) = default;
  FLogConfig& operator=(const FLogConfig&) = default;

  // Adds ";*.zip", ";*.gz", ";*.bz2" and ";*.7z" to exclude, each unless a pattern of include or exclude
  // already ends with that suffix, and upper-cases the character set.
  virtual void Normalize();
  // Throws std::runtime_error (boost::regex_error for an event marker that does not compile) naming the
  // first setting that cannot work.
  virtual void Validate() const;

  std::wstring channelName;
  std::wstring directory;
  std::wstring include;
  std::wstring exclude;
  std::wstring charset;
  std::wstring eventMarker;
};

// The settings a file session works with: FLogConfig and the number of bytes fingerprinted at the head
// of a file and before a resume position.
class FLogSessionSettings : public FLogConfig {
 public:
  static constexpr std::uint64_t kCrcDataSize = 256;
  static constexpr std::uint64_t kMinCrcDataSize = 32;
  static constexpr std::uint64_t kMaxCrcDataSize = 4096;

  FLogSessionSettings() = default;
  FLogSessionSettings(const std::wstring& channel_name, const Tree& section)
      : FLogConfig(channel_name, section) {}

  // FLogConfig::Validate, then the CRC data size within [32, 4096].
  void Validate() const override;

  std::uint64_t crcDataSize = kCrcDataSize;
};

// Each throws std::runtime_error with the message of the failed check.
void ValidateIncludePattern(const std::wstring& include);  // no double quote
void ValidateExcludePattern(const std::wstring& exclude);  // no double quote
// Empty, "UTF-8", "UTF-16LE" or "UTF-16BE", exactly.
void ValidateCharset(const std::wstring& charset);
// Throws boost::regex_error when the pattern does not compile.
boost::wregex CompileEventMarker(const std::wstring& pattern);

// Whether the whole path, its separators normalised, matches the expression.
bool PathMatchesRegex(const boost::wregex& expression, std::wstring path);

// The defaults of the common sections, given in order ([common|global] first) with their display names
// ("common|global"): include and exclude lists joined with the later section's first, the later
// section's charset and event_marker. A value that fails its check is logged and left out.
FLogConfig::Tree MergeFileCommonSections(
    const std::vector<std::pair<std::wstring, FLogConfig::Tree>>& sections);

// A copy of a channel's section with the defaults applied: include and exclude joined (the section's own
// list first), charset and event_marker taken when the section has none. A bad list of the section's own
// is logged and kept unmerged, so that it fails validation later.
FLogConfig::Tree ApplyFileCommonDefaults(const std::wstring& channel_name, const FLogConfig::Tree& section,
                                         const FLogConfig::Tree& defaults);
