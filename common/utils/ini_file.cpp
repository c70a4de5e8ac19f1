/*
 * Reads configuration files, parses their INI-style text into a wide property tree, checks section
 * names and writes a tree back as INI text. ReadConfigFile yields the raw bytes and
 * DecodeConfigText turns them into wide text. IniFileParser::Parse then walks that text line by
 * line: HandleLine sends headers to StartSection, keys to ParseKey and @include lines to
 * ParseDirective. ParseDirective reads each included file with a fresh parser and joins its tree
 * in through MergeIncludedTree. Parse resets all per-read members before the first line and builds
 * into a private tree that reaches the caller only after the whole stream was read. Retained
 * comments take keys from one atomic counter shared by every parser.
 */
#include "common/utils/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "common/utils/file_name_filter.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;
using boost::property_tree::wptree;

namespace {

// Trim strips only these, so U+FEFF survives it and HandleLine removes it separately.
const wchar_t kWhiteSpace[] = L" \t\r\n\v\f";
// The local set differs from the server set only by '.', so a custom name such as "web.access"
// passes only the server check.
const wchar_t kLocalForbidden[] = L".,;:{}~!@#$%^&*()?<>[]'\"";
const wchar_t kServerForbidden[] = L",;:{}~!@#$%^&*()?<>[]'\"";

// Types that are valid only without a custom name.
const wchar_t* const kPlainOnlyTypes[] = {L"storage", L"logging", L"update"};
// Types that are valid only as "type|name".
const wchar_t* const kNamedOnlyTypes[] = {L"winlog",    L"filelog",     L"parser",
                                          L"scriptlog", L"journaldlog", L"common"};
// The one type that is valid in both forms, and the only one whose custom name must also pass
// IsSafeInFileName.
const wchar_t kDestinationType[] = L"server";

// Shared by every parser in the process, so each retained comment gets a ";N" key unlike any other
// comment's.
std::atomic<std::uint32_t> g_comment_counter{0};

// Yields an empty string when the text is all whitespace; " a b \r" gives "a b".
std::wstring Trim(const std::wstring& text) {
  std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::wstring::npos) return std::wstring();
  std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

template <std::size_t N>
bool IsOneOf(const std::wstring& name, const wchar_t* const (&names)[N]) {
  for (const wchar_t* candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

// A destination's custom name becomes part of its store's file name, so it may not name another
// directory.
bool IsSafeInFileName(const std::wstring& name) {
  // Refuses both path separators, control characters below 0x20 and DEL; ".." anywhere, as in
  // "x..y", is refused too.
  for (wchar_t c : name) {
    if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F) return false;
  }
  return name.find(L"..") == std::wstring::npos;
}

// The character test runs before the type rules, so locally "[filelog|web.access]" fails on its
// full stop before its custom name is looked at, and the error lists the whole set.
bool CheckForbiddenCharacters(const std::wstring& name, const wchar_t* forbidden, std::wstring& error) {
  if (name.find_first_of(forbidden) != std::wstring::npos) {
    error = std::wstring(L"Section name cannot contain the following characters: ") + forbidden + L".";
    return false;
  }
  return CheckSectionType(name, error);
}

// Linear scan that returns only the first match; the parser uses it to find an existing section,
// sub-section or key.
wptree* FindFirstChild(wptree& node, const std::wstring& key) {
  for (auto& child : node) {
    if (child.first == key) return &child.second;
  }
  return nullptr;
}

// True when no child of node has children of its own: a section of keys (and comments) only.
bool HasOnlyKeys(const wptree& node) {
  for (const auto& child : node) {
    if (!child.second.empty()) return false;
  }
  return true;
}

std::wstring PathText(const fs::path& path) { return Utf8ToWide(path.string()); }

}  // namespace

bool CheckLocalSectionName(const std::wstring& name, std::wstring& error) {
  return CheckForbiddenCharacters(name, kLocalForbidden, error);
}

bool CheckServerSectionName(const std::wstring& name, std::wstring& error) {
  return CheckForbiddenCharacters(name, kServerForbidden, error);
}

bool CheckSectionType(const std::wstring& name, std::wstring& error) {
  // Without '|', the whole trimmed name must be a plain-only type or the destination type; with
  // '|', the trimmed text before it must be a named-only type or the destination type.
  std::size_t bar = name.find(L'|');
  if (bar == std::wstring::npos) {
    std::wstring type = Trim(name);
    if (IsOneOf(type, kPlainOnlyTypes) || type == kDestinationType) return true;
    if (IsOneOf(type, kNamedOnlyTypes)) {
      error = L"Section '" + type + L"' should have custom name delimited by | character.";
    } else {
      error = L"Unknown section '" + type + L"'.";
    }
    return false;
  }
  std::wstring type = Trim(name.substr(0, bar));
  // A known type is refused here before its custom name is read, while an unknown one gets the
  // unknown-section error, as for "[foo|x]".
  if (IsOneOf(type, kPlainOnlyTypes)) {
    error = L"Section '" + type + L"' cannot contain | character.";
    return false;
  }
  if (!IsOneOf(type, kNamedOnlyTypes) && type != kDestinationType) {
    error = L"Unknown section '" + type + L"'.";
    return false;
  }
  std::wstring rest = name.substr(bar + 1);
  // Only one '|' is allowed, so "filelog|a|b" is refused here with its own message.
  if (rest.find(L'|') != std::wstring::npos) {
    error = L"Section name can contain only one | character.";
    return false;
  }
  std::wstring custom = Trim(rest);
  if (custom.empty()) {
    error = L"No custom name mentioned for section '" + type + L"'.";
    return false;
  }
  // A leading, trailing or doubled full stop would leave an empty part between dots: ".a", "a..b"
  // and ".." are refused, while "web.access" passes.
  if (custom.front() == L'.' || custom.back() == L'.' || custom.find(L"..") != std::wstring::npos) {
    error = L"Section custom name '" + custom + L"' contains empty parts.";
    return false;
  }
  // Only destination names are held to the file-name rule, so "[filelog|/var/log]" is accepted and
  // "[server|a/b]" is not; "x/.y" passes the dot rule and fails here.
  if (type == kDestinationType && !IsSafeInFileName(custom)) {
    error = L"Section custom name '" + custom + L"' contains characters that are not allowed in a file name.";
    return false;
  }
  return true;
}

std::wstring GetSectionCustomName(const std::wstring& section_name) {
  // Takes the trimmed text after the first '|', or the whole name when there is none, and cuts it
  // at its last '.': "filelog| a.b.c " gives "a.b", "filelog|web" gives an empty string and "x.y"
  // gives "x".
  std::size_t bar = section_name.find(L'|');
  std::wstring custom = Trim(bar == std::wstring::npos ? section_name : section_name.substr(bar + 1));
  std::size_t dot = custom.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : custom.substr(0, dot);
}

std::wstring ReadConfigFile(const fs::path& path, std::string& bytes) {
  bytes.clear();
  // With O_NONBLOCK, open returns at once on a FIFO that has no writer, so fstat can refuse it.
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal. O_CLOEXEC keeps the
  // descriptor out of executed programs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) {
    // errno is saved before any other call can overwrite it.
    const int error = errno;
    return NarrowToWide(std::strerror(error));
  }
  std::wstring reason;
  struct stat status;
  // fstat looks at the opened file itself, after open has followed any symlink: a link to
  // /dev/null is refused as not regular, and a link to a regular file is read.
  if (::fstat(fd, &status) == -1) {
    const int error = errno;
    reason = NarrowToWide(std::strerror(error));
  } else if (!S_ISREG(status.st_mode)) {
    reason = L"Not a regular file";
  } else if (static_cast<std::uint64_t>(status.st_size) > kMaxConfigFileSize) {
    reason = L"The file holds " + std::to_wstring(status.st_size) + L" bytes, more than the " +
             std::to_wstring(kMaxConfigFileSize) + L" bytes allowed";
  } else {
    // One byte more than allowed is asked for, so that a file that grows while it is read is noticed.
    bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t filled = 0;
    // Reads until end of file, a read error or kMaxConfigFileSize + 1 bytes. A 13-byte file gets
    // 14 bytes of room, fills 13 and then sees end of file. A file that grew meanwhile has its
    // buffer doubled each time it fills, but never beyond the cap.
    while (reason.empty() && filled < kMaxConfigFileSize + 1) {
      if (filled == bytes.size())
        bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxConfigFileSize + 1));
      const ssize_t got = ::read(fd, &bytes[filled], bytes.size() - filled);
      if (got == 0) break;
      if (got == -1) {
        const int error = errno;
        // EINTR leaves reason empty, so the loop simply retries the read.
        if (error != EINTR) reason = NarrowToWide(std::strerror(error));
        continue;
      }
      filled += static_cast<std::size_t>(got);
    }
    // More than the limit means the file grew past it after fstat.
    if (reason.empty() && filled > kMaxConfigFileSize) {
      reason = L"The file holds more than the " + std::to_wstring(kMaxConfigFileSize) + L" bytes allowed";
    }
    // On any failure bytes is emptied, so a caller never sees part of a file.
    bytes.resize(reason.empty() ? filled : 0);
  }
  ::close(fd);
  return reason;
}

