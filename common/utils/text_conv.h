// Conversions between wide text (32-bit wchar_t, one code point per unit) and UTF-8, and the helpers
// that normalise path texts.
#pragma once

#include <cstddef>
#include <string>

typedef std::string UTF8String;

// Drops units above 0x10FFFF and surrogates; never fails.
UTF8String WideToUtf8(const std::wstring& text);
UTF8String WideToUtf8(const wchar_t* text, std::size_t length);

// Decodes UTF-8, skipping invalid and incomplete sequences (never replaced).
std::wstring Utf8ToWide(const UTF8String& text);

// Widens each byte by sign extension; meant for ASCII texts.
std::wstring NarrowToWide(const std::string& text);

// Lower-cases A to Z only; invalid sequences are dropped.
UTF8String ToLowerUtf8(const UTF8String& text);

// Number of bytes that are not continuation bytes.
std::size_t Utf8Length(const UTF8String& text);
