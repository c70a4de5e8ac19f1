/*
 * Builds named parsers from the configuration's parser sections and runs one on an event text.
 * configure resets the table to the built-in parsers, then walks each section through
 * configureParser, which resolves "base_parser" recursively, clones the base, lets the clone read
 * its options through a Configurator and stores it under its dotted full name. A per-section set
 * holds the names on the chain being built; whatever remains in it after a failure is disabled.
 * getParser wraps a built-in or stored parser in a ParseExecutor, whose Execute turns parsed
 * fields into event attributes. configure and getParser both hold mutex_, and sections_ is set
 * only while configure runs.
 */
#include "common/parsers/parser_manager.h"

#include <functional>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>

#include "common/parsers/auto_parser.h"
#include "common/parsers/clf_parser.h"
#include "common/parsers/csv_parser.h"
#include "common/parsers/json_parser.h"
#include "common/parsers/kvp_parser.h"
#include "common/parsers/ltsv_parser.h"
#include "common/parsers/regex_parser.h"
#include "common/parsers/syslog_parser.h"
#include "common/parsers/timestamp_format.h"
#include "common/parsers/timestamp_parser.h"
#include "common/utils/logger.h"
#include "common/utils/perf_counters.h"

namespace {

// '.' is rejected because it separates scope from name in a full name.
const wchar_t kInvalidNameChars[] = L".,;:{}~!@#$%^&*()?<>[]'\"";

bool DebugLevelOn() { return Logger::GetLevel() >= 1; }

// For example, name "ts" in scope "web" gives "web.ts", and an empty scope leaves the name as it
// is.
std::wstring FullName(const std::wstring& name, const std::wstring& scope) {
  return scope.empty() ? name : scope + L"." + name;
}

// The child of `node` whose key is `key` taken whole (a '.' in it does not split it).
const Config::Tree* FindChild(const Config::Tree& node, const std::wstring& key) {
  auto it = node.find(key);
  return it == node.not_found() ? nullptr : &it->second;
}

// For example, {"b","a"} gives 'a','b': set order, and no space after the comma.
std::wstring QuotedList(const std::set<std::wstring>& names) {
  std::wstring list;
  for (const std::wstring& name : names) {
    if (!list.empty()) list += L",";
    list += L"'" + name + L"'";
  }
  return list;
}

// std::less and std::less_equal give a total order even for unrelated pointers, which the built-in
// operators do not. end_included lets p sit one past the last byte, as an empty slice at the end
// of the text does.
bool Inside(const char* p, const UTF8String& text, bool end_included) {
  std::less_equal<const char*> not_after;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  return not_after(begin, p) && (end_included ? not_after(p, end) : std::less<const char*>()(p, end));
}

// Whether a slice lies wholly inside the text and its offset and length fit the 16-bit attribute fields.
bool Describable(boost::string_ref slice, const UTF8String& text, std::size_t& offset) {
  // Empty slices are rejected here; Execute places them itself.
  if (slice.empty() || !Inside(slice.data(), text, false)) return false;
  offset = static_cast<std::size_t>(slice.data() - text.data());
  // Compared against the remaining length so that offset + size cannot overflow.
  if (slice.size() > text.size() - offset) return false;
  return offset < Event::kNoPosition && slice.size() <= std::numeric_limits<std::uint16_t>::max();
}

}  // namespace

// std::call_once registers the built-ins exactly once, even when the first calls race.
void RegisterBuiltInParsers() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerBuiltInParser(L"csv", std::make_shared<CSVParser>());
    registerBuiltInParser(L"kvp", std::make_shared<KVParser>(false));
    registerBuiltInParser(L"ltsv", std::make_shared<LTSVParser>());
    registerBuiltInParser(L"json", std::make_shared<JSONParser>());
    registerBuiltInParser(L"timestamp", std::make_shared<TimestampValueParser>());
    registerBuiltInParser(L"auto", std::make_shared<AutoParser>());
    registerBuiltInParser(L"syslog", std::make_shared<SyslogParser>());
    registerBuiltInParser(L"clf", std::make_shared<CLFParser>());
    registerBuiltInParser(L"regex", std::make_shared<RegexParser>());
  });
}

// ---- ParseExecutor ----

