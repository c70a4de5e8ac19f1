// Small shared utilities: four-part versions, ASCII character classes, Base64 and hexadecimal text,
// thousands separators, UTF-8 character counting, byte sets, the current user and the machine id.
#pragma once

#include <cstdint>
#include <locale>
#include <string>
#include <vector>

// A four-part version (major, minor, revision, build), compared component by component as numbers.
class Version {
 public:
  // Parses text whose tokens are separated by white space or punctuation ("2.7.0.1500", "2-7-0-1500").
  // Throws boost::bad_lexical_cast for a token that is not a 32-bit decimal number and std::runtime_error
  // for more or fewer than four tokens.
  explicit Version(const std::string& text);
  Version(int major, int minor, int revision, int build);

  // Throws std::runtime_error unless both sides have four components.
  bool operator<(const Version& other) const;

  const std::vector<std::int32_t>& components() const { return components_; }

 private:
  std::vector<std::int32_t> components_;
};

// a < b, parsing b first. Throws what Version::Version throws.
bool IsVersionLess(const std::string& a, const std::string& b);
// True when `text` names a version newer than this build's. Throws what Version::Version throws.
bool IsNewerThanAgentVersion(const std::string& text);

// ASCII letters (and digits); false for every value above 127.
bool IsAsciiAlpha(int c);
bool IsAsciiAlnum(int c);

// Only A to Z and a to z change.
std::wstring ToLower(const std::wstring& text);
std::wstring ToUpper(const std::wstring& text);

// Standard alphabet with "=" padding, no line breaks. A length of 0 or less gives the empty text.
std::string Base64Encode(const void* data, int length);
// Trailing "=" are ignored; characters outside the alphabet count as zero bits. Never throws.
std::string Base64Decode(const std::string& text);

// The number written in text[position, position + length) as hexadecimal digits of either case; of more
// than 16 digits only the last 16 count. Throws std::runtime_error for a range beyond the text or a
// character that is not a hexadecimal digit.
std::uint64_t Unhexify(const std::string& text, std::uint64_t position, std::uint64_t length);
// Exactly 16 upper-case hexadecimal digits.
std::string ToHex16(std::uint64_t value);

// Decimal digits with "," between groups of three (1234567 gives "1,234,567").
std::string FormatWithThousands(std::uint64_t value);

namespace misc {

// Numeric punctuation with "," grouping digits by three.
class Thousands_numpunct : public std::numpunct<char> {
 protected:
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

}  // namespace misc

// Turns byte offsets into character indexes of one UTF-8 text, cheaply for rising offsets. Holds the text
// by reference: the text must outlive the counter and not change. Not thread-safe.
class Utf8PositionCounter {
 public:
  explicit Utf8PositionCounter(const std::string& text) : text_(text) {}

  // The number of characters that begin before `offset`; an offset inside a character counts that
  // character too. Offsets beyond the text count to its end.
  std::uint64_t ToCharIndex(std::uint64_t offset);

 private:
  const std::string& text_;
  std::uint64_t position_ = 0;
  std::uint64_t count_ = 0;
};

// A set of byte values.
class CharSet {
 public:
  CharSet() = default;
  // Holds every byte of `chars`.
  explicit CharSet(const std::string& chars);

  void Add(unsigned char c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
  bool Contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

 private:
  std::uint64_t bits_[4] = {0, 0, 0, 0};
};

// The name of the real user; empty when the user has no password entry.
std::wstring GetCurrentUserName();
// Empty on this platform.
std::wstring GetUserDomainPrefix();

// The SMBIOS system UUID; empty (and logged) when it cannot be read.
std::wstring GetMachineIdInt();
// GetMachineIdInt, refreshed at most once a second. Thread-safe.
std::wstring GetMachineId();
