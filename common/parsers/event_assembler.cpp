/*
 * Turns collector output into events and builds, from configuration sections, the per-section
 * settings used to do so. An EventAssembler stores the event text and may run a parser whose
 * fields override the collector's. It then filters with whitelist and blacklist expressions that
 * read fields through Context, and only after that adds tags and erases excluded fields.
 * EventAssemblerFactory is used in order: CommonSections picks the shared sections,
 * ConfigureDefaults folds them into default tags, exclusions and parser name, and CreateAssembler
 * layers one section's options over those defaults.
 */
#include "common/parsers/event_assembler.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <exception>
#include <sstream>

#include "common/parsers/parser_manager.h"
#include "common/utils/ini_file.h"
#include "common/utils/logger.h"
#include "common/utils/parser_hints.h"
#include "common/utils/perf_counters.h"
#include "common/utils/text_conv.h"

const char* const EventAssembler::kRawSyslogTag = "+rawsyslog";

namespace {

const wchar_t kTagsKey[] = L"tags";
const wchar_t kExcludeFieldsKey[] = L"exclude_fields";
const wchar_t kWhitelistKey[] = L"whitelist";
const wchar_t kBlacklistKey[] = L"blacklist";
const wchar_t kParserKey[] = L"parser";
const wchar_t kRawSyslogKey[] = L"raw_syslog";

// The value of a key of a section node; false when the key is absent.
bool FindKey(const Config::Tree& section, const wchar_t* key, std::wstring& value) {
  auto it = section.find(key);
  if (it == section.not_found()) return false;
  value = it->second.data();
  return true;
}

// An absent key and an empty one both give an empty string, which every caller treats as unset.
std::wstring KeyValue(const Config::Tree& section, const wchar_t* key) {
  std::wstring value;
  FindKey(section, key, value);
  return value;
}

bool HasTag(const EventAssembler::TagList& tags, const UTF8String& name) {
  return std::any_of(tags.begin(), tags.end(), [&name](const auto& tag) { return tag.first == name; });
}

// An existing tag of this name keeps its value, so the tag never appears twice.
void AddRawSyslogTag(EventAssembler::TagList& tags) {
  if (!HasTag(tags, EventAssembler::kRawSyslogTag)) {
    tags.emplace_back(EventAssembler::kRawSyslogTag, Value(std::int64_t{1}));
  }
}

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// EventAssembler

Value EventAssembler::Context::GetVariable(const UTF8String& name, bool& found) {
  // Fields are looked up first, so a field named like kFieldText hides the event text.
  auto it = fields.find(name);
  if (it != fields.end()) {
    found = true;
    const Event::Attribute& field = it->second;
    // A field with no content but a length is a span of the event text, built on demand; this is
    // why Context holds the event and the text is set before Context is made.
    if (field.content.IsEmpty() && field.length != 0) {
      return Value(event_.GetText().substr(field.startPosition, field.length));
    }
    return field.content;
  }
  if (name == kFieldText) {
    found = true;
    return Value(event_.GetText());
  }
  found = false;
  return Value();
}

// Indexed variables are never resolved.
Value EventAssembler::Context::GetIndexedVariable(std::int32_t, bool& found) {
  found = false;
  return Value();
}

EventAssembler::EventAssembler(TagList tags, NameList excluded, std::unique_ptr<ParseExecutor> parser,
                               ExprNode::Ptr whitelist, ExprNode::Ptr blacklist, std::wstring section)
    : tags_(std::move(tags)),
      excluded_(std::move(excluded)),
      parser_(std::move(parser)),
      whitelist_(std::move(whitelist)),
      blacklist_(std::move(blacklist)),
      section_(std::move(section)) {}

EventAssembler::~EventAssembler() = default;

// Only an empty value or an int64 zero is false; any value of another type, a string "0" included,
// is true.
bool EventAssembler::IsTrue(const Value& value) {
  if (value.IsEmpty()) return false;
  if (value.GetType() == Value::kInt64) return boost::get<std::int64_t>(value.GetVariant()) != 0;
  return true;
}

// A throwing whitelist rejects the event, while a throwing blacklist lets it pass. A list that is
// not set accepts.
bool EventAssembler::IsAccepted(Context& context) const {
  if (whitelist_) {
    try {
      if (!IsTrue(whitelist_->Evaluate(&context))) return false;
    } catch (const std::exception& e) {
      LOG_DEBG2(L"White list expression evaluation throws exception: " << Utf8ToWide(e.what()));
      return false;
    }
  }
  if (blacklist_) {
    try {
      if (IsTrue(blacklist_->Evaluate(&context))) return false;
    } catch (const std::exception& e) {
      LOG_DEBG2(L"Black list expression evaluation throws exception: " << Utf8ToWide(e.what()));
    }
  }
  return true;
}

// The event must be non-null; on rejection it is reset, so the caller's event is gone when false
// is returned.
bool EventAssembler::AssembleEvent(UTF8String&& text, Event::AttributeMap&& fields, Event::Ptr& event) const {
  PERF_TIME_FUNCTION();

  event->SetText(std::move(text));
  Context context(std::move(fields), *event);

  if (parser_) {
    if (event->GetText().empty()) {
      LOG_DEBUG(L"Collector doesn't provide message text. Will not execute parser for this event.");
    } else {
      std::string failure;
      Event::AttributeMap parsed = parser_->Execute(event->GetText(), &failure);
      // A reported failure does not discard what the parser returned; any fields it produced are
      // still merged.
      if (!failure.empty()) {
        LOG_ERROR_RL(L"Section [" << section_
                                  << L"]: the parser failed on an entry, which goes on as plain "
                                     L"text without parsed fields: "
                                  << Utf8ToWide(failure));
      }
      if (!parsed.empty()) {
        // Collector fields whose names the parser did not produce move over; parsed ones win.
        parsed.merge(context.fields);
        // Collector fields that collided with parsed names are left in parsed and dropped with it.
        context.fields.swap(parsed);
      }
    }
  }

  // Filters run before tags and exclusions, so they see parsed and collector fields, excluded ones
  // included, but no tags.
  if (!IsAccepted(context)) {
    event.reset();
    return false;
  }

  // Tags overwrite same-named fields; exclusions come after, so an excluded name goes even if a
  // tag set it.
  for (const auto& tag : tags_) context.fields[tag.first] = Event::Attribute(tag.second);
  for (const auto& name : excluded_) context.fields.erase(name);

  event->SetAttributes(std::move(context.fields));
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// EventAssemblerFactory

EventAssemblerFactory::EventAssemblerFactory()
    : EventAssemblerFactory([](const std::wstring& name, const std::wstring& scope) {
        // Parsers come from ParserManager::Instance() here; the other constructor accepts any
        // lookup, including an empty one.
        return ParserManager::Instance().getParser(name, scope);
      }) {}

EventAssemblerFactory::EventAssemblerFactory(ParserLookup lookup)
    : lookup_(std::move(lookup)), expr_context_(ExprParseIgnoreCase) {}

// Returns at most [common|global] and then [common|<collectorType>], in that order, so
// ConfigureDefaults lets the collector section override the global one. The entries point into
// config's tree.
EventAssemblerFactory::SectionList EventAssemblerFactory::CommonSections(const Config& config,
                                                                         const std::wstring& collectorType) {
  SectionList sections;
  auto common = config.GetTree().find(L"common");
  if (common == config.GetTree().not_found()) return sections;
  for (const std::wstring& name : {std::wstring(L"global"), collectorType}) {
    auto section = common->second.find(name);
    if (section != common->second.not_found()) sections.emplace_back(L"common|" + name, &section->second);
  }
  return sections;
}

EventAssembler::TagList EventAssemblerFactory::ReadTags(const Config::Tree& section,
                                                        const std::wstring& displayName) {
  try {
    return ParseTags(KeyValue(section, kTagsKey), displayName);
  } catch (const std::exception& e) {
    LOG_WARNG(L"Invalid '" << kTagsKey << L"' value in section [" << displayName << L"]. "
                           << Utf8ToWide(e.what()));
  }
  return EventAssembler::TagList();
}

EventAssembler::NameList EventAssemblerFactory::ReadExcludeFields(const Config::Tree& section,
                                                                  const std::wstring& displayName) {
  try {
    return ParseExcludeFields(KeyValue(section, kExcludeFieldsKey), displayName);
  } catch (const std::exception& e) {
    LOG_WARNG(L"Invalid '" << kExcludeFieldsKey << L"' value in section [" << displayName << L"]. "
                           << Utf8ToWide(e.what()));
  }
  return EventAssembler::NameList();
}

// Clears first, so each call replaces the defaults rather than extending them. Sections apply in
// list order: tags merge by name with later values winning, exclusions accumulate, and a later
// parser key replaces the earlier one only when present.
void EventAssemblerFactory::ConfigureDefaults(const SectionList& sections) {
  default_tags_.clear();
  default_excluded_.clear();
  default_parser_.clear();

  for (const auto& entry : sections) {
    const std::wstring& displayName = entry.first;
    const Config::Tree& section = *entry.second;

    EventAssembler::TagList tags = ReadTags(section, displayName);
    if (!tags.empty()) default_tags_ = MergeTags(default_tags_, tags);

    EventAssembler::NameList excluded = ReadExcludeFields(section, displayName);
    if (!excluded.empty()) default_excluded_ = MergeExcludeFields(default_excluded_, excluded);

    FindKey(section, kParserKey, default_parser_);

    // Only a true raw_syslog acts here; a false one in a later common section does not remove the
    // tag.
    if (ReadRawSyslog(section, displayName) == 1) AddRawSyslogTag(default_tags_);
  }
}

std::unique_ptr<const EventAssembler> EventAssemblerFactory::CreateAssembler(
    const Config::Tree& section, const std::wstring& displayName) const {
  // Section tags override defaults by name, and exclusions add to the defaults, but whitelist and
  // blacklist come from the section alone.
  EventAssembler::TagList tags = MergeTags(default_tags_, ReadTags(section, displayName));
  EventAssembler::NameList excluded =
      MergeExcludeFields(default_excluded_, ReadExcludeFields(section, displayName));
  ExprNode::Ptr whitelist = ParseListExpression(kWhitelistKey, KeyValue(section, kWhitelistKey), displayName);
  ExprNode::Ptr blacklist = ParseListExpression(kBlacklistKey, KeyValue(section, kBlacklistKey), displayName);

  std::wstring parserName = default_parser_;
  // A parser key present in the section replaces the default even when empty, which turns parsing
  // off for that section.
  FindKey(section, kParserKey, parserName);
  std::unique_ptr<ParseExecutor> parser;
  if (!parserName.empty()) {
    // With no lookup, or when it finds nothing, there is no parser, and only collector fields
    // reach the filters.
    if (lookup_) parser = lookup_(parserName, GetSectionCustomName(displayName));
    if (!parser && (whitelist || blacklist)) {
      LOG_WARNG(L"Filter may not function properly for section [" << displayName
                                                                  << L"] due to parser misconfiguration.");
    }
  }

  // Exclusion wins: a tag whose name is excluded is dropped with a warning.
  for (const auto& name : excluded) {
    auto tag = std::find_if(tags.begin(), tags.end(), [&name](const auto& t) { return t.first == name; });
    if (tag != tags.end()) {
      LOG_WARNG(L"Field '" << Utf8ToWide(name) << L"' specified in both '" << kTagsKey << L"' and '"
                           << kExcludeFieldsKey << L"' options, and will be excluded from events.");
      tags.erase(tag);
    }
  }

  // A value of 1 adds the raw syslog tag, 0 removes one inherited from the defaults, and -1 (key
  // absent) keeps whatever the defaults gave.
  const int rawSyslog = ReadRawSyslog(section, displayName);
  if (rawSyslog == 1) {
    AddRawSyslogTag(tags);
  } else if (rawSyslog == 0) {
    tags.erase(std::remove_if(tags.begin(), tags.end(),
                              [](const auto& t) { return t.first == EventAssembler::kRawSyslogTag; }),
               tags.end());
  }

  return std::unique_ptr<const EventAssembler>(new EventAssembler(std::move(tags), std::move(excluded),
                                                                  std::move(parser), std::move(whitelist),
                                                                  std::move(blacklist), displayName));
}

EventAssembler::TagList EventAssemblerFactory::ParseTags(const std::wstring& text,
                                                         const std::wstring& section) {
  EventAssembler::TagList tags;
  if (text.empty()) return tags;

  UTF8String json = WideToUtf8(text);
  ReplaceLoneSurrogateEscapes(json);
  rapidjson::Document document;
  // Iterative, so that deeply nested input cannot exhaust the stack.
  document.Parse<rapidjson::kParseIterativeFlag>(json.c_str(), json.size());
  if (document.HasParseError()) {
    // The reader's offset counts bytes; the caret counts characters of the text as written.
    const std::size_t offset = std::min(document.GetErrorOffset(), json.size());
    const auto column = static_cast<std::int32_t>(Utf8ToWide(json.substr(0, offset)).size());
    HintStream hint;
    hint << L"Improper JSON encoded 'tags' in section [" << section << L"],";
    hint.StartInputLine() << text;
    hint.PrintHint(column, 0, NarrowToWide(rapidjson::GetParseError_En(document.GetParseError())));
    LOG_ERROR(hint.Text() << L" Ignoring 'tags'.");
    return tags;
  }
  // Valid JSON that is not an object, such as an array, drops every tag.
  if (!document.IsObject()) {
    LOG_ERROR(
        L"Invalid '" << kTagsKey << L"' value in section [" << section
                     << L"]. Tags must be defined in JSON format."
                     << L" Ex: tags = {\"tag1_name\" : \"tag1_value\", \"tag2_name\" : \"tag2_value\"} ."
                     << L" Ignoring 'tags'.");
    return tags;
  }
  // All values are checked before any tag is taken, so one object or array value discards every
  // tag, not just its own.
  for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
    if (member->value.IsObject() || member->value.IsArray()) {
      LOG_ERROR(L"Invalid '" << kTagsKey << L"' value in section [" << section
                             << L"]. Tag value cannot be object or array type. Ignoring 'tags'.");
      return tags;
    }
  }

  // Names are lower-cased before validation and de-duplication, so "A" and "a" collide and the
  // first is kept.
  for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
    const UTF8String name = ToLowerUtf8(UTF8String(member->name.GetString(), member->name.GetStringLength()));
    std::string error;
    if (!Event::ValidateTagName(name, &error)) {
      LOG_WARNG(L"Error while parsing 'tags' in section [" << section << L"]: " << Utf8ToWide(error)
                                                           << L" Ignoring tag.");
      continue;
    }
    if (name == kFieldTimestamp) {
      LOG_WARNG(L"Error while parsing 'tags' in section ["
                << section << L"]: '" << kFieldTimestamp
                << L"' is not allowed to use as field name. Ignoring tag.");
      continue;
    }
    if (HasTag(tags, name)) {
      LOG_WARNG(L"Ignoring duplicated tag: " << Utf8ToWide(name) << L" in section [" << section << L"].");
      continue;
    }
    tags.emplace_back(name, JsonToValue(member->value));
  }
  return tags;
}