Event::AttributeMap ParseExecutor::Execute(const UTF8String& text, std::string* failure) const {
  // One counter is shared by all executors; the timer adds each call's time to it.
  static TimeCounter counter("ParseExecutor::Execute", true);
  TimeCounter::ScopedTimer timer(counter);

  Event::AttributeMap result;
  // An executor without a parser yields an empty map.
  if (!parser_) return result;
  const BaseParser& parser = *parser_;
  try {
    ParsedFieldList fields = parser.parse(boost::string_ref(text), UTF8String());
    for (ParsedField& field : fields) {
      // A nameless field cannot be keyed, so it is dropped.
      if (field.name.empty()) {
        if (parser.debug()) {
          LOG_TRACE(L"Field without name returned by parser '" << parser.name() << L"'. Ignoring the field.");
        }
        continue;
      }
      // Only inserted fields count. A field rejected below does not block a later field with the
      // same name.
      if (result.count(field.name) != 0) continue;
      // The event time-stamp is taken only from a value of time type that the date library can
      // represent. A raw-text field, any other type and an unrepresentable time are each dropped.
      if (field.name == "timestamp") {
        if (field.value.IsEmpty()) {
          if (parser.debug()) {
            LOG_TRACE(L"Field 'timestamp' returned by parser '"
                      << parser.name()
                      << L"' has a string type instead of time type. Ignoring the field. To set the event "
                         L"time-stamp by the parsed 'timestamp' field value, please use 'field_decoder' "
                         L"option in the parser section to explicitly specify the field decoding by "
                         L"'timestamp' parser. ex. field_decoder = {\"timestamp\":\"timestamp\"}");
          }
          continue;
        }
        if (field.value.GetType() != Value::kTime) {
          if (parser.debug()) {
            LOG_TRACE(L"Field 'timestamp' returned by parser '"
                      << parser.name() << L"' has a " << Value::TypeName(field.value.GetType())
                      << L" type instead of time type. Ignoring the field.");
          }
          continue;
        }
        if (!IsRepresentableTime(field.value.ToTime())) {
          if (parser.debug()) {
            LOG_TRACE(L"Field 'timestamp' returned by parser '"
                      << parser.name() << L" is not a date-time. Ignoring the field.");
          }
          continue;
        }
      } else if (field.value.GetType() == Value::kTime) {
        // A time that the date library cannot take apart would fail the event where it is stored or sent.
        const boost::posix_time::ptime& time = boost::get<boost::posix_time::ptime>(field.value.GetVariant());
        // Special times such as not-a-date-time are kept for other fields. The 'timestamp' field
        // gets no such exemption.
        if (!time.is_special() && !IsRepresentableTime(time)) {
          if (parser.debug()) {
            LOG_TRACE(L"Field '" << Utf8ToWide(field.name) << L"' returned by parser '" << parser.name()
                                 << L"' holds a time out of range. Ignoring the field.");
          }
          continue;
        }
      }

      std::size_t offset = 0;
      const bool describable = Describable(field.slice, text, offset);
      Event::Attribute attribute;
      // A raw field keeps its text as a position into `text` when it fits, and as a copied string
      // otherwise. For example, with text "a=1 b=", an empty slice at offset 6 (the text end)
      // passes Inside with the end included and becomes an empty string at offset 6, length 0.
      if (field.value.IsEmpty()) {
        if (describable) {
          attribute = Event::Attribute(Value(), static_cast<std::uint16_t>(offset),
                                       static_cast<std::uint16_t>(field.slice.size()));
        } else if (!field.slice.empty()) {
          attribute = Event::Attribute(Value(UTF8String(field.slice.data(), field.slice.size())));
        } else if (field.slice.data() != nullptr && Inside(field.slice.data(), text, true) &&
                   static_cast<std::size_t>(field.slice.data() - text.data()) < Event::kNoPosition) {
          attribute = Event::Attribute(Value(UTF8String()),
                                       static_cast<std::uint16_t>(field.slice.data() - text.data()), 0);
        } else {
          attribute = Event::Attribute(Value(UTF8String()));
        }
      } else if (describable) {
        attribute = Event::Attribute(std::move(field.value), static_cast<std::uint16_t>(offset),
                                     static_cast<std::uint16_t>(field.slice.size()));
      } else {
        // A typed value whose slice cannot be described is stored with offset and length 0.
        attribute = Event::Attribute(std::move(field.value), 0, 0);
      }
      result.emplace(field.name, std::move(attribute));
    }
  } catch (const std::exception& e) {
    // Fields of a parse that failed half-way are not to be trusted: the entry goes on without any.
    result.clear();
    // An exception with an empty message is reported as "unknown error".
    if (failure != nullptr) {
      *failure = *e.what() != '\0' ? e.what() : "unknown error";
    } else if (DebugLevelOn()) {
      LOG_DEBUG(L"Parser execute throw exception: " << Utf8ToWide(e.what()));
    }
  }
  return result;
}

// ---- ParserManager::Configurator ----

class ParserManager::Configurator : public BaseParser::Configurator {
 public:
  // Built by configureParser for one definition. It holds references to the manager, the sections,
  // and the caller's chain set, so it must not outlive that call.
  Configurator(ParserManager& manager, const Config::Tree& sections, const std::wstring& name,
               const std::wstring& scope, std::set<std::wstring>& configuring)
      : manager_(manager),
        sections_(sections),
        name_(name),
        scope_(scope),
        full_name_(FullName(name, scope)),
        configuring_(configuring) {}

  bool getOption(const std::wstring& key, std::wstring& value) override {
    // Every key asked for is recorded, even an absent one, so optionsNotAskedFor reports only keys
    // that no code read.
    asked_.insert(key);
    const Config::Tree* option = FindChild(section(), key);
    if (option == nullptr) return false;
    value = option->data();
    if (DebugLevelOn()) LOG_DEBUG(L"Read '" << full_name_ << L"' parser option " << key << L" = " << value);
    return true;
  }

  // A nested parser goes through configureParser with the same scope and chain set, so references
  // between parsers get the same cycle check and caching.
  BaseParser::Ptr getParser(const std::wstring& name) override {
    return manager_.configureParser(name, scope_, configuring_);
  }

  // The section's keys that were never asked for, quoted and joined by ", ".
  std::wstring optionsNotAskedFor() const {
    std::wstring list;
    for (const auto& child : section()) {
      if (asked_.count(child.first) != 0) continue;
      if (!list.empty()) list += L", ";
      list += L"'" + child.first + L"'";
    }
    return list;
  }

 private:
  // The section is looked up by full name on each use. A missing section throws, and configure
  // logs that error.
  const Config::Tree& section() const {
    const Config::Tree* section = FindChild(sections_, full_name_);
    if (section == nullptr) {
      throw std::runtime_error(WideToUtf8(L"Unknown parser '" + name_ +
                                          L"'. Cannot find parser definition section [parser|" + full_name_ +
                                          L"]"));
    }
    return *section;
  }

  ParserManager& manager_;
  const Config::Tree& sections_;
  std::wstring name_;
  std::wstring scope_;
  std::wstring full_name_;
  std::set<std::wstring>& configuring_;
  std::set<std::wstring> asked_;
};

// ---- ParserManager ----

ParserManager::ParserManager() { RegisterBuiltInParsers(); }

// A function-local static, created on first use; C++11 makes that creation thread-safe.
ParserManager& ParserManager::Instance() {
  static ParserManager manager;
  return manager;
}

bool ParserManager::configure(const Config& config) { return configure(config.GetTree()); }

bool ParserManager::configure(const Config::Tree& tree) {
  boost::mutex::scoped_lock lock(mutex_);
  // Earlier definitions are dropped. Executors already handed out keep their parsers through the
  // shared pointer.
  parsers_ = builtInParsers();
  disabled_.clear();

  // Without a parser section only the built-ins remain, and the call still returns true.
  const Config::Tree* sections = FindChild(tree, L"parser");
  if (sections == nullptr) {
    if (DebugLevelOn()) {
      LOG_DEBUG(L"There isn't any <parser> section in the configuration. Only built in parsers are enabled.");
    }
    return true;
  }
  sections_ = sections;
  try {
    for (const auto& section : *sections) {
      const std::wstring& full_name = section.first;
      // A section disabled earlier in this pass, as part of a failed chain, is not retried.
      if (disabled_.count(full_name) != 0) continue;
      // Split at the last dot: "a.b.ts" gives scope "a.b" and name "ts".
      std::size_t dot = full_name.rfind(L'.');
      std::wstring scope = dot == std::wstring::npos ? std::wstring() : full_name.substr(0, dot);
      std::wstring name = dot == std::wstring::npos ? full_name : full_name.substr(dot + 1);
      const auto& built_in = builtInParsers();
      // A section named like a built-in, wholly or by its last part (as in [parser|web.csv]), is
      // skipped.
      if (built_in.count(full_name) != 0 || built_in.count(name) != 0) {
        LOG_ERROR(L"Parser name '" << full_name
                                   << L"' is defined as built-in parser, ignoring parser definition");
        continue;
      }
      // configureParser removes each name it finishes, so after an exception the set holds exactly
      // the chain that failed.
      std::set<std::wstring> configuring;
      try {
        configureParser(name, scope, configuring);
      } catch (const BaseParser::ConfigError& e) {
        e.report();
      } catch (const std::exception& e) {
        // The empty-message throw for a disabled parser stays silent here; only its chain is
        // disabled.
        if (*e.what() != '\0') LOG_ERROR(Utf8ToWide(e.what()));
      }
      if (!configuring.empty()) {
        LOG_WARNG(L"Disabling the following parsers: " << QuotedList(configuring));
        disabled_.insert(configuring.begin(), configuring.end());
      }
    }
  } catch (const std::exception& e) {
    LOG_ERROR(L"Unexpected exception: " << Utf8ToWide(e.what()));
  }
  // Cleared so that configureParser is not used with sections outside this pass.
  sections_ = nullptr;
  return true;
}

