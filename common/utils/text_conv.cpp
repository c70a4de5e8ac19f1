#include "common/utils/text_conv.h"

#include <boost/locale/encoding_utf.hpp>

namespace {

void AppendUtf8(std::uint32_t cp, UTF8String& out) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

UTF8String WideToUtf8(const wchar_t* text, std::size_t length) {
  UTF8String out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) AppendUtf8(static_cast<std::uint32_t>(text[i]), out);
  return out;
}

UTF8String WideToUtf8(const std::wstring& text) { return WideToUtf8(text.data(), text.size()); }

std::wstring Utf8ToWide(const UTF8String& text) {
  return boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
}

std::wstring NarrowToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (char c : text) out += static_cast<wchar_t>(static_cast<signed char>(c));
  return out;
}

UTF8String ToLowerUtf8(const UTF8String& text) {
  std::wstring wide = Utf8ToWide(text);
  for (wchar_t& c : wide) {
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  }
  return WideToUtf8(wide);
}

std::size_t Utf8Length(const UTF8String& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (c < 0x80 || c > 0xBF) ++n;
  }
  return n;
}
