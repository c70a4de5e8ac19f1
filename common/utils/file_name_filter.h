// Glob lists ("*.log; app?.txt") and their translations into wide regular expressions, and the
// include/exclude filter that the INI reader's @include and the file collectors match names with.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>
#include <cstdio>
#include <memory>
#include <string>

// Passes a name when it matches the include glob list and does not match the exclude glob list. In a
// pattern '*' stands for any run of characters (a '/' included), '?' for any one character; patterns are
// separated by ';'. Immutable after construction, so safe to share between threads.
class FileNameFilter {
 public:
  using Ptr = std::shared_ptr<FileNameFilter>;

  // Throws boost::regex_error when a list does not translate into a valid expression.
  FileNameFilter(std::wstring include, std::wstring exclude);

  bool IsMatch(std::wstring name) const;

 private:
  boost::wregex include_;
  boost::wregex exclude_;
};

// Removes, in place, the white space that directly follows each ';'.
void TrimGlobList(std::wstring& list);

// One pattern, where '*' stays within one path element.
boost::wregex GlobToRegex(std::wstring glob);

// A whole path, where "/**" also stands for zero or more further path elements.
boost::wregex WildcardPathToRegex(std::wstring wildcard_path);

// Translates a glob list as FileNameFilter does (without trimming) and throws boost::regex_error when the
// result does not compile.
void GlobPatternToRegex(std::wstring glob_list);

// Read-only open; -1 (errno set) or null on failure. The caller closes what it gets.
int OpenReadOnly(const boost::filesystem::path& path);
std::FILE* OpenReadOnlyStream(const boost::filesystem::path& path);