std::wstring DecodeConfigText(const std::string& bytes) {
  // The argument 1 is the facet's reference count; being nonzero, it keeps any locale from
  // deleting this stack object.
  fs::detail::utf8_codecvt_facet facet(1);
  // UTF-8 never yields more characters than bytes, so this size is enough; the text is shrunk to
  // the decoded length afterwards.
  std::wstring text(bytes.size(), L'\0');
  std::mbstate_t state{};
  const char* end = bytes.data() + bytes.size();
  const char* from_next = bytes.data();
  wchar_t* to_next = text.data();
  std::codecvt_base::result result =
      facet.in(state, bytes.data(), end, from_next, text.data(), text.data() + text.size(), to_next);
  // An invalid byte makes the conversion fail; a sequence cut off at the end returns partial or
  // stops short of end. Both cases throw.
  if (result != std::codecvt_base::ok || from_next != end) {
    std::size_t line = 1 + std::count(bytes.data(), from_next, '\n');
    throw std::runtime_error("Invalid character encountered on line " + std::to_string(line) +
                             ". UTF8 encoding is required.");
  }
  text.resize(to_next - text.data());
  return text;
}

// Leaf children are written first under a "[name]" header that appears only if there is a leaf.
// Then every child with children is written recursively, its name joined with '|'. At the root
// (empty name), leaves are not keys: each childless top-level entry becomes an empty header such
// as "[update]". A type that holds only sub-sections gets no header of its own, only
// "[filelog|web]".
void WriteIniTree(std::wostream& out, const wptree& node, const std::wstring& name) {
  bool header_written = false;
  for (const auto& child : node) {
    if (!child.second.empty() || name.empty()) continue;
    if (!header_written) {
      out << L"\n[" << name << L"]\n";
      header_written = true;
    }
    // A comment leaf is keyed ";N" and holds the whole comment line, so only its data is written,
    // keeping "# two" as it was.
    if (!child.first.empty() && child.first[0] == L';') {
      out << child.second.data() << L'\n';
    } else {
      // Values are written as stored, without quoting: "k=v = w".
      out << child.first << L'=' << child.second.data() << L'\n';
    }
  }
  for (const auto& child : node) {
    if (!child.second.empty()) {
      WriteIniTree(out, child.second, name.empty() ? child.first : name + L"|" + child.first);
    } else if (name.empty()) {
      out << L"\n[" << child.first << L"]\n";
    }
  }
  out.flush();
}