BaseParser::Ptr ParserManager::configureParser(const std::wstring& name, const std::wstring& scope,
                                               std::set<std::wstring>& configuring) {
  if (name.empty()) throw std::runtime_error("Parser name cannot be empty.");
  if (name.find_first_of(kInvalidNameChars) != std::wstring::npos) {
    throw std::runtime_error(WideToUtf8(L"Invalid parser name '" + name +
                                        L"'. Parser name cannot contain following characters: " +
                                        kInvalidNameChars + L"."));
  }
  const std::wstring full_name = FullName(name, scope);
  // The name is already on the chain being built, so a base refers back to it.
  if (configuring.count(full_name) != 0)
    throw std::runtime_error("Circular references detected while configuring parsers.");
  if (disabled_.count(full_name) != 0) throw std::runtime_error("");
  // Inside a scope, built-in names win over same-scope definitions. Unscoped built-ins are found
  // in parsers_, which configure seeded with them.
  if (!scope.empty()) {
    auto built_in = builtInParsers().find(name);
    if (built_in != builtInParsers().end()) return built_in->second;
  }
  // A definition already built in this pass is reused, so each one is configured at most once.
  auto known = parsers_.find(full_name);
  if (known != parsers_.end()) return known->second;

  // Inserted before the base is resolved, so a reference back to it trips the cycle check.
  configuring.insert(full_name);
  if (DebugLevelOn()) LOG_DEBUG(L"Reading configuration for '" << full_name << L"' parser.");

  Configurator configurator(*this, *sections_, name, scope, configuring);
  std::wstring base;
  // A present but empty value passes here and then fails the empty-name check in the recursive
  // call.
  if (!configurator.getOption(L"base_parser", base)) {
    throw std::runtime_error(
        WideToUtf8(L"'base_parser' key is unspecified or empty in section [parser|" + full_name + L"]"));
  }
  // The base is looked up in the same scope: for "web.ts" with base "myjson" that is "web.myjson"
  // or a built-in, never an unscoped definition.
  BaseParser::Ptr base_parser = configureParser(base, scope, configuring);
  // Cloned so the shared base parser and its other users stay unchanged.
  BaseParser::Ptr parser = base_parser->clone();
  parser->setName(full_name);
  try {
    parser->configure(configurator);
    parser->validate();
  } catch (const BaseParser::ConfigError& e) {
    // An error that already names its section, such as one from a nested parser, passes through
    // unchanged; any other error gets this section attached.
    if (!e.section().empty()) throw;
    throw BaseParser::ConfigError(e, L"parser|" + full_name);
  }
  // Unread options only cause a warning; the parser is still stored.
  std::wstring unknown = configurator.optionsNotAskedFor();
  if (!unknown.empty()) {
    LOG_WARNG(L"The following options in the [parser|"
              << full_name << L"] section are invalid or not applicable: " << unknown << L".");
  }
  // Removing the name on success is what keeps the set equal to the failed chain when a later step
  // throws.
  configuring.erase(full_name);
  parsers_[full_name] = parser;
  return parser;
}

std::unique_ptr<ParseExecutor> ParserManager::getParser(const std::wstring& name, const std::wstring& scope) {
  // An empty name returns null without logging anything.
  if (name.empty()) return nullptr;
  boost::mutex::scoped_lock lock(mutex_);
  BaseParser::Ptr parser;
  std::wstring key = name;
  // Built-in names resolve regardless of scope, and the log key stays the bare name.
  auto built_in = builtInParsers().find(name);
  if (built_in != builtInParsers().end()) {
    parser = built_in->second;
  } else {
    key = FullName(name, scope);
    auto it = parsers_.find(key);
    if (it == parsers_.end()) {
      if (disabled_.count(key) != 0) {
        LOG_WARNG(L"Cannot use parser '" << key << L"', because it's disabled.");
      } else {
        LOG_WARNG(L"Cannot find definition for parser '" << key << L"'.");
      }
      return nullptr;
    }
    parser = it->second;
  }
  try {
    // Checked again at hand-out, so a parser missing a required option gives null with that option
    // named.
    parser->validate();
  } catch (const BaseParser::ConfigError& e) {
    LOG_WARNG(L"Cannot use parser '" << key << L"', required configuration option '" << e.option()
                                     << L"' is missed.");
    return nullptr;
  }
  // Only FieldParser kinds can run over a whole event text; the others serve field_decoder.
  if (std::dynamic_pointer_cast<FieldParser>(parser) == nullptr) {
    LOG_ERROR(L"Parser '" << key << L"' can be used only within 'field_decoder' option.");
    return nullptr;
  }
  // The executor shares the parser, so it keeps working after the next configure replaces the
  // table.
  return std::unique_ptr<ParseExecutor>(new ParseExecutor(parser));
}
