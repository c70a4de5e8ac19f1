/*
 * Translates glob text into wide regular expressions. Every expression character is escaped first,
 * and then the escaped '*' and '?' are turned back into wildcards. The variants differ in how '*'
 * treats '/' and in whether ';' separates alternatives. FileNameFilter compiles its two lists
 * once, in its constructor. It then matches each name, after the same separator normalization,
 * fully against both.
 */
#include "common/utils/file_name_filter.h"

#include <fcntl.h>

#include <boost/algorithm/string/replace.hpp>
#include <cwctype>

#include "common/utils/text_conv.h"

namespace {

// The characters with a meaning in the expression syntax; '\' comes first so that the backslashes
// inserted for the others are not escaped again.
const wchar_t kRegexSpecials[] = L"\\^.$|()[]{}*+?/";

std::wstring EscapeRegexSpecials(std::wstring text) {
  NormalizePathSeparators(text);
  std::wstring out;
  out.reserve(text.size() * 2);
  for (wchar_t c : text) {
    if (c != L'\0' && std::wstring(kRegexSpecials).find(c) != std::wstring::npos) out += L'\\';
    out += c;
  }
  return out;
}

std::wstring GlobListToExpression(std::wstring list, bool trim) {
  std::wstring expr = EscapeRegexSpecials(std::move(list));
  // Worked example: "*.log; app?.txt" escapes to \*\.log; app\?\.txt. After these replacements,
  // the trimming and the change of ';' to '|', it becomes .*\.log|app.\.txt.
  boost::replace_all(expr, L"\\?", L".");
  boost::replace_all(expr, L"\\*", L".*");
  if (trim) TrimGlobList(expr);
  boost::replace_all(expr, L";", L"|");
  return expr;
}

}  // namespace

FileNameFilter::FileNameFilter(std::wstring include, std::wstring exclude)
    : include_(GlobListToExpression(std::move(include), true)),
      exclude_(GlobListToExpression(std::move(exclude), true)) {}

bool FileNameFilter::IsMatch(std::wstring name) const {
  NormalizePathSeparators(name);
  return boost::regex_match(name, include_) && !boost::regex_match(name, exclude_);
}

void TrimGlobList(std::wstring& list) {
  std::wstring out;
  out.reserve(list.size());
  bool after_separator = false;
  for (wchar_t c : list) {
    // after_separator stays set through a whole run of blanks, so the entire run is dropped.
    // Blanks before the first ';' are kept.
    if (after_separator && std::iswspace(c)) continue;
    after_separator = c == L';';
    out += c;
  }
  list.swap(out);
}

boost::wregex GlobToRegex(std::wstring glob) {
  std::wstring expr = EscapeRegexSpecials(std::move(glob));
  // Here '*' becomes a run without '/', so "*.log" does not match "dir/app.log". A ';' stays
  // literal in this variant.
  boost::replace_all(expr, L"\\*", L"[^\\/]*");
  boost::replace_all(expr, L"\\?", L".");
  return boost::wregex(expr);
}

boost::wregex WildcardPathToRegex(std::wstring wildcard_path) {
  std::wstring expr = EscapeRegexSpecials(std::move(wildcard_path));
  boost::replace_all(expr, L"\\/\\*\\*", L"(\\/[^\\/]*)*");
  boost::replace_all(expr, L"\\*\\*", L".*");
  boost::replace_all(expr, L"\\*", L"[^\\/]*");
  boost::replace_all(expr, L"\\?", L".");
  return boost::wregex(expr);
}

void GlobPatternToRegex(std::wstring glob_list) {
  boost::wregex check(GlobListToExpression(std::move(glob_list), false));
}

int OpenReadOnly(const boost::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY); }

std::FILE* OpenReadOnlyStream(const boost::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }
