/*
 * Configures and runs the "timestamp" value parser. configure() trims the "format" option,
 * compiles it and checks it, and switches automatic detection off only once a format has been
 * accepted. doParse() reads the start of the text with either the detector or the format and, in
 * debug mode, logs where matching stopped.
 */
#include "common/parsers/timestamp_parser.h"

#include <locale>

#include "common/utils/logger.h"
#include "common/utils/parser_hints.h"

void TimestampValueParser::configure(Configurator& configurator) {
  BaseParser::configure(configurator);
  std::wstring value;
  // Without the option the parser keeps what it already has, so a copy of a formatted parser stays
  // formatted.
  if (!configurator.getOption(L"format", value)) return;
  const std::locale locale;
  std::size_t first = 0;
  std::size_t last = value.size();
  while (first < last && std::isspace(value[first], locale)) ++first;
  while (last > first && std::isspace(value[last - 1], locale)) --last;
  const std::string format = WideToUtf8(value.substr(first, last - first));
  // A blank option such as "   " leaves detection on and keeps any format already held.
  if (format.empty()) return;
  try {
    std::string compiled = TimestampFormat::Compile(format);
    TimestampFormat::CheckComplete(compiled);
    m_format = TimestampFormat(std::move(compiled));
  } catch (const TimestampFormatError& e) {
    throw ConfigError(e.message(), e.option(), e.what(), UTF8String(e.input()), e.column(), e.hint());
  }
  m_autoDetect = false;
}

void TimestampValueParser::validate() const {
  if (m_format.empty()) {
    LOG_DEBUG(
        L"No format is defined for the timestamp parser. Timestamp format should be detected "
        L"automatically.");
  }
}

ParsedValue TimestampValueParser::doParse(boost::string_ref text) const {
  ParsedValue result;
  TextCursor cursor(text);
  std::string error;
  std::size_t error_pos = 0;
  boost::posix_time::ptime time =
      m_autoDetect ? detector_.Detect(cursor, &error) : m_format.Parse(cursor, &error, &error_pos);
  if (!time.is_not_a_date_time()) {
    result.value = Value(time);
    return result;
  }
  if (debug()) {
    HintStream stream;
    stream << L"Cannot parse timestamp. ";
    stream.StartInputLine() << displayInput(text);
    // The caret goes under the end of the consumed part, measured in its displayed form rather
    // than in raw bytes.
    const boost::string_ref consumed = text.substr(0, static_cast<std::size_t>(cursor.data() - text.data()));
    stream.PrintHint(static_cast<std::int32_t>(displayInput(consumed).size()), 0, Utf8ToWide(error));
    LOG_WARNG_RL(stream.Text());
  }
  return result;
}
