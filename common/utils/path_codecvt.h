// The conversion of file names between their bytes and wide text, for boost::filesystem paths.
#pragma once

#include <cwchar>
#include <locale>

// File names are bytes. This facet reads them as UTF-8 and keeps every byte that is not part of valid
// UTF-8 as the code point U+DC00 plus the byte (U+DC80 to U+DCFF), and writes such a code point back as
// that byte: every name converts to wide text and back unchanged, and a name in UTF-8 reads as its
// characters. Never fails: wide text that UTF-8 cannot hold (another surrogate, a value above U+10FFFF) is
// written as U+FFFD. Meant for whole names converted in one call, as boost::filesystem does: a sequence cut
// off by the end of the input is taken byte by byte. Stateless: one object may serve any thread.
class PathCodeCvt : public std::codecvt<wchar_t, char, std::mbstate_t> {
 public:
  explicit PathCodeCvt(std::size_t refs = 0) : std::codecvt<wchar_t, char, std::mbstate_t>(refs) {}

 protected:
  ~PathCodeCvt() override = default;

  result do_in(std::mbstate_t& state, const char* from, const char* from_end, const char*& from_next,
               wchar_t* to, wchar_t* to_end, wchar_t*& to_next) const override;
  result do_out(std::mbstate_t& state, const wchar_t* from, const wchar_t* from_end,
                const wchar_t*& from_next, char* to, char* to_end, char*& to_next) const override;
  result do_unshift(std::mbstate_t& state, char* to, char* to_end, char*& to_next) const override;
  int do_encoding() const noexcept override { return 0; }
  bool do_always_noconv() const noexcept override { return false; }
  int do_length(std::mbstate_t& state, const char* from, const char* from_end,
                std::size_t max) const override;
  int do_max_length() const noexcept override { return 4; }
};

// From here on boost::filesystem converts paths with PathCodeCvt. The program runs in the "C" locale,
// whose conversion refuses every byte outside ASCII: a path such as /var/lib/café could be neither
// logged nor turned into wide text. Call it before other threads use paths.
void UsePathCodeCvt();