namespace {

// Turns every byte into the character of its value; never fails.
class ByteWidening : public std::codecvt<wchar_t, char, std::mbstate_t> {
 protected:
  // Each byte becomes the character of its unsigned value, so 0xFF becomes U+00FF; partial is
  // returned only when the output space runs out.
  result do_in(std::mbstate_t&, const char* from, const char* from_end, const char*& from_next, wchar_t* to,
               wchar_t* to_end, wchar_t*& to_next) const override {
    while (from != from_end && to != to_end) *to++ = static_cast<unsigned char>(*from++);
    from_next = from;
    to_next = to;
    return from == from_end ? ok : partial;
  }
  int do_encoding() const noexcept override { return 1; }
  // false makes the stream buffer call do_in, so the widening actually happens.
  bool do_always_noconv() const noexcept override { return false; }
  // Each character takes exactly one byte, so at most max characters fit in the bytes given.
  int do_length(std::mbstate_t&, const char* from, const char* from_end, std::size_t max) const override {
    return static_cast<int>(std::min<std::size_t>(max, static_cast<std::size_t>(from_end - from)));
  }
  int do_max_length() const noexcept override { return 1; }
};

// Whether a wide stream that stopped has really reached the end of its bytes. A decoding file buffer
// also stops at bytes that its facet refuses, and reports that as the end; so one more character is
// read with a facet that accepts every byte. The stream keeps its end-of-file state when it ended.
bool InputEnded(std::wistream& in) {
  // A stream with badbit set counts as not ended, so Parse throws for it.
  if (in.bad()) return false;
  // imbue hands the widening facet to the stream buffer and returns the previous locale, which is
  // put back afterwards.
  const std::locale decoding = in.imbue(std::locale(in.getloc(), new ByteWidening));
  in.clear();
  // sgetc peeks without consuming. Because the widening facet accepts any byte, it gives eof only
  // when no byte at all is left.
  const bool ended =
      std::wistream::traits_type::eq_int_type(in.rdbuf()->sgetc(), std::wistream::traits_type::eof());
  in.imbue(decoding);
  // eofbit is set whatever the outcome, so Parse's loop stops after this line; if the input had
  // not ended, Parse throws before the line is used.
  in.setstate(std::ios_base::eofbit);
  return ended;
}

}  // namespace

