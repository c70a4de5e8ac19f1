/*
 * Turns a channel's [filelog|...] section into checked settings, using defaults gathered from the
 * common sections. MergeFileCommonSections folds the common sections into one defaults tree, and
 * ApplyFileCommonDefaults merges that tree into a channel's section. FLogLastGoodSections::Choose
 * then builds FLogSessionSettings from the result, calling Normalize before Validate, and
 * remembers each section that passes so that a later bad one falls back to it. A bad value found
 * while merging is logged and skipped, while one found by Validate is reported as an
 * FLogSettingError naming its key.
 */
#include "common/flatlog/flog_config.h"

#include <exception>
#include <iterator>
#include <stdexcept>

#include "common/utils/file_name_filter.h"
#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace {

// The names of compressed files and archives, which are not followed unless a pattern names them (and
// even then a file that begins with a compressor's or archive format's signature is not read as text).
const wchar_t* const kArchiveSuffixes[] = {L".zip",  L".gz", L".bz2", L".7z",  L".xz",  L".zst",  L".lz4",
                                           L".lzma", L".Z",  L".tar", L".tgz", L".tbz", L".tbz2", L".txz"};

// A missing key reads as an empty string, so callers cannot tell an absent key from an empty one.
std::wstring GetKey(const FLogConfig::Tree& section, const wchar_t* key) {
  return section.get<std::wstring>(key, std::wstring());
}

// Drops a trailing "." element and the separators before it (a path ending in '/' has one), keeping a
// root, then normalises the separators.
std::wstring CleanUpDirectory(const std::wstring& directory) {
  // Example: "logs/." loses its '.' and becomes "logs/", then its separators are dropped, giving
  // "logs". A plain "." becomes empty, which Validate rejects as a missing directory.
  UTF8String path = WideToUtf8(directory);
  bool drop_separators = false;
  if (path == ".") {
    path.clear();
  } else if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
    path.erase(path.size() - 1);
    drop_separators = true;
  } else if (!path.empty() && path.back() == '/') {
    drop_separators = true;
  }
  // The guard keeps a root made only of separators: for "/", find_first_not_of gives npos, so "/"
  // stays as it is.
  if (drop_separators && path.find_first_not_of('/') != UTF8String::npos) {
    path.erase(path.find_last_not_of('/') + 1);
  }
  NormalizePath(path);
  return Utf8ToWide(path);
}

// At most the first 64 characters of a value; a longer one is cut, with its length said.
std::string FLogValueExcerpt(const std::wstring& value) {
  constexpr std::size_t kShown = 64;
  // Example: a 100-character value yields its first 64 characters followed by "... (100
  // characters)".
  if (value.size() <= kShown) return WideToUtf8(value);
  return WideToUtf8(value.substr(0, kShown)) + "... (" + std::to_string(value.size()) + " characters)";
}

void ValidatePattern(const std::wstring& list, const char* key) {
  const std::wstring::size_type quote = list.find(L'"');
  if (quote != std::wstring::npos) {
    // The excerpt starts at the quote, so the message shows the offending character and what
    // follows it.
    throw FLogSettingError(Utf8ToWide(key), "Invalid character ('" + FLogValueExcerpt(list.substr(quote)) +
                                                "') in the '" + key + "' pattern.");
  }
  // No file name holds one, and the rest of the list would be lost where the list meets C strings.
  const std::wstring::size_type nul = list.find(L'\0');
  if (nul != std::wstring::npos) {
    throw FLogSettingError(Utf8ToWide(key), std::string("A NUL character at position ") +
                                                std::to_string(nul) + " of the '" + key + "' pattern.");
  }
  try {
    // The translated expression is discarded; the call only checks that the list can be
    // translated.
    GlobPatternToRegex(list);
  } catch (const boost::regex_error& e) {
    throw FLogSettingError(Utf8ToWide(key), std::string("The '") + key +
                                                "' pattern cannot be translated into a regular expression: " +
                                                boost::wregex::traits_type().error_string(e.code()) + ".");
  }
}

