/*
 * Implements the typed getters of Config. Each one looks up the descriptor's section in the merged
 * tree, may step into a named sub-section, then takes the first child with the key and converts
 * its text. On any miss or bad value it returns the descriptor's default. Nothing throws; every
 * outcome goes to the logger, and quietness decides which messages appear and whether the value is
 * shown. ReadBool holds the boolean rules and can also be called on a section node that was
 * already found.
 */
#include <cerrno>
#include <climits>
#include <cwchar>
#include <cwctype>

#include "common/core/config.h"
#include "common/utils/logger.h"

namespace {

// Descriptor fields may be null; a null section, key or default reads as the empty string, so a
// null default makes GetString return an empty string.
const wchar_t* Text(const wchar_t* text) { return text != nullptr ? text : L""; }

const wchar_t* YesNo(bool value) { return value ? L"yes" : L"no"; }

// Folds only A to Z, whatever the current locale, so "YeS" becomes "yes" and non-ASCII text passes
// through unchanged.
std::wstring ToLowerAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  }
  return text;
}

// The same six characters that isspace accepts in the C locale.
bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// A decimal integer with optional blanks around it and an optional sign; nothing else.
bool ParseInt32(const std::wstring& text, std::int32_t& value) {
  std::size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  bool negative = false;
  // A lone sign with no digits after it is still rejected below, because pos then equals
  // digits_start.
  if (pos < text.size() && (text[pos] == L'+' || text[pos] == L'-')) negative = text[pos++] == L'-';
  std::size_t digits_start = pos;
  long long result = 0;
  while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9') {
    result = result * 10 + (text[pos++] - L'0');
    // The magnitude may reach INT32_MAX + 1 so that "-2147483648" parses; stopping past that also
    // keeps long digit runs from overflowing long long.
    if (result > static_cast<long long>(INT32_MAX) + 1) return false;
  }
  // No digits at all, as with an empty value, fails here.
  if (pos == digits_start) return false;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  // Any other trailing character fails: "12abc", "0x10" (the loop stops at 'x') and "1.5" all end
  // here.
  if (pos != text.size()) return false;
  if (negative) result = -result;
  // Rejects the positive side of the extra allowance: "2147483648" has magnitude INT32_MAX + 1,
  // gets through the loop, and fails here.
  if (result > INT32_MAX || result < INT32_MIN) return false;
  value = static_cast<std::int32_t>(result);
  return true;
}

// Returns the first child with that key, so the getters never see later duplicates.
const Config::Tree* FindFirstChild(const Config::Tree& node, const std::wstring& key) {
  for (const auto& child : node) {
    if (child.first == key) return &child.second;
  }
  return nullptr;
}

// Section name as logged: "server" with sub-section "d" gives "server|d".
std::wstring DisplayName(const wchar_t* section, const std::wstring& sub_section) {
  return sub_section.empty() ? std::wstring(Text(section)) : Text(section) + std::wstring(L"|") + sub_section;
}

}  // namespace

std::wstring Config::GetString(const std::wstring& sub_section, const ConfigStringParam& param) const {
  const std::wstring default_value = Text(param.default_value);
  // A missing top-level section is logged with the plain section name, not the display name, and
  // only at quietness 0.
  const Tree* section = FindFirstChild(tree_, Text(param.section));
  if (section == nullptr) {
    if (param.quietness == 0) {
      LOG_WARNG(L"Cannot find section for [" << Text(param.section) << L"]." << Text(param.key)
                                             << L" in config. Using default: " << default_value);
    }
    return default_value;
  }
  const std::wstring display_name = DisplayName(param.section, sub_section);
  if (!sub_section.empty()) {
    section = FindFirstChild(*section, sub_section);
    // A missing sub-section is warned about at every quietness level.
    if (section == nullptr) {
      LOG_WARNG(L"Cannot find section for [" << display_name << L"]." << Text(param.key)
                                             << L" in config. Using default: " << default_value);
      return default_value;
    }
  }
  const Tree* value = FindFirstChild(*section, Text(param.key));
  if (value == nullptr) {
    if (param.quietness == 0) {
      LOG_TRACE(L"Configuration key [" << display_name << L"]." << Text(param.key)
                                       << L" is not specified. Using default: " << default_value);
    }
    return default_value;
  }
  // A key that is present but has an empty value counts as absent and yields the default.
  if (value->data().empty()) {
    if (param.quietness == 0) {
      LOG_WARNG(L"Config param [" << display_name << L"]." << Text(param.key) << L" is empty. Using default: "
                                  << default_value);
    }
    return default_value;
  }
  // Quietness 2 is the only level that keeps the value itself out of the log.
  if (param.quietness != 2) {
    LOG_TRACE(L"Read config param [" << display_name << L"]." << Text(param.key) << L" = " << value->data());
  }
  return value->data();
}

bool Config::GetBool(const std::wstring& sub_section, const ConfigBoolParam& param) const {
  const std::wstring display_name = DisplayName(param.section, sub_section);
  const Tree* section = FindFirstChild(tree_, Text(param.section));
  // Unlike GetString, a missing section and a missing sub-section are handled alike: silent unless
  // quietness is 0, and named by the display name.
  if (section != nullptr && !sub_section.empty()) section = FindFirstChild(*section, sub_section);
  if (section == nullptr) {
    if (param.quietness == 0) {
      LOG_WARNG(L"Cannot find section for [" << display_name << L"]." << Text(param.key)
                                             << L" in config. Using default: " << YesNo(param.default_value));
    }
    return param.default_value;
  }
  // log is true only at quietness 0, so a valid boolean read at quietness 1 logs nothing.
  return ReadBool(ConfigBoolKeyParam{param.key, param.default_value, param.quietness}, *section, display_name,
                  param.quietness == 0);
}