void IniFileParser::Parse(std::wistream& in, wptree& tree, const SectionNameCheck& check, bool keep_comments,
                          bool allow_include) {
  // check is kept by address and must outlive only this call; nested parsers receive it through
  // ReadIncludedFile.
  check_ = &check;
  keep_comments_ = keep_comments;
  allow_include_ = allow_include;
  in_ = &in;
  line_number_ = 0;
  section_ = nullptr;
  created_parents_.clear();
  section_name_.clear();

  // Building into a local tree and swapping only at the end leaves the caller's tree untouched
  // when a decode error or a file-system exception is thrown.
  wptree built;
  while (in.good()) {
    ++line_number_;
    std::getline(in, line_, L'\n');
    // getline leaves the stream not good both at a true end and when a decoding buffer stops at a
    // byte its facet refuses; InputEnded tells the two apart.
    if (!in.good() && !InputEnded(in)) {
      // These point into built, which the throw destroys.
      section_ = nullptr;
      created_parents_.clear();
      throw std::runtime_error("Invalid character encountered on line " + std::to_string(line_number_) +
                               ". UTF8 encoding is required.");
    }
    // A last line without a line feed is still handled, because getline extracted it before
    // setting eofbit.
    HandleLine(built);
  }
  // Drops a trailing section that received nothing.
  CloseSection();
  tree.swap(built);
}

void IniFileParser::HandleLine(wptree& tree) {
  // U+FEFF is removed from the start of every line, not just the first; Trim then also removes the
  // \r of CRLF endings.
  if (!line_.empty() && line_[0] == L'\xFEFF') line_.erase(0, 1);
  line_ = Trim(line_);
  if (line_.empty()) return;
  switch (line_[0]) {
    case L';':
    case L'#':
      // Comments outside an open section are dropped: before the first header, after a directive,
      // or after a refused header.
      if (keep_comments_ && section_ != nullptr) {
        section_->push_back(std::make_pair(L";" + std::to_wstring(++g_comment_counter), wptree(line_)));
      }
      break;
    case L'[': {
      // Closing first means a refused or unmatched header leaves no section open, so the keys
      // after it are reported as out of section.
      CloseSection();
      // The first ']' ends the name; any text after it, such as "; note", is ignored.
      std::size_t close = line_.find(L']');
      if (close == std::wstring::npos) {
        LOG_WARNG(L"INI parser Error: in line " << line_number_ << L" unmatched '[', ignoring section.");
      } else {
        StartSection(tree, line_.substr(1, close - 1));
      }
      break;
    }
    case L'@':
      // A directive also closes the open section, so keys after it are out of section until the
      // next header.
      CloseSection();
      ParseDirective(tree);
      break;
    default:
      if (section_ != nullptr) {
        ParseKey();
      } else {
        LOG_WARNG(L"INI parser Error: Line " << line_number_ << L" is out of section, ignoring line.");
      }
  }
}