// Whether a pattern of the ';'-separated list ends with the first occurrence of suffix in it.
bool ListNamesSuffix(const std::wstring& list, const std::wstring& suffix) {
  // Example: with the piece "*.tar.gz" and the suffix ".gz", at is 6 and 6 + 3 = 9, the piece's
  // size, so the result is true. With ".tar", at is 1 and 1 + 4 ≠ 9, so the result is false. An
  // empty piece from ";;" never matches.
  std::wstring::size_type start = 0;
  for (;;) {
    const std::wstring::size_type end = list.find(L';', start);
    const std::wstring piece =
        list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    const std::wstring::size_type at = piece.find(suffix);
    if (at != std::wstring::npos && at + suffix.size() == piece.size()) return true;
    if (end == std::wstring::npos) return false;
    start = end + 1;
  }
}

void CheckList(const std::wstring& key, const std::wstring& value) {
  // Any key other than "include" is checked as an exclude list, and the error names the key
  // accordingly.
  if (key == L"include") {
    ValidateIncludePattern(value);
  } else {
    ValidateExcludePattern(value);
  }
}

}  // namespace

FLogConfig::FLogConfig(const std::wstring& channel_name, const Tree& section)
    : channelName(channel_name),
      directory(CleanUpDirectory(GetKey(section, L"directory"))),
      include(GetKey(section, L"include")),
      exclude(GetKey(section, L"exclude")),
      charset(GetKey(section, L"charset")),
      eventMarker(GetKey(section, L"event_marker")) {
  // After these defaults, settings built by this constructor never fail the empty-marker check in
  // Validate.
  if (include.empty()) include = L"*";
  if (eventMarker.empty()) eventMarker = L"^";
}

void FLogConfig::Normalize() {
  for (const wchar_t* suffix : kArchiveSuffixes) {
    // Both lists are searched as one. "*.tbz2" does not end at the first ".tbz" in it, so ";*.tbz"
    // is still added. Running Normalize again adds nothing, because each suffix now ends a
    // pattern. With an empty exclude, the result begins with ';'.
    if (!ListNamesSuffix(include + L";" + exclude, suffix)) exclude += std::wstring(L";*") + suffix;
  }
  for (wchar_t& c : charset) {
    // This is ASCII-only upper-casing, so "utf-16le" later passes ValidateCharset as "UTF-16LE".
    if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
  }
}

void FLogConfig::Validate() const {
  // This is a plain std::runtime_error, not an FLogSettingError, so Choose does not catch it and
  // it reaches Choose's caller.
  if (channelName.empty()) throw std::runtime_error("Missing or invalid channel name.");
  if (directory.empty()) throw FLogSettingError(L"directory", "Missing or invalid directory specification.");
  ValidateIncludePattern(include);
  ValidateExcludePattern(exclude);
  ValidateCharset(charset);
  if (eventMarker.empty()) throw FLogSettingError(L"event_marker", "Missing event marker pattern.");
  // The compiled expression is discarded; only the throw matters here.
  CompileEventMarker(eventMarker);
}

void FLogSessionSettings::Validate() const {
  FLogConfig::Validate();
  // The bounds are inclusive. crcDataSize is not read from the section, so it stays 256 unless it
  // is set elsewhere.
  if (crcDataSize < kMinCrcDataSize || crcDataSize > kMaxCrcDataSize) {
    throw std::runtime_error("CRC data size should reside within [" + std::to_string(kMinCrcDataSize) + ", " +
                             std::to_string(kMaxCrcDataSize) + "].");
  }
}

void ValidateIncludePattern(const std::wstring& include) { ValidatePattern(include, "include"); }

void ValidateExcludePattern(const std::wstring& exclude) { ValidatePattern(exclude, "exclude"); }

void ValidateCharset(const std::wstring& charset) {
  if (charset.empty() || charset == L"UTF-8" || charset == L"UTF-16LE" || charset == L"UTF-16BE") return;
  throw FLogSettingError(L"charset",
                         "Invalid character set specification ('" + FLogValueExcerpt(charset) + "').");
}

boost::wregex CompileEventMarker(const std::wstring& pattern) {
  try {
    return boost::wregex(pattern);
  } catch (const boost::regex_error& e) {
    // The library's own text quotes the whole expression, however long.
    throw FLogSettingError(L"event_marker", "The event marker '" + FLogValueExcerpt(pattern) +
                                                "' is not a valid regular expression: " +
                                                boost::wregex::traits_type().error_string(e.code()) +
                                                " (at position " + std::to_string(e.position()) + ").");
  }
}

