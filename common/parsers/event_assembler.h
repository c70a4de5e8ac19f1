// Turning the entries that collectors cut from their sources into finished events. Every collector holds
// one EventAssemblerFactory, which reads the assembly options of the collector's sections ("tags",
// "exclude_fields", "whitelist", "blacklist", "parser", "raw_syslog") with the defaults of the sections
// [common|global] and [common|<collector type>], and makes one EventAssembler per section.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/core/config.h"
#include "common/core/event.h"
#include "common/core/filter_expr.h"
#include "common/utils/text_conv.h"
#include "common/utils/value.h"

class ParseExecutor;

// The assembler of one collector section: runs the section's parser on an entry, merges the parsed fields
// with the collector's own, applies the white- and blacklist, adds the tags and removes the excluded
// fields. Immutable after construction; AssembleEvent runs on all threads of the section at once without
// a lock.
class EventAssembler {
 public:
  typedef std::vector<std::pair<UTF8String, Value>> TagList;
  typedef std::vector<UTF8String> NameList;

  // The name of the internal tag that asks an event class for its raw syslog form; never sent.
  static const char* const kRawSyslogTag;

  // What the white- and blacklist expressions read during one AssembleEvent: the working fields and, under
  // the name "text", the event text. `event` must outlive the context.
  class Context : public ExecContext {
   public:
    Context(Event::AttributeMap&& fields, const Event& event) : fields(std::move(fields)), event_(event) {}

    // A field with an empty value and a length stands for its slice of the event text; a slice starting
    // beyond the text throws std::out_of_range.
    Value GetVariable(const UTF8String& name, bool& found) override;
    Value GetIndexedVariable(std::int32_t index, bool& found) override;

    Event::AttributeMap fields;

   private:
    const Event& event_;
  };

  // `section` ("<type>|<name>") names the collector section in the errors about single entries.
  EventAssembler(TagList tags, NameList excluded, std::unique_ptr<ParseExecutor> parser,
                 ExprNode::Ptr whitelist, ExprNode::Ptr blacklist, std::wstring section = std::wstring());
  ~EventAssembler();
  EventAssembler(const EventAssembler&) = delete;
  EventAssembler& operator=(const EventAssembler&) = delete;

  // Makes `event` (a new event of the collector's class, without text and fields) the finished event of
  // `text` with the collector's `fields`. Returns false, with `event` reset, when the white- or blacklist
  // rejects the entry. An entry that its parser fails on goes on as plain text with the collector's fields
  // (an error, rate-limited, names the section); the lists' evaluation errors are caught as well. Anything
  // else passes to the caller.
  bool AssembleEvent(UTF8String&& text, Event::AttributeMap&& fields, Event::Ptr& event) const;

  // The result of a filter expression counts as true unless it is empty or the signed integer 0.
  static bool IsTrue(const Value& value);

  const TagList& tags() const { return tags_; }
  const NameList& excludedFields() const { return excluded_; }
  const ParseExecutor* parseExecutor() const { return parser_.get(); }
  const ExprNode::Ptr& whitelist() const { return whitelist_; }
  const ExprNode::Ptr& blacklist() const { return blacklist_; }

 private:
  bool IsAccepted(Context& context) const;

  const TagList tags_;
  const NameList excluded_;
  const std::unique_ptr<ParseExecutor> parser_;
  const ExprNode::Ptr whitelist_;
  const ExprNode::Ptr blacklist_;
  const std::wstring section_;
};

// Reads the assembly options of a collector's sections and makes their assemblers. Owned by its collector
// and used only on the configuration pass's thread; the assemblers it returns do not depend on it.
class EventAssemblerFactory {
 public:
  // The parser of a collector section: (parser name, section scope) -> executor, or null when the name is
  // refused (the lookup logs why).
  typedef std::function<std::unique_ptr<ParseExecutor>(const std::wstring& name, const std::wstring& scope)>
      ParserLookup;
  // (display name such as "common|global", section node); the nodes must outlive the call.
  typedef std::vector<std::pair<std::wstring, const Config::Tree*>> SectionList;

  // Parsers come from the process-wide ParserManager.
  EventAssemblerFactory();
  explicit EventAssemblerFactory(ParserLookup lookup);
  EventAssemblerFactory(const EventAssemblerFactory&) = delete;
  EventAssemblerFactory& operator=(const EventAssemblerFactory&) = delete;

  // [common|global] and [common|<collectorType>] of `config`, in that order, each when it exists.
  static SectionList CommonSections(const Config& config, const std::wstring& collectorType);

  // Rebuilds the defaults (tags, excluded fields, parser name) from the common sections, in order.
  void ConfigureDefaults(const SectionList& sections);

  // The assembler of one collector section; `displayName` is "<type>|<name>", shown in every message.
  // Bad option values are logged and taken as empty; never throws for them.
  std::unique_ptr<const EventAssembler> CreateAssembler(const Config::Tree& section,
                                                        const std::wstring& displayName) const;

  const EventAssembler::TagList& defaultTags() const { return default_tags_; }
  const EventAssembler::NameList& defaultExcludedFields() const { return default_excluded_; }
  const std::wstring& defaultParser() const { return default_parser_; }

  // The option readers, each logging what it refuses.
  static EventAssembler::TagList ParseTags(const std::wstring& text, const std::wstring& section);
  static EventAssembler::NameList ParseExcludeFields(const std::wstring& text, const std::wstring& section);
  ExprNode::Ptr ParseListExpression(const std::wstring& key, const std::wstring& text,
                                    const std::wstring& section) const;
  // -1 when the section has no "raw_syslog" key, else 0 or 1.
  static int ReadRawSyslog(const Config::Tree& section, const std::wstring& displayName);

  static EventAssembler::TagList MergeTags(const EventAssembler::TagList& base,
                                           const EventAssembler::TagList& overrides);
  static EventAssembler::NameList MergeExcludeFields(const EventAssembler::NameList& base,
                                                     const EventAssembler::NameList& more);

 private:
  // ParseTags and ParseExcludeFields of the section's key, an exception logged as an invalid value.
  static EventAssembler::TagList ReadTags(const Config::Tree& section, const std::wstring& displayName);
  static EventAssembler::NameList ReadExcludeFields(const Config::Tree& section,
                                                    const std::wstring& displayName);

  ParserLookup lookup_;
  // Lower-cases the names of the expressions; its lexer is reused by every parse.
  mutable ExprParseContext expr_context_;
  EventAssembler::TagList default_tags_;
  EventAssembler::NameList default_excluded_;
  std::wstring default_parser_;
};
