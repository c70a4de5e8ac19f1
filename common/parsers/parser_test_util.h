// Test helpers for parsers: a configurator over an option map, and a compact text form of parsed fields.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/core/config.h"
#include "common/parsers/parser_framework.h"
#include "common/parsers/parser_manager.h"

namespace testing_util {

class MapConfigurator : public BaseParser::Configurator {
 public:
  explicit MapConfigurator(std::map<std::wstring, std::wstring> options = {},
                           std::map<std::wstring, BaseParser::Ptr> parsers = {})
      : options_(std::move(options)), parsers_(std::move(parsers)) {}

  bool getOption(const std::wstring& name, std::wstring& value) override {
    auto it = options_.find(name);
    if (it == options_.end()) return false;
    value = it->second;
    return true;
  }
  BaseParser::Ptr getParser(const std::wstring& name) override {
    auto it = parsers_.find(name);
    if (it == parsers_.end()) throw std::runtime_error("Unknown parser '" + WideToUtf8(name) + "'");
    return it->second;
  }

 private:
  std::map<std::wstring, std::wstring> options_;
  std::map<std::wstring, BaseParser::Ptr> parsers_;
};

// A configured clone of `prototype`.
template <class P>
std::shared_ptr<P> Configured(const P& prototype, std::map<std::wstring, std::wstring> options,
                              bool debug = false) {
  auto parser = std::static_pointer_cast<P>(prototype.clone());
  parser->setName(L"test");
  if (debug) options[L"debug"] = L"yes";
  MapConfigurator configurator(std::move(options));
  parser->configure(configurator);
  parser->validate();
  return parser;
}

// "name=text" per field: a text field shows its slice, a string value its text prefixed by "s:", other
// values their text prefixed by the type name and ':'.
inline std::vector<std::string> Describe(const ParsedFieldList& fields) {
  std::vector<std::string> out;
  for (const ParsedField& field : fields) {
    std::string text;
    if (field.value.IsEmpty()) {
      text = std::string(field.slice.data(), field.slice.size());
    } else if (field.value.GetType() == Value::kString) {
      text = "s:" + field.value.AsString();
    } else {
      text = std::string(Value::TypeName(field.value.GetType())) + ":" + field.value.ToUTF8String();
    }
    out.push_back(field.name + "=" + text);
  }
  return out;
}

// The configuration error thrown by configuring a clone of `prototype`, with its report's first line.
template <class P>
std::string ConfigErrorText(const P& prototype, std::map<std::wstring, std::wstring> options) {
  try {
    Configured(prototype, std::move(options));
  } catch (const BaseParser::ConfigError& e) {
    return WideToUtf8(e.text());
  }
  return "no error";
}

// What the agent makes of `text` with the definition [parser|t] whose option lines are `options`: a
// manager configured from that section, its getParser, then Execute. "name=text" per field in name order,
// the text as Describe shows it (a field that lies in `text` shows that part of it); {"<no parser>"} when
// the manager refuses the definition.
inline std::vector<std::string> RunDefinition(const std::string& options, const UTF8String& text) {
  ParserManager manager;
  manager.configure(Config(UTF8String("[parser|t]\n" + options + "\n")));
  std::unique_ptr<ParseExecutor> executor = manager.getParser(L"t", L"");
  if (!executor) return {"<no parser>"};
  std::vector<std::string> out;
  for (const auto& field : executor->Execute(text)) {
    const Event::Attribute& attribute = field.second;
    std::string shown;
    if (attribute.content.IsEmpty()) {
      shown = text.substr(attribute.startPosition, attribute.length);
    } else if (attribute.content.GetType() == Value::kString) {
      shown = "s:" + attribute.content.AsString();
    } else {
      shown =
          std::string(Value::TypeName(attribute.content.GetType())) + ":" + attribute.content.ToUTF8String();
    }
    out.push_back(field.first + "=" + shown);
  }
  return out;
}

}  // namespace testing_util