void IniFileParser::StartSection(wptree& tree, const std::wstring& name) {
  std::wstring error;
  // An empty check function is skipped, leaving SplitSectionName as the only filter.
  if (check_ != nullptr && *check_ && !(*check_)(name, error)) {
    LOG_WARNG(L"INI parser Error at line: " << line_number_ << L". " << error << L", ignoring line.");
    return;
  }
  std::vector<std::wstring> parts;
  if (!SplitSectionName(name, parts)) return;

  // Walks or creates the path of parts. For "[server|b]" under an existing server, server is found
  // and b is created, so created_parents_ holds {server}. A new "[filelog|web]" gives {root,
  // filelog}.
  wptree* node = &tree;
  bool created = false;
  for (const auto& part : parts) {
    if (wptree* existing = FindFirstChild(*node, part)) {
      node = existing;
      // A newly created node has no children, so a match can only precede creations; clearing
      // keeps just the parents of this header's new nodes.
      created_parents_.clear();
    } else {
      created_parents_.push_back(node);
      node = &node->push_back(std::make_pair(part, wptree()))->second;
      created = true;
    }
  }
  // Every part already existed, so the header is a duplicate and section_ stays null. "[server]"
  // then "[server|a]" creates a; "[server|a]" then "[server]" is a duplicate.
  if (!created) {
    LOG_WARNG(L"INI parser Error: duplicate section in line " << line_number_ << L", ignoring section.");
    return;
  }
  section_ = node;
  section_name_ = name;
}

bool IniFileParser::SplitSectionName(const std::wstring& name, std::vector<std::wstring>& parts) {
  // Repeats the bar and empty-part rules because check may be empty; without a '|', substr(0,
  // npos) takes the whole name.
  std::size_t bar = name.find(L'|');
  if (bar != std::wstring::npos && name.find(L'|', bar + 1) != std::wstring::npos) {
    LOG_WARNG(L"INI parser error: invalid section in line "
              << line_number_ << L". Section name can contain only one | character, ignoring section.");
    return false;
  }
  parts.push_back(Trim(name.substr(0, bar)));
  if (bar != std::wstring::npos) parts.push_back(Trim(name.substr(bar + 1)));
  for (const auto& part : parts) {
    if (part.empty()) {
      LOG_WARNG(L"INI parser error: invalid section in line "
                << line_number_ << L". Section name cannot be empty, ignoring section.");
      return false;
    }
  }
  return true;
}

void IniFileParser::CloseSection() {
  // A section is empty when no key or retained comment went into it. Each node this header created
  // is then removed, last first. pop_back hits the right child because keys go only into section_,
  // so each recorded parent's last child is still the one created.
  if (section_ != nullptr && section_->empty()) {
    for (auto it = created_parents_.rbegin(); it != created_parents_.rend(); ++it) (*it)->pop_back();
    // An empty plain section vanishes quietly; only an empty sub-section is reported.
    if (section_name_.find(L'|') != std::wstring::npos) {
      LOG_WARNG(L"Section [" << section_name_ << L"] is empty, ignoring section.");
    }
  }
  section_ = nullptr;
  created_parents_.clear();
}

void IniFileParser::ParseKey() {
  std::size_t equals = line_.find(L'=');
  if (equals == std::wstring::npos) {
    LOG_WARNG(L"INI parser Error: '=' character not found in line " << line_number_ << L", ignoring line.");
    return;
  }
  // The line is trimmed, so an '=' at index 0 means a line such as "=v" with no key.
  if (equals == 0) {
    LOG_WARNG(L"INI parser Error: key expected in line " << line_number_ << L", ignoring line.");
    return;
  }
  std::wstring key = Trim(line_.substr(0, equals));
  for (wchar_t c : key) {
    // Only '_' and ASCII letters and digits are allowed, so "k-1", "k.1", "two words" and "ké" are
    // refused; c > 127 is tested first, so IsAsciiAlnum sees only ASCII.
    if (c != L'_' && (c > 127 || !IsAsciiAlnum(static_cast<int>(c)))) {
      LOG_WARNG(L"INI parser Error: not a valid key in line " << line_number_ << L", ignoring line.");
      return;
    }
  }
  // The duplicate test is case-sensitive and keeps the first value: "K" is a separate key from
  // "k". A key can never start with ';', so it never matches a comment leaf.
  if (FindFirstChild(*section_, key) != nullptr) {
    LOG_WARNG(L"INI parser Error: duplicate key '" << key << L"' on line " << line_number_
                                                   << L", ignoring line.");
    return;
  }
  // The value is everything after the first '=', trimmed: "b=x=y" gives "x=y" and "c = v ; #x"
  // keeps its inline text.
  section_->push_back(std::make_pair(key, wptree(Trim(line_.substr(equals + 1)))));
}

