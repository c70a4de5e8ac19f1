// Timestamp formats and detection: the bytes up to the first newline are a format (compiled and checked),
// the rest is a text read by that format, by a fixed set of common formats and by the detector.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/parsers/timestamp_detector.h"
#include "common/parsers/timestamp_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string format = newline == std::string::npos ? std::string() : input.substr(0, newline);
  const std::string text = newline == std::string::npos ? input : input.substr(newline + 1);
  static const TimestampFormat kCommon[] = {
      TimestampFormat(TimestampFormat::Compile("%d/%b/%Y:%H:%M:%S %z")),
      TimestampFormat(TimestampFormat::Compile("%Y-%m-%dT%H:%M:%S%f%z")),
      TimestampFormat(TimestampFormat::Compile("%A, %B %e %Y %I:%M:%S%f %p")),
      TimestampFormat(TimestampFormat::Compile("%s")),
      TimestampFormat(TimestampFormat::Compile("%b %e %T")),
      TimestampFormat(TimestampFormat::Compile("%y%j %R")),
  };
  auto read = [&text](const TimestampFormat& compiled) {
    TextCursor cursor(text.data(), text.size());
    std::string error;
    std::size_t error_pos = 0;
    compiled.Parse(cursor, &error, &error_pos);
    if (cursor.data() < text.data() || cursor.data() + cursor.size() != text.data() + text.size()) {
      __builtin_trap();
    }
  };
  try {
    if (!format.empty()) {
      std::string compiled = TimestampFormat::Compile(format);
      try {
        TimestampFormat::CheckComplete(compiled);
      } catch (const TimestampFormatError&) {
      }
      read(TimestampFormat(compiled));
    }
    for (const TimestampFormat& common : kCommon) read(common);
    TextCursor cursor(text.data(), text.size());
    std::string error;
    TimestampDetector().Detect(cursor, &error);
  } catch (const TimestampFormatError&) {
  }
  return 0;
}
