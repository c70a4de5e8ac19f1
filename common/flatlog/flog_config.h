// The settings of one file channel, a [filelog|<channel>] section: which directory and files it follows,
// their character set and event marker; and how a section takes its defaults from the common sections
// [common|global] and [common|filelog].
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A value of a file section that cannot be used; names its key. The message quotes at most a short
// excerpt of the value.
class FLogSettingError : public std::runtime_error {
 public:
  FLogSettingError(std::wstring key, const std::string& message)
      : std::runtime_error(message), key_(std::move(key)) {}
  const std::wstring& key() const { return key_; }

 private:
  std::wstring key_;
};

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

  // Adds to exclude ";*" and each suffix of compressed files and archives (".zip", ".gz", ".bz2", ".7z",
  // ".xz", ".zst", ".lz4", ".lzma", ".Z", ".tar", ".tgz", ".tbz", ".tbz2", ".txz"), each unless a pattern
  // of include or exclude already ends with that suffix, and upper-cases the character set.
  virtual void Normalize();
  // Throws std::runtime_error naming the first setting that cannot work: FLogSettingError for a value
  // of a key (a pattern with a double quote or a NUL character or that does not translate, an unknown
  // character set, an event marker that does not compile).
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

// Each throws FLogSettingError with the message of the failed check.
void ValidateIncludePattern(const std::wstring& include);  // no double quote, no NUL
void ValidateExcludePattern(const std::wstring& exclude);  // no double quote, no NUL
// Empty, "UTF-8", "UTF-16LE" or "UTF-16BE", exactly.
void ValidateCharset(const std::wstring& charset);
// Throws FLogSettingError when the pattern does not compile.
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

// The merged section of each channel whose settings were last found usable, so that a channel whose
// section now holds a value that cannot be used goes on with what it had. Confined to the configuration
// thread of one collector.
class FLogLastGoodSections {
 public:
  // The section to build the channel's session from: `section` itself when its settings can be used (it
  // is then remembered); else the one remembered for the channel, or null when there is none, and then
  // the channel collects nothing. Either refusal is logged as an error naming the section and the key.
  const FLogConfig::Tree* Choose(const std::wstring& channel_name, const FLogConfig::Tree& section);
  // Forgets the channels that are not among `channel_names`.
  void KeepOnly(const std::set<std::wstring>& channel_names);

 private:
  std::map<std::wstring, FLogConfig::Tree> sections_;
};
