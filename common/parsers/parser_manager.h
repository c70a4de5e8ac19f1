// Named parsers built from the [parser|<name>] sections of the configuration, and the handle that runs a
// configured parser on event texts for a collector section.
#pragma once

#include <boost/thread/mutex.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/core/config.h"
#include "common/core/event.h"
#include "common/parsers/parser_framework.h"

// The parser of one collector section. Execute runs on many collector threads at once without a lock; the
// handle keeps its parser alive after the manager has built new ones.
class ParseExecutor {
 public:
  explicit ParseExecutor(BaseParser::Ptr parser) : parser_(std::move(parser)) {}

  // The fields of `text`: of fields with the same name the first wins; text fields that lie in `text`
  // point into it (offset and length). Time fields that the date library cannot take apart are left out.
  // Throws nothing: when the parse fails, the result is empty and the reason goes to `failure` when given
  // (else to a debug line).
  Event::AttributeMap Execute(const UTF8String& text, std::string* failure = nullptr) const;

  const BaseParser::Ptr& parser() const { return parser_; }

 private:
  BaseParser::Ptr parser_;
};

// Registers every built-in parser once; later calls do nothing. The manager calls it when it is created,
// so programs that use the manager always have the built-in parsers.
void RegisterBuiltInParsers();

// Turns the parser sections into configured parsers on every configuration pass. A definition derives from
// a built-in parser or another definition ("base_parser"); names are scoped by dots ([parser|web.ts] is ts
// in scope web). A definition that cannot be configured is disabled with the reason logged. Thread-safe:
// configure and getParser hold one mutex for their whole run.
class ParserManager {
 public:
  class Configurator;

  ParserManager();
  ParserManager(const ParserManager&) = delete;
  ParserManager& operator=(const ParserManager&) = delete;

  // The process-wide manager.
  static ParserManager& Instance();

  // Rebuilds the parser table from the configuration. Always true; exceptions do not escape.
  bool configure(const Config& config);
  bool configure(const Config::Tree& tree);

  // The parser named by a collector section of scope `scope`, or null (with the reason logged) when it is
  // unknown, disabled, misses a required option or is a value parser.
  std::unique_ptr<ParseExecutor> getParser(const std::wstring& name, const std::wstring& scope);

 private:
  BaseParser::Ptr configureParser(const std::wstring& name, const std::wstring& scope,
                                  std::set<std::wstring>& configuring);

  // Guards everything below.
  boost::mutex mutex_;
  std::map<std::wstring, BaseParser::Ptr> parsers_;  // full name -> parser, built-in ones included
  std::set<std::wstring> disabled_;
  const Config::Tree* sections_ = nullptr;  // the parser sections while configure runs
};