bool Config::ReadBool(const ConfigBoolKeyParam& param, const Tree& section, const std::wstring& display_name,
                      bool log) {
  // The missing-key trace depends on quietness alone; log only gates the value-read trace and the
  // invalid-value warning.
  const Tree* value = FindFirstChild(section, Text(param.key));
  if (value == nullptr) {
    if (param.quietness == 0) {
      LOG_TRACE(L"Configuration key [" << display_name << L"]." << Text(param.key)
                                       << L" is not specified. Using default: "
                                       << YesNo(param.default_value));
    }
    return param.default_value;
  }
  const std::wstring lowered = ToLowerAscii(value->data());
  // Matching is exact after folding: "YeS" is true, while "true" or an empty value is invalid and
  // yields the default.
  if (lowered == L"1" || lowered == L"yes" || lowered == L"0" || lowered == L"no") {
    if (log && param.quietness != 2) {
      LOG_TRACE(L"Read config param [" << display_name << L"]." << Text(param.key) << L" = " << lowered);
    }
    return lowered == L"1" || lowered == L"yes";
  }
  if (log) {
    LOG_WARNG(L"Invalid value for key '" << Text(param.key) << L"' in section [" << display_name
                                         << L"]. Only 'yes', 1, 'no' or 0 are acceptable. Using default: "
                                         << YesNo(param.default_value));
  }
  return param.default_value;
}

std::int32_t Config::GetInt(const std::wstring& sub_section, const ConfigIntParam& param) const {
  // Built once and appended to the messages below; a default of 7 gives ". Using default: 7".
  const std::wstring suffix = L". Using default: " + std::to_wstring(param.default_value);
  const Tree* section = FindFirstChild(tree_, Text(param.section));
  if (section == nullptr) {
    if (param.quietness == 0) {
      LOG_WARNG(L"Cannot find section for [" << Text(param.section) << L"]." << Text(param.key)
                                             << L" in config" << suffix);
    }
    return param.default_value;
  }
  const std::wstring display_name = DisplayName(param.section, sub_section);
  if (!sub_section.empty()) {
    section = FindFirstChild(*section, sub_section);
    if (section == nullptr) {
      LOG_WARNG(L"Cannot find section for [" << display_name << L"]." << Text(param.key) << L" in config"
                                             << suffix);
      return param.default_value;
    }
  }
  const Tree* text = FindFirstChild(*section, Text(param.key));
  if (text == nullptr) {
    if (param.quietness == 0) {
      LOG_TRACE(L"Configuration key [" << display_name << L"]." << Text(param.key) << L" is not specified"
                                       << suffix);
    }
    return param.default_value;
  }
  // Parse and range warnings are logged at every quietness; only the default suffix is dropped
  // above quietness 0.
  const std::wstring tail = param.quietness == 0 ? suffix : std::wstring();
  std::int32_t value = 0;
  // The warning never includes the raw text, so an unparsable value is not shown at any quietness.
  if (!ParseInt32(text->data(), value)) {
    LOG_WARNG(L"Wrong value is specified for config param ["
              << display_name << L"]." << Text(param.key) << L". The value should be an integer in range ("
              << param.min_value << L"," << param.max_value << L")" << tail);
    return param.default_value;
  }
  // Both bounds are inclusive: with range (1,100), 1 and 100 are accepted, while 150 and -5 are
  // refused.
  if (value < param.min_value || value > param.max_value) {
    // A secret's value stays out of the log even when it is refused.
    if (param.quietness == 2) {
      LOG_WARNG(L"Config param [" << display_name << L"]." << Text(param.key) << L" is out of range ("
                                  << param.min_value << L"," << param.max_value << L")" << tail);
    } else {
      LOG_WARNG(L"Config param [" << display_name << L"]." << Text(param.key) << L" = " << value
                                  << L" is out of range (" << param.min_value << L"," << param.max_value
                                  << L")" << tail);
    }
    return param.default_value;
  }
  if (param.quietness != 2) {
    LOG_TRACE(L"Read config param [" << display_name << L"]." << Text(param.key) << L" = " << value);
  }
  return value;
}

// Checks presence only: a key with an empty value still counts, and a miss returns false without
// any message.
bool Config::HasParam(const std::wstring& sub_section, const ConfigBoolParam& param) const {
  const Tree* section = FindFirstChild(tree_, Text(param.section));
  if (section != nullptr && !sub_section.empty()) section = FindFirstChild(*section, sub_section);
  if (section == nullptr) return false;
  const Tree* value = FindFirstChild(*section, Text(param.key));
  if (value == nullptr) return false;
  // Logged lower-cased, as ReadBool would show it, at quietness 0 and 1.
  if (param.quietness != 2) {
    LOG_TRACE(L"Read config param [" << DisplayName(param.section, sub_section) << L"]." << Text(param.key)
                                     << L" = " << ToLowerAscii(value->data()));
  }
  return true;
}
