// Input file streams for followed log files: reopenable on another file at a byte position, with the
// decoder of the channel's character set. Positions told and sought are byte offsets in the file whatever
// the decoder. A stream belongs to one thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <locale>
#include <memory>
#include <string>

namespace norvane {

// How a stream decodes its bytes.
enum FlogDecoding {
  kFlogBytes = 0,    // no decoder: the bytes of the file
  kFlogUtf8 = 1,     // UTF-8
  kFlogUtf16LE = 2,  // UTF-16, little endian unless a byte-order mark says otherwise
  kFlogUtf16BE = 3,  // UTF-16, big endian unless a byte-order mark says otherwise
};

// The decoding of a "charset" setting: "UTF-16LE", "UTF-16BE" (exact, case-sensitive), UTF-8 otherwise.
FlogDecoding DecodingOfCharset(const std::wstring& charset);

// The global locale with the decoder of the kind (UTF-8 for kFlogBytes) for a file whose first bytes
// (up to two) are `lead`: they fix the byte order of UTF-16.
std::locale FlogDecoderLocale(FlogDecoding decoding, const std::string& lead);

// An input stream owning its file buffer. Each Open replaces the buffer by a new one, so nothing of an
// earlier file (buffered bytes, decoder state) survives. Malformed input decodes to U+FFFD. Not copyable.
template <class C>
class basic_flogifstream : public std::basic_istream<C> {
 public:
  basic_flogifstream() : std::basic_istream<C>(nullptr) {}
  ~basic_flogifstream() override;
  basic_flogifstream(const basic_flogifstream&) = delete;
  basic_flogifstream& operator=(const basic_flogifstream&) = delete;

  // Opens the file for reading with the decoder of the kind and seeks to the byte position. With a decoder
  // at position 0, a leading byte-order mark is skipped. Never throws: a file that cannot be opened leaves
  // the fail bit set.
  void Open(const std::wstring& path, std::uint64_t position, FlogDecoding decoding);
  void Open(const std::wstring& path, std::uint64_t position, const std::wstring& charset) {
    Open(path, position, DecodingOfCharset(charset));
  }
  // Closes the file; a failed close sets the fail bit. The stream can be opened again.
  void close();

 private:
  std::unique_ptr<std::basic_filebuf<C>> buffer_;
};

extern template class basic_flogifstream<char>;
extern template class basic_flogifstream<wchar_t>;

typedef basic_flogifstream<char> flogifstream;
typedef basic_flogifstream<wchar_t> wflogifstream;

}  // namespace norvane
