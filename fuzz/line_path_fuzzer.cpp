// The whole way of a line through the file collector: the bytes are a log file, decoded in a character set
// and cut into entries at the default marker; each entry is assembled into a file event by one collector
// section (a parser with its usual options, tags, excluded fields and a blacklist), then written in the
// RFC 5424 form and in the JSON form of the server API's batch body, before and after a round trip
// through the stored form. The first byte picks the character
// set and the section.
//
// Checked: nothing throws; every frame is one well-formed RFC 5424 message (header fields, structured-data
// names and escapes) ended by its only line feed, and strict UTF-8; every body is strict UTF-8 JSON.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/core/config.h"
#include "common/core/log_extractor.h"
#include "common/core/syslog_message.h"
#include "common/flatlog/flog_event.h"
#include "common/parsers/event_assembler.h"
#include "common/parsers/parser_manager.h"
#include "common/syslog/syslog_format.h"
#include "common/syslog/testing/rfc5424_reader.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/text_conv.h"
#include "fuzz/input_file.h"

namespace {

// One section per parser, each parser with the options it is usually given.
const char kConfig[] =
    "[parser|fz_syslog]\nbase_parser = syslog\nextract_sd = yes\nmessage_decoder = fz_pairs\n"
    "[parser|fz_pairs]\nbase_parser = kvp\nfields = *\n"
    "[parser|fz_json]\nbase_parser = json\n"
    "[parser|fz_kv]\nbase_parser = kvp\nfields = *\nfield_decoder = {\"timestamp\":\"timestamp\"}\n"
    "[parser|fz_csv]\nbase_parser = csv\nfields = timestamp,host,seq,msg\n"
    "field_decoder = {\"timestamp\":\"timestamp\",\"msg\":\"fz_pairs\"}\n"
    "[parser|fz_ltsv]\nbase_parser = ltsv\nfield_decoder = {\"time\":\"fz_clf_time\"}\n"
    "[parser|fz_clf_time]\nbase_parser = timestamp\nformat = [%d/%b/%Y:%H:%M:%S %z]\n"
    "[parser|fz_clf]\nbase_parser = clf\n"
    "[parser|fz_regex]\nbase_parser = regex\n"
    "format = ^(?<timestamp>\\S+ \\S+) (?<host>\\S+) (?<msg>.*)$\n"
    "field_decoder = {\"timestamp\":\"timestamp\"}\n"
    "[parser|fz_json_time]\nbase_parser = json\nfield_decoder = {\"timestamp\":\"timestamp\"}\n"
    "[parser|fz_auto]\nbase_parser = auto\n";

const char* const kParsers[] = {"fz_syslog", "fz_json",  "fz_kv",        "fz_csv", "fz_ltsv",
                                "fz_clf",    "fz_regex", "fz_json_time", "fz_auto"};
const std::size_t kParserCount = sizeof kParsers / sizeof kParsers[0];

// The options every section adds to its parser: tags, an excluded field and a blacklist that reads
// parsed fields.
const char kSectionOptions[] =
    "tags = {\"env\":\"fuzz\",\"n\":7}\n"
    "exclude_fields = secret\n"
    "blacklist = seq == \"drop\" or (status >= 500 and host == \"drop\")\n";

struct Setup {
  ParserManager manager;
  std::unique_ptr<Config> config;
  std::vector<std::unique_ptr<const EventAssembler>> assemblers;
  const FuzzInputFile input{"line-path", ".log"};