EventAssembler::NameList EventAssemblerFactory::ParseExcludeFields(const std::wstring& text,
                                                                   const std::wstring& section) {
  EventAssembler::NameList names;
  // Names are split at ; or , and blanks around them are trimmed. A separator found where a name
  // should start warns as an empty field: "a,,b" warns once and yields a and b, while a single
  // trailing separator is silent.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const wchar_t c = text[pos];
    if (c == L';' || c == L',') {
      LOG_WARNG(L"Empty field in section [" << section << L"]. Ignoring field.");
      ++pos;
      continue;
    }
    if (IsBlank(c)) {
      ++pos;
      continue;
    }
    std::size_t end = text.find_first_of(L";,", pos);
    const std::size_t next = end == std::wstring::npos ? text.size() : end + 1;
    if (end == std::wstring::npos) end = text.size();
    while (end > pos && IsBlank(text[end - 1])) --end;
    const UTF8String name = ToLowerUtf8(WideToUtf8(text.substr(pos, end - pos)));
    pos = next;

    // Duplicates are dropped silently before validation, so a repeated invalid name warns only
    // once.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    std::string error;
    if (!Event::ValidateTagName(name, &error)) {
      LOG_WARNG(L"Error while parsing 'exclude_fields' in section [" << section << L"]: " << Utf8ToWide(error)
                                                                     << L" Ignoring the field.");
      continue;
    }
    if (name == kFieldTimestamp) {
      LOG_WARNG(L"Error while parsing 'exclude_fields' in section ["
                << section << L"]: Field " << kFieldTimestamp << L" cannot be excluded. Ignoring the field.");
      continue;
    }
    names.push_back(name);
  }
  return names;
}

