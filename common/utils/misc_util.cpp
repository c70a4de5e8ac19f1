/*
 * Implements the helpers declared in misc_util.h, and the only mutable statics are the grouping
 * locale built on the first FormatWithThousands call and the machine-id cache that GetMachineId
 * guards with a mutex. Version parsing splits text into tokens, converts each with
 * boost::lexical_cast, and leaves ordering to std::vector. Base64, hexadecimal and UTF-8 counting
 * work byte by byte on std::string. The user and machine lookups go to getpwuid_r and
 * GetSystemUuid, and each turns a failure into empty text plus a log line.
 */
#include "common/utils/misc_util.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/utils/feature_flags.h"
#include "common/utils/logger.h"
#include "common/utils/posix/smbios.h"
#include "common/utils/text_conv.h"

namespace {

constexpr std::size_t kVersionComponents = 4;

// White space and all ASCII punctuation, '-' included, split tokens, so a sign never reaches the
// conversion and "-1" parses as 1; the unsigned char cast keeps high bytes from reaching ctype as
// negative values.
bool IsVersionSeparator(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isspace(u) || std::ispunct(u);
}

}  // namespace

// Each maximal run of non-separators is one token. The count is checked before converting, so in
// "1.2.x.4.5" the bad third token throws bad_lexical_cast before the fifth token can raise the
// count error.
Version::Version(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsVersionSeparator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !IsVersionSeparator(text[end])) ++end;
    if (components_.size() == kVersionComponents) {
      throw std::runtime_error("The provided version string has more than" +
                               std::to_string(kVersionComponents) + "components: " + text);
    }
    components_.push_back(boost::lexical_cast<std::int32_t>(text.substr(i, end - i)));
    i = end;
  }
  // Empty text, or text made only of separators, arrives here with zero components.
  if (components_.size() < kVersionComponents)
    throw std::runtime_error("Not enough components in the version string: " + text);
}

Version::Version(int major, int minor, int revision, int build)
    : components_{major, minor, revision, build} {}

// Both constructors either leave four components or throw. Vector's lexicographic < then decides
// on the first differing component, so equal versions give false.
bool Version::operator<(const Version& other) const {
  if (components_.size() != kVersionComponents || other.components_.size() != kVersionComponents)
    throw std::runtime_error("Invalid format for the first or the second version.");
  return components_ < other.components_;
}

bool IsVersionLess(const std::string& a, const std::string& b) {
  // Parsing b first decides whose error is reported when both texts are invalid.
  Version second(b);
  Version first(a);
  return first < second;
}

bool IsNewerThanAgentVersion(const std::string& text) {
  Version offered(text);
  // Strict comparison: the build's own version is not newer.
  return Version(kVersionMajor, kVersionMinor, kVersionRevision, kBuildNumber) < offered;
}

bool IsAsciiAlpha(int c) { return c >= 0 && c <= 127 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')); }

bool IsAsciiAlnum(int c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }

// Only ASCII letters change, so É stays as it is and the result never depends on the locale.
std::wstring ToLower(const std::wstring& text) {
  std::wstring result(text);
  for (wchar_t& c : result)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return result;
}

std::wstring ToUpper(const std::wstring& text) {
  std::wstring result(text);
  for (wchar_t& c : result)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return result;
}

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Each three bytes form a 24-bit group that is cut into four 6-bit indexes. For "ab", the leftover
// group 0x616200 gives indexes 24, 22 and 8, which is "YWI" plus one '='.
std::string Base64Encode(const void* bytes, int length) {
  std::string out;
  if (bytes == nullptr || length <= 0) return out;
  const unsigned char* data = static_cast<const unsigned char*>(bytes);
  std::size_t size = static_cast<std::size_t>(length);
  // The reserve covers every full group plus one padded quartet.
  out.reserve(size / 3 * 4 + 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t group = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kBase64Alphabet[group >> 18 & 63];
    out += kBase64Alphabet[group >> 12 & 63];
    out += kBase64Alphabet[group >> 6 & 63];
    out += kBase64Alphabet[group & 63];
  }
  // One leftover byte needs two characters (12 bits) and "=="; two leftover bytes need three
  // characters and one '='.
  if (size - i == 1) {
    std::uint32_t group = data[i] << 16;
    out += kBase64Alphabet[group >> 18 & 63];
    out += kBase64Alphabet[group >> 12 & 63];
    out += "==";
  } else if (size - i == 2) {
    std::uint32_t group = data[i] << 16 | data[i + 1] << 8;
    out += kBase64Alphabet[group >> 18 & 63];
    out += kBase64Alphabet[group >> 12 & 63];
    out += kBase64Alphabet[group >> 6 & 63];
    out += '=';
  }
  return out;
}

// Padding is stripped first, so text without padding decodes the same. Each full quartet gives
// three bytes.
std::string Base64Decode(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  auto value = [](char c) -> std::uint32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
  };
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= end; i += 4) {
    std::uint32_t group =
        value(text[i]) << 18 | value(text[i + 1]) << 12 | value(text[i + 2]) << 6 | value(text[i + 3]);
    out += static_cast<char>(group >> 16);
    out += static_cast<char>(group >> 8);
    out += static_cast<char>(group);
  }
  // The 1 to 3 characters that remain carry 6, 12 or 18 bits. A single one cannot fill a byte and
  // is dropped, two give one byte ("YQ" gives "a"), and three give two bytes.
  std::size_t rest = end - i;
  if (rest >= 2) {
    std::uint32_t group = value(text[i]) << 18 | value(text[i + 1]) << 12;
    if (rest == 3) group |= value(text[i + 2]) << 6;
    out += static_cast<char>(group >> 16);
    if (rest == 3) out += static_cast<char>(group >> 8);
  }
  return out;
}