  Setup() {
    RegisterFLogEvent();
    testing_util::LogCapture log;
    std::string ini = kConfig;
    for (const char* parser : kParsers) {
      ini += std::string("[filelog|") + parser + "]\nparser = " + parser + "\n" + kSectionOptions;
    }
    config.reset(new Config(UTF8String(ini)));
    manager.configure(*config);
    EventAssemblerFactory factory([this](const std::wstring& name, const std::wstring& scope) {
      return manager.getParser(name, scope);
    });
    factory.ConfigureDefaults(EventAssemblerFactory::CommonSections(*config, L"filelog"));
    const Config::Tree& filelog = config->GetTree().get_child(L"filelog");
    for (const char* parser : kParsers) {
      const std::wstring name = Utf8ToWide(parser);
      std::unique_ptr<const EventAssembler> assembler =
          factory.CreateAssembler(filelog.get_child(name), L"filelog|" + name);
      // A section whose parser was refused would test nothing.
      if (!assembler || !assembler->parseExecutor() || !assembler->blacklist()) {
        std::fprintf(stderr, "The section of %s is incomplete:\n", parser);
        for (const testing_util::CapturedLine& line : log.Lines())
          std::fprintf(stderr, "%s\n", line.message.c_str());
        __builtin_trap();
      }
      assemblers.push_back(std::move(assembler));
    }
  }
};

// Strict UTF-8: shortest forms only, no surrogates, nothing beyond U+10FFFF.
bool IsStrictUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > n || s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

void CheckSyslogForm(const Event& event) {
  SyslogMessage message;
  event.ConvertToSyslogMsg(message);
  std::ostringstream out;
  WriteSyslogMessage(out, message);
  const std::string frame = out.str();
  if (frame.empty() || frame.back() != '\n' || frame.find('\n') != frame.size() - 1) __builtin_trap();
  if (!IsStrictUtf8(frame)) __builtin_trap();
  if (message.raw) return;
  testing_util::Rfc5424Message parsed;
  std::string error;
  if (!testing_util::ReadRfc5424(frame.substr(0, frame.size() - 1), parsed, error)) {
    std::fprintf(stderr, "Not RFC 5424: %s\n", error.c_str());
    __builtin_trap();
  }
}

// The event in the server API's batch body, as the transport writes it.
void CheckJsonForm(const Event& event) {
  rapidjson::Document document;
  event.ConvertToJsonMsg(document);
  if (document.IsNull()) return;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  const std::string body = "{\"messages\":[" + std::string(buffer.GetString(), buffer.GetSize()) + "]}";
  if (!IsStrictUtf8(body)) {
    std::fprintf(stderr, "JSON body not UTF-8: %s\n", body.c_str());
    __builtin_trap();
  }
  rapidjson::Document parsed;
  parsed.Parse<rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
  if (parsed.HasParseError() || !parsed.IsObject()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Setup setup;
  if (size == 0) return 0;
  static const wchar_t* const kCharsets[] = {L"UTF-8", L"UTF-16LE", L"UTF-16BE"};
  const wchar_t* const charset = kCharsets[data[0] % 3];
  const EventAssembler& assembler = *setup.assemblers[(data[0] / 3) % kParserCount];
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  setup.input.Write(file.data(), file.size());

  std::vector<std::wstring> entries;
  LogExtractor extractor;
  extractor.entries_handler = [&entries](LogExtractor::Entries& batch, std::int64_t) {
    entries.insert(entries.end(), batch.begin(), batch.end());
  };
  std::unique_ptr<std::locale> locale = MakeCharsetLocale(charset, file.substr(0, 2));
  std::wifstream stream;
  stream.imbue(*locale);
  stream.open(setup.input.path(), std::ios::binary);
  if (stream.peek() == 0xFEFF) stream.get();
  extractor.Extract(stream);

  const Event::Attribute now(Value(boost::posix_time::ptime(boost::gregorian::date(2026, 3, 5))));
  for (const std::wstring& entry : entries) {
    Event::Ptr event = FLogEvent::Create();
    Event::AttributeMap fields;
    fields[kFieldTimestamp] = now;
    fields[kFieldHostname] = Event::Attribute(Value(UTF8String("host.example")));
    fields[kFieldFilePath] = Event::Attribute(Value(UTF8String("/var/log/app.log")));
    if (!assembler.AssembleEvent(WideToUtf8(entry), std::move(fields), event) || !event) continue;
    CheckSyslogForm(*event);
    CheckJsonForm(*event);
    // The event as the store keeps it and gives it back.
    std::stringstream blob;
    event->Serialize(blob);
    const Event::Ptr stored = Event::CreateFromSerialized(1, blob);
    if (!stored) __builtin_trap();
    CheckSyslogForm(*stored);
    CheckJsonForm(*stored);
  }
  return 0;
}
