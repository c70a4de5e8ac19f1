// One parser of common/parsers, named by FUZZ_PARSER at build time: the first byte picks one of a few
// configurations of it (field decoders and debug diagnostics included), the rest is an event text run
// through the parser and converted into event fields as a collector does.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/parsers/parser_manager.h"
#include "common/parsers/parser_test_util.h"

#ifndef FUZZ_PARSER
#error "FUZZ_PARSER names the built-in parser to fuzz"
#endif

namespace {

// Maps option names to values, as handed to testing_util::MapConfigurator.
typedef std::map<std::wstring, std::wstring> Options;

// Configurations per parser; the "debug" ones also compose every diagnostic.
std::vector<Options> Configurations(const std::wstring& parser) {
  // The length of each list is the number of parsers Setup builds, and the first input byte picks
  // among them; an empty map configures the parser with no options at all.
  if (parser == L"auto") return {{}, {{L"debug", L"yes"}}};
  if (parser == L"csv") {
    return {{{L"fields", L"a,b,c,d"}},
            {{L"fields", L"a, ,c"}, {L"delimiter", L"\\t"}, {L"debug", L"yes"}},
            {{L"fields", L"ts,msg"}, {L"field_decoder", L"{\"ts\":\"timestamp\",\"msg\":\"kvp\"}"}}};
  }
  if (parser == L"clf") {
    return {{},
            {{L"debug", L"yes"}},
            {{L"format", L"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-agent}i\\\""},
             {L"debug", L"yes"}},
            {{L"format", L"%a [%{%d/%b/%Y:%H:%M:%S}t.%{msec_frac}t %{%z}t] %U%q %{local}p %{tid}P %T %D %M"},
             {L"debug", L"yes"}},
            {{L"format", L"%{msec}t|%h%%|%m %{cookie}C %e %X"}, {L"debug", L"yes"}},
            {{L"format", L"\\\"%r\\\"\\t%s %b %{u}t"}, {L"debug", L"yes"}}};
  }
  if (parser == L"json") {
    return {{}, {{L"fields", L"a.b, d0.x, e.#"}, {L"debug", L"yes"}}, {{L"fields", L" # "}}};
  }
  if (parser == L"kvp") {
    return {{{L"fields", L"*"}},
            {{L"fields", L"a, b, msg"}, {L"delimiter", L"|\\s"}, {L"debug", L"yes"}},
            {{L"fields", L"*"},
             {L"field_decoder", L"{\"j\":\"json\",\"t\":\"timestamp\",\"k\":{\"kind\":{\"x\":\"kvp\"}}}"},
             {L"field_rename", L"{\"a\":\"b\"}"},
             {L"exclude_fields", L"c"}}};
  }
  if (parser == L"ltsv") return {{}, {{L"debug", L"yes"}}};
  if (parser == L"regex") {
    return {{{L"format", L"(?<key>\\w+)=(?<value>\\S*)"}, {L"debug", L"yes"}},
            {{L"format", L"^(?<host>\\S+) (?<rest>(a|aa)*b)?(?<tail>.*)$"}},
            {{L"format", L"(?<x>(\\w+\\s?)*)$"}}};
  }
  if (parser == L"syslog") {
    return {{{L"debug", L"yes"}},
            {{L"extract_sd", L"yes"}, {L"debug", L"yes"}},
            {{L"extract_sd", L"yes"}, {L"message_decoder", L"kvp"}}};
  }
  if (parser == L"timestamp")
    return {{{L"debug", L"yes"}}, {{L"format", L"%d/%b/%Y:%H:%M:%S %z"}, {L"debug", L"yes"}}};
  // Any other parser gets one empty configuration, so every selector byte reaches the same parser.
  return {{}};
}

// Built once per process and reused for every input.
struct Setup {
  std::vector<BaseParser::Ptr> parsers;
  Setup() {
    RegisterBuiltInParsers();
    const std::map<std::wstring, BaseParser::Ptr>& builtins = builtInParsers();
    // Passed to each configurator beside the options; its keys are the decoder names that the
    // field_decoder and message_decoder options use.
    std::map<std::wstring, BaseParser::Ptr> helpers = {{L"timestamp", builtins.at(L"timestamp")},
                                                       {L"json", builtins.at(L"json")}};
    {
      // The kvp helper is a clone configured with fields "*", while timestamp and json are passed
      // as the built-ins themselves.
      auto kvp = builtins.at(L"kvp")->clone();
      testing_util::MapConfigurator configurator({{L"fields", L"*"}});
      kvp->configure(configurator);
      helpers[L"kvp"] = kvp;
    }
    // A wide literal concatenated with the macro, so FUZZ_PARSER must expand to a plain string
    // literal.
    const std::wstring name = L"" FUZZ_PARSER;
    for (const Options& options : Configurations(name)) {
      // at throws std::out_of_range when FUZZ_PARSER is not a built-in name, which fails the first
      // input.
      BaseParser::Ptr parser = builtins.at(name)->clone();
      parser->setName(L"fuzz");
      testing_util::MapConfigurator configurator(options, helpers);
      parser->configure(configurator);
      parser->validate();
      parsers.push_back(parser);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A function-local static, built on the first call under the language's one-time initialization.
  static const Setup setup;
  if (size == 0) return 0;
  // Example: csv has three configurations, so a first byte of 7 selects 7 % 3 = 1, the
  // tab-delimited debug configuration.
  const BaseParser::Ptr& parser = setup.parsers[data[0] % setup.parsers.size()];
  // The text leaves out the selector byte; an input of size 1 gives an empty text.
  const UTF8String text(reinterpret_cast<const char*>(data + 1), size - 1);
  parser->parse(text, "");
  // The same text goes through the parser directly and then through ParseExecutor, as a collector
  // turns it into event fields; both results are dropped.
  ParseExecutor(parser).Execute(text);
  return 0;
}