bool PathMatchesRegex(const boost::wregex& expression, std::wstring path) {
  // The path is taken by value, so normalising it leaves the caller's string unchanged.
  // regex_match needs the whole path to match, not just a part of it.
  NormalizePathSeparators(path);
  return boost::regex_match(path, expression);
}

FLogConfig::Tree MergeFileCommonSections(
    const std::vector<std::pair<std::wstring, FLogConfig::Tree>>& sections) {
  // Example: a global include of "*.log" and a filelog include of "*.txt" give "*.txt;*.log". For
  // charset and event_marker, the later valid value replaces the earlier one. A skipped value
  // leaves the earlier one in place.
  FLogConfig::Tree defaults;
  for (const auto& named : sections) {
    const FLogConfig::Tree& section = named.second;
    for (const wchar_t* key : {L"include", L"exclude", L"charset", L"event_marker"}) {
      const std::wstring value = GetKey(section, key);
      if (value.empty()) continue;
      try {
        const std::wstring name(key);
        if (name == L"include" || name == L"exclude") {
          CheckList(name, value);
          const std::wstring current = GetKey(defaults, key);
          defaults.put(key, current.empty() ? value : value + L";" + current);
        } else {
          if (name == L"charset") {
            ValidateCharset(value);
          } else {
            CompileEventMarker(value);
          }
          defaults.put(key, value);
        }
      } catch (const std::exception& e) {
        // std::exception also covers FLogSettingError, so any failed check only skips this one
        // value.
        LOG_WARNG(L"Invalid value  of '" << key << L"' parameter in section [" << named.first
                                         << L"]. Value will be skipped. " << Utf8ToWide(e.what()));
      }
    }
  }
  return defaults;
}

FLogConfig::Tree ApplyFileCommonDefaults(const std::wstring& channel_name, const FLogConfig::Tree& section,
                                         const FLogConfig::Tree& defaults) {
  // Example: an own include of "a*" with a common one of "*.txt;*.log" gives "a*;*.txt;*.log". The
  // common lists were already checked by MergeFileCommonSections.
  FLogConfig::Tree merged = section;
  for (const wchar_t* key : {L"include", L"exclude"}) {
    const std::wstring common = GetKey(defaults, key);
    if (common.empty()) continue;
    const std::wstring own = GetKey(section, key);
    if (own.empty()) {
      merged.put(key, common);
      continue;
    }
    try {
      CheckList(key, own);
      merged.put(key, own + L";" + common);
    } catch (const std::exception& e) {
      LOG_WARNG(L"Invalid value  of '" << key << L"' parameter in section [filelog|" << channel_name << L"]. "
                                       << L"Value will not be merged with value from common sections. "
                                       << Utf8ToWide(e.what()));
    }
  }
  for (const wchar_t* key : {L"charset", L"event_marker"}) {
    const std::wstring common = GetKey(defaults, key);
    // The section's own charset or event_marker wins and is not checked here; Validate checks it
    // later.
    if (GetKey(section, key).empty() && !common.empty()) merged.put(key, common);
  }
  return merged;
}

const FLogConfig::Tree* FLogLastGoodSections::Choose(const std::wstring& channel_name,
                                                     const FLogConfig::Tree& section) {
  try {
    // Normalize runs first, so a lower-case charset or a missing archive exclusion does not fail
    // validation.
    FLogSessionSettings settings(channel_name, section);
    settings.Normalize();
    settings.Validate();
  } catch (const FLogSettingError& e) {
    const auto kept = sections_.find(channel_name);
    LOG_ERROR(L"Invalid value of [filelog|"
              << channel_name << L"]." << e.key() << L": " << Utf8ToWide(e.what())
              << (kept == sections_.end()
                      ? L" The section collects nothing until the value is corrected."
                      : L" The section goes on with its previous settings until the value is corrected."));
    return kept == sections_.end() ? nullptr : &kept->second;
  }
  // The stored copy lives in a map node, so the returned pointer stays valid while other channels
  // are added. It is invalidated once KeepOnly erases this channel.
  FLogConfig::Tree& kept = sections_[channel_name];
  kept = section;
  return &kept;
}

void FLogLastGoodSections::KeepOnly(const std::set<std::wstring>& channel_names) {
  for (auto it = sections_.begin(); it != sections_.end();) {
    // erase returns the following iterator, so the loop advances correctly whether or not it
    // erased.
    it = channel_names.count(it->first) == 0 ? sections_.erase(it) : std::next(it);
  }
}