// A null result means no filter, and errors also return null, so a malformed list leaves the
// section unfiltered on that key instead of rejecting events. Only string-typed expressions are
// refused after parsing.
ExprNode::Ptr EventAssemblerFactory::ParseListExpression(const std::wstring& key, const std::wstring& text,
                                                         const std::wstring& section) const {
  if (text.empty()) return ExprNode::Ptr();
  ExprNode::Ptr expression;
  try {
    std::wistringstream input(text);
    expression = ExprParser::Parse(expr_context_, input);
  } catch (const std::exception& e) {
    LOG_WARNG(L"Invalid '" << key << L"' value in section [" << section << L"]. " << Utf8ToWide(e.what()));
    return ExprNode::Ptr();
  }
  if (expression && expression->IsString()) {
    LOG_WARNG(L"Invalid '" << key << L"' value in section [" << section
                           << L"]. Expected boolean type expression.");
    return ExprNode::Ptr();
  }
  return expression;
}

int EventAssemblerFactory::ReadRawSyslog(const Config::Tree& section, const std::wstring& displayName) {
  // Returns -1 when the key is absent, otherwise 1 for true and 0 for false.
  if (section.find(kRawSyslogKey) == section.not_found()) return -1;
  return Config::ReadBool(ConfigBoolKeyParam{kRawSyslogKey, false, 2}, section, displayName, true) ? 1 : 0;
}

EventAssembler::TagList EventAssemblerFactory::MergeTags(const EventAssembler::TagList& base,
                                                         const EventAssembler::TagList& overrides) {
  // Overrides replace values in place, keeping base order, and new names are appended: (a,1),(b,2)
  // with (b,3),(c,4) gives (a,1),(b,3),(c,4).
  EventAssembler::TagList merged = base;
  for (const auto& tag : overrides) {
    auto it =
        std::find_if(merged.begin(), merged.end(), [&tag](const auto& t) { return t.first == tag.first; });
    if (it != merged.end()) {
      it->second = tag.second;
    } else {
      merged.push_back(tag);
    }
  }
  return merged;
}

EventAssembler::NameList EventAssemblerFactory::MergeExcludeFields(const EventAssembler::NameList& base,
                                                                   const EventAssembler::NameList& more) {
  // An order-preserving union with no duplicates, with base entries first.
  EventAssembler::NameList merged = base;
  for (const auto& name : more) {
    if (std::find(merged.begin(), merged.end(), name) == merged.end()) merged.push_back(name);
  }
  return merged;
}
