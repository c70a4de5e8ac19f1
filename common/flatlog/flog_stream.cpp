#include "common/flatlog/flog_stream.h"

#include <algorithm>
#include <locale>

#include "common/utils/text_conv.h"

namespace norvane {

namespace {

const wchar_t kReplacement = 0xFFFD;
const wchar_t kByteOrderMark = 0xFEFF;

// The first two bytes of the file; fewer when it is shorter or cannot be read.
std::string LeadingBytes(const std::string& path) {
  std::ifstream file(path.c_str(), std::ios_base::in | std::ios_base::binary);
  char bytes[2];
  file.read(bytes, sizeof bytes);
  return std::string(bytes, static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
}

// A UTF-16 file's byte order is fixed by its mark at offset 0, whatever position the stream is opened or
// later sought at, so the decoder gets that order once and for all and never looks for a mark itself:
// bytes FF FE anywhere else are text. Only a file too short to tell yet gets a decoder that still reads a
// mark at its start.
std::locale DecoderLocale(FlogDecoding decoding, const std::string& path) {
  if (decoding != kFlogUtf16LE && decoding != kFlogUtf16BE) return FlogDecoderLocale(decoding, std::string());
  return FlogDecoderLocale(decoding, LeadingBytes(path));
}

template <class C>
bool IsByteOrderMark(typename std::basic_istream<C>::int_type c) {
  return c == static_cast<typename std::basic_istream<C>::int_type>(kByteOrderMark);
}

template <>
bool IsByteOrderMark<char>(std::istream::int_type) {
  return false;
}

}  // namespace

std::locale FlogDecoderLocale(FlogDecoding decoding, const std::string& lead) {
  if (decoding != kFlogUtf16LE && decoding != kFlogUtf16BE) {
    return std::locale(std::locale(), new CodeCvtUTF8(true, kReplacement));
  }
  bool little = decoding == kFlogUtf16LE;
  if (lead.size() < 2) {
    if (little) return std::locale(std::locale(), new CodeCvtUTF16LE(true, kReplacement));
    return std::locale(std::locale(), new CodeCvtUTF16BE(true, kReplacement));
  }
  if (lead.compare(0, 2, "\xFF\xFE") == 0) little = true;
  if (lead.compare(0, 2, "\xFE\xFF") == 0) little = false;
  if (little) return std::locale(std::locale(), new CodeCvtUTF16LEOnly(true, kReplacement));
  return std::locale(std::locale(), new CodeCvtUTF16BEOnly(true, kReplacement));
}

FlogDecoding DecodingOfCharset(const std::wstring& charset) {
  if (charset == L"UTF-16LE") return kFlogUtf16LE;
  if (charset == L"UTF-16BE") return kFlogUtf16BE;
  return kFlogUtf8;
}

template <class C>
basic_flogifstream<C>::~basic_flogifstream() {
  if (buffer_) buffer_->close();
}

template <class C>
void basic_flogifstream<C>::close() {
  if (buffer_ && buffer_->is_open() && buffer_->close() == nullptr) this->setstate(std::ios_base::failbit);
}

template <class C>
void basic_flogifstream<C>::Open(const std::wstring& path, std::uint64_t position, FlogDecoding decoding) {
  const std::string native = WideToUtf8(path);
  this->clear();
  std::unique_ptr<std::basic_filebuf<C>> buffer(new std::basic_filebuf<C>());
  this->rdbuf(buffer.get());
  buffer_.swap(buffer);
  buffer.reset();
  // The decoder goes in before the file is opened, so that the buffer never converts with another one.
  if (decoding != kFlogBytes) this->imbue(DecoderLocale(decoding, native));
  const bool opened = buffer_->open(native.c_str(), std::ios_base::in | std::ios_base::binary) != nullptr;
  if (!opened) this->setstate(std::ios_base::failbit);
  const auto target =
      static_cast<typename std::basic_istream<C>::pos_type>(static_cast<std::streamoff>(position));
  if (buffer_->pubseekpos(target, std::ios_base::in) != target) this->setstate(std::ios_base::failbit);
  if (!opened || decoding == kFlogBytes || position != 0) return;
  const auto first = this->get();
  if (!this->good() || !IsByteOrderMark<C>(first)) {
    this->clear();
    buffer_->pubseekpos(0, std::ios_base::in);
  }
}

template class basic_flogifstream<char>;
template class basic_flogifstream<wchar_t>;

}  // namespace norvane