namespace {

// Maps each of the 256 byte values to its digit value, or -1 for a non-digit. It is built once
// during static initialization and indexed by the unsigned byte.
struct HexTable {
  signed char digit[256];
  HexTable() {
    for (int i = 0; i < 256; ++i) digit[i] = -1;
    for (int i = 0; i < 10; ++i) digit['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
      digit['a' + i] = static_cast<signed char>(10 + i);
      digit['A' + i] = static_cast<signed char>(10 + i);
    }
  }
};

const HexTable kHexTable;

}  // namespace

std::uint64_t Unhexify(const std::string& text, std::uint64_t position, std::uint64_t length) {
  // Comparing length with size - position only after checking position means a length near 2^64 is
  // rejected instead of wrapping position + length. A position equal to the size with length 0
  // passes and gives 0.
  if (position > text.size() || length > text.size() - position)
    throw std::runtime_error("Unhexify: invalid arguments.");
  std::uint64_t value = 0;
  for (std::uint64_t i = position; i < position + length; ++i) {
    int digit = kHexTable.digit[static_cast<unsigned char>(text[i])];
    if (digit < 0) throw std::runtime_error("Cannot unhexify " + text.substr(position, length) + " string.");
    // Each digit shifts in four bits, and bits pushed past 64 are lost, so with 17 digits the
    // first one drops out.
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string ToHex16(std::uint64_t value) {
  // Sixteen digits plus the terminating NUL.
  char buffer[17];
  std::snprintf(buffer, sizeof(buffer), "%016" PRIX64, value);
  return buffer;
}

std::string FormatWithThousands(std::uint64_t value) {
  // Built once; the locale owns the facet, and each call imbues it into a new stream.
  static const std::locale locale(std::locale(), new misc::Thousands_numpunct);
  std::ostringstream out;
  out.imbue(locale);
  out << value;
  return out.str();
}

// position_ always rests on a character start, and count_ holds the characters in [0, position_),
// so a rising offset scans only the new bytes.
std::uint64_t Utf8PositionCounter::ToCharIndex(std::uint64_t offset) {
  if (offset < position_) {
    // count_ equal to position_ means every byte so far started a character, so the offset itself
    // is the answer; otherwise counting restarts from zero.
    if (count_ == position_) return offset;
    position_ = 0;
    count_ = 0;
  }
  auto is_continuation = [this](std::uint64_t i) {
    return (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80;
  };
  std::uint64_t end = std::min<std::uint64_t>(offset, text_.size());
  for (; position_ < end; ++position_)
    if (!is_continuation(position_)) ++count_;
  while (position_ < text_.size() && is_continuation(position_)) ++position_;
  return count_;
}

CharSet::CharSet(const std::string& chars) {
  for (char c : chars) Add(static_cast<unsigned char>(c));
}

std::wstring GetCurrentUserName() {
  // sysconf returns -1 when there is no fixed limit, and then 16384 bytes are used.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int result = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns 0 with a null result when the user id has no entry, which is logged as "no
  // entry".
  if (result != 0 || found == nullptr) {
    LOG_WARNG_RL(L"Cannot read the password entry of user id "
                 << ::getuid() << L": " << (result ? std::strerror(result) : "no entry"));
    return std::wstring();
  }
  return NarrowToWide(found->pw_name);
}

std::wstring GetUserDomainPrefix() { return std::wstring(); }

std::wstring GetMachineIdInt() {
  try {
    // Any std::exception from the UUID read becomes an empty id and an error line.
    return GetSystemUuid();
  } catch (const std::exception& e) {
    LOG_ERROR(L"GetMachineIdInt: " << e.what());
    return std::wstring();
  }
}

std::wstring GetMachineId() {
  static std::mutex mutex;
  // Guarded by mutex.
  static std::wstring cached;
  static bool refreshed = false;
  static std::chrono::steady_clock::time_point last_refresh;

  // The lock stays held across GetMachineIdInt, so concurrent callers wait for one read instead of
  // reading together.
  std::lock_guard<std::mutex> lock(mutex);
  auto now = std::chrono::steady_clock::now();
  // refreshed forces the first read, because last_refresh starts at the clock's epoch. After that,
  // a value, even an empty one, is reused for up to one nanosecond short of a second.
  if (!refreshed || now - last_refresh > std::chrono::nanoseconds(999999999)) {
    refreshed = true;
    last_refresh = now;
    cached = GetMachineIdInt();
  }
  return cached;
}