void IniFileParser::ParseDirective(wptree& tree) {
  // Only a space ends the directive word, so "@include\t/x" reads as an unknown directive.
  std::size_t blank = line_.find(L' ');
  // The checks run in this order: unknown directive, includes not allowed, no argument. A bare
  // "@include" therefore reaches the missing-path message only when includes are allowed.
  if (line_.substr(0, blank) != L"@include") {
    LOG_WARNG(L"INI parser Error: unknown or unsupported directive found in line " << line_number_
                                                                                   << L", ignoring line.");
    return;
  }
  if (!allow_include_) {
    LOG_WARNG(
        L"INI parser Error: @include directive allowed only in main local configuration file, ignoring line "
        << line_number_ << L".");
    return;
  }
  if (blank == std::wstring::npos) {
    LOG_WARNG(L"INI parser Error: expected path as an argument to @include directive in line "
              << line_number_ << L", ignoring line.");
    return;
  }
  std::wstring argument = Trim(line_.substr(blank + 1));
  fs::path path(WideToUtf8(argument));
  fs::path directory = path.parent_path();
  // A wildcard may appear only in the last path component.
  if (ContainsWildcards(directory)) {
    LOG_WARNG(L"@include path could not contain globe characters. Ignoring [" << argument << L"]");
    return;
  }
  if (ContainsWildcards(path.filename())) {
    // The pattern is recorded, not the files it matches.
    included_files_.insert(argument);
    FileNameFilter filter(PathText(path.filename()), std::wstring());
    // An empty directory means the current working directory. directory_iterator throws
    // fs::filesystem_error when the directory cannot be opened, and that exception leaves Parse.
    // Matching regular files are read in iteration order.
    for (fs::directory_iterator it(directory.empty() ? fs::path(".") : directory), end; it != end; ++it) {
      const fs::path& entry = it->path();
      if (fs::is_regular_file(entry) && filter.IsMatch(PathText(entry.filename())))
        ReadIncludedFile(tree, entry);
    }
    return;
  }
  // A file that is missing or is not a regular file is reported as one that cannot be read, so that the
  // configuration in force can be kept rather than applied without the file's sections.
  included_files_.insert(argument);
  ReadIncludedFile(tree, path);
}

void IniFileParser::ReadIncludedFile(wptree& target, const fs::path& path) {
  std::string bytes;
  const std::wstring reason = ReadConfigFile(path, bytes);
  // A failed read is logged and recorded, and the file adds nothing.
  if (!reason.empty()) {
    std::wstring message = L"Cannot open config file: " + PathText(path) + L". " + reason;
    LOG_ERROR(message);
    include_errors_.push_back(message);
    return;
  }
  LOG_TRACE(L"Reading configuration from: " << PathText(path));
  try {
    // Used when no check is set, as when this method is called outside Parse.
    static const SectionNameCheck kNoCheck;
    std::wistringstream in(DecodeConfigText(bytes));
    IniFileParser parser;
    wptree included;
    // The nested parser has includes turned off, so an @include inside an included file is
    // refused.
    parser.Parse(in, included, check_ != nullptr ? *check_ : kNoCheck, keep_comments_, false);
    // Merging only after the whole file parsed means a file that fails to decode adds none of its
    // sections, not even those before the bad byte.
    MergeIncludedTree(target, included);
  } catch (const std::exception& e) {
    std::wstring message = L"Cannot parse config from " + PathText(path) + L". " + Utf8ToWide(e.what());
    LOG_ERROR(message);
    include_errors_.push_back(message);
  }
}

void IniFileParser::MergeIncludedTree(wptree& target, const wptree& source) {
  for (const auto& child : source) {
    try {
      // Plain means a section that holds only leaves.
      bool plain = HasOnlyKeys(child.second);
      wptree* existing = FindFirstChild(target, child.first);
      if (existing == nullptr) {
        // A node missing from target is created with its data and filled from source, whether with
        // leaves or with sub-sections.
        wptree& created = target.push_back(std::make_pair(child.first, wptree(child.second.data())))->second;
        if (plain) {
          for (const auto& key : child.second) created.push_back(key);
        } else {
          MergeIncludedTree(created, child.second);
        }
      } else if (plain) {
        LOG_WARNG(L"Configuration file has duplicate section " << child.first << L" ignoring.");
      } else {
        // The two trees are merged level by level. If an included [server] also has [server|d], it
        // is not plain: its existing k is refused as "duplicate section k", while new=1 and d are
        // added.
        MergeIncludedTree(*existing, child.second);
      }
    } catch (const std::exception& e) {
      LOG_ERROR(Utf8ToWide(e.what()));
    }
  }
}
