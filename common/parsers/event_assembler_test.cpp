/*
 * Checks EventAssembler and EventAssemblerFactory end to end. Each fixture test loads an INI text
 * into a Config, rebuilds the factory's defaults from the common sections of the collector type
 * "filelog", creates the assembler of one [filelog|<name>] section, and assembles an entry with
 * three fixed collector fields. Results are compared as a map from field name to text, and a
 * rejected entry becomes the single key "rejected". The factory's parser lookup is a stub that
 * records each (name, scope) request, so parser choice is checked without the ParserManager. Only
 * the last test configures that process-wide manager, and it empties it again afterwards.
 */
#include "common/parsers/event_assembler.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/core/config.h"
#include "common/parsers/parser_manager.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::LogCapture;

// Splits the text at blanks into "name=value" words: each becomes a text field; a word "+name=value"
// becomes a string-typed field instead.
class PairParser : public FieldParser {
 public:
  Ptr clone() const override { return Ptr(new PairParser(*this)); }
  void validate() const override {}
  // Words are cut at single blanks. Two blanks in a row give an empty word, which has no '=' and
  // is skipped, so word[0] is only read on a non-empty word. "no pairs here" yields no fields at
  // all.
  ParsedFieldList doParse(boost::string_ref text) const override {
    ParsedFieldList fields;
    while (!text.empty()) {
      // With no further blank, end is npos: the word takes the rest of the text and the loop ends
      // on the emptied text.
      std::size_t end = text.find(' ');
      boost::string_ref word = text.substr(0, end);
      text = end == boost::string_ref::npos ? boost::string_ref() : text.substr(end + 1);
      std::size_t eq = word.find('=');
      if (eq == boost::string_ref::npos) continue;
      // "+k=v" copies the value into an owned string, so the field carries content rather than a
      // position in the event text.
      if (word[0] == '+') {
        fields.emplace_back(word.substr(1, eq - 1).to_string(), Value(word.substr(eq + 1).to_string()));
      } else {
        // The value stays a string_ref into the entry, so the event stores it as a slice. In "a=1
        // user=bob", user becomes start 9, length 3, as checked further down.
        fields.emplace_back(word.substr(0, eq).to_string(), word.substr(eq + 1));
      }
    }
    return fields;
  }
};

// Finds one field, then fails as a parser never should.
class ThrowingParser : public FieldParser {
 public:
  Ptr clone() const override { return Ptr(new ThrowingParser(*this)); }
  void validate() const override {}
  // The field added before the throw must not reach the event. The plain-text test expects no
  // "user" field after this parser fails.
  ParsedFieldList doParse(boost::string_ref text) const override {
    ParsedFieldList fields;
    fields.emplace_back("user", text);
    throw std::out_of_range("Year is out of valid range: 1400..9999");
  }
};

// The fields of an event as text, slices resolved.
std::map<std::string, std::string> FieldTexts(const Event& event) {
  std::map<std::string, std::string> texts;
  for (const auto& field : event.GetAttributes()) {
    const Event::Attribute& a = field.second;
    texts[field.first] = a.content.IsEmpty() && a.length != 0
                             ? event.GetText().substr(a.startPosition, a.length)
                             : a.content.ToUTF8String();
  }
  return texts;
}

// Built fresh on every call because AssembleEvent consumes the map by rvalue.
Event::AttributeMap CollectorFields() {
  Event::AttributeMap fields;
  fields["timestamp"] = Event::Attribute(Value(boost::posix_time::ptime(boost::gregorian::date(2024, 5, 1))));
  fields["hostname"] = Event::Attribute(Value("host1"));
  fields["filepath"] = Event::Attribute(Value("/var/log/a.log"));
  return fields;
}

// Builds the sections of an INI text and the factory of the collector type "filelog", whose parser lookup
// records its calls and answers with a PairParser for every name except "broken".
class AssemblerTest : public ::testing::Test {
 protected:
  // The config is replaced before ConfigureDefaults because the section list points into its tree.
  // config_ must then stay alive while Create reads the collector section from it.
  void Load(const std::string& ini) {
    config_.reset(new Config(UTF8String(ini)));
    factory_.ConfigureDefaults(EventAssemblerFactory::CommonSections(*config_, L"filelog"));
  }

  // The display name "filelog|<name>" is what the expected log messages quote as [filelog|web].
  std::unique_ptr<const EventAssembler> Create(const std::wstring& name = L"web") {
    // The reader drops empty sections: such a section is read as an empty node.
    static const Config::Tree empty;
    const Config::Tree* section = &empty;
    auto filelog = config_->GetTree().find(L"filelog");
    if (filelog != config_->GetTree().not_found()) {
      auto found = filelog->second.find(name);
      if (found != filelog->second.not_found()) section = &found->second;
    }
    return factory_.CreateAssembler(*section, L"filelog|" + name);
  }

  // Assembles `text` with the collector fields; empty when rejected.
  std::map<std::string, std::string> Assemble(const EventAssembler& assembler, const std::string& text,
                                              bool* accepted = nullptr) {
    // The equality check holds AssembleEvent to its contract: a rejection leaves `event` reset,
    // and an acceptance leaves it set.
    Event::Ptr event(new Event);
    bool ok = assembler.AssembleEvent(UTF8String(text), CollectorFields(), event);
    if (accepted) *accepted = ok;
    EXPECT_EQ(ok, event != nullptr);
    return ok ? FieldTexts(*event) : std::map<std::string, std::string>{{"rejected", ""}};
  }

  // Each (name, scope) pair the factory asks the lookup for, in order. Tests that check it clear
  // it first.
  std::vector<std::pair<std::wstring, std::wstring>> lookups_;
  // "throwing" gives a parser that fails on every entry. "broken" gives null, as a refused name
  // would. Every other name, such as "pairs", "g", "f" or "access", gives a PairParser.
  EventAssemblerFactory factory_{[this](const std::wstring& name, const std::wstring& scope) {
    lookups_.emplace_back(name, scope);
    std::unique_ptr<ParseExecutor> executor;
    if (name == L"throwing") {
      executor.reset(new ParseExecutor(std::make_shared<ThrowingParser>()));
    } else if (name != L"broken") {
      executor.reset(new ParseExecutor(std::make_shared<PairParser>()));
    }
    return executor;
  }};
  std::unique_ptr<Config> config_;
};

// The collector fields as FieldTexts renders them; the timestamp comes out in ISO form with a
// trailing Z.
const std::map<std::string, std::string> kCollectorTexts = {
    {"filepath", "/var/log/a.log"}, {"hostname", "host1"}, {"timestamp", "2024-05-01T00:00:00Z"}};

// Traced cases: a parsed filepath replaces the collector's ("/x"). "User" in an expression still
// finds the field "user". An undefined "severity" rejects under a whitelist but passes a
// blacklist. "text" reads the entry itself. 0 rejects while 0.0 passes. The blacklist sees "user"
// before exclude_fields removes it. A tag overrides the parsed user. hostname stays although
// listed in exclude_fields while filepath goes. raw_syslog=yes shows up as the field "+rawsyslog".
TEST_F(AssemblerTest, AssemblesEntriesThroughParserListsTagsAndExclusions) {
  struct Case {
    const char* options;  // keys of [filelog|web]
    const char* text;
    std::map<std::string, std::string> fields;  // {"rejected", ""} when rejected
  };
  auto with = [](std::map<std::string, std::string> extra) {
    auto fields = kCollectorTexts;
    for (auto& f : extra) fields[f.first] = f.second;
    return fields;
  };
  const std::map<std::string, std::string> rejected = {{"rejected", ""}};
  const Case cases[] = {
      {"", "user=bob", kCollectorTexts},
      {"parser=pairs", "user=bob filepath=/x", with({{"user", "bob"}, {"filepath", "/x"}})},
      {"parser=pairs", "no pairs here", kCollectorTexts},
      {"parser=pairs\nwhitelist=User == \"bob\"", "user=bob", with({{"user", "bob"}})},
      {"parser=pairs\nwhitelist=user == \"bob\"", "user=alice", rejected},
      {"whitelist=severity == 3", "x", rejected},
      {"blacklist=severity == 3", "x", kCollectorTexts},
      {"whitelist=text == \"plain entry\"", "plain entry", kCollectorTexts},
      {"whitelist=0", "x", rejected},
      {"whitelist=0.0", "x", kCollectorTexts},
      {"blacklist=1", "x", rejected},
      {"parser=pairs\nblacklist=user == \"bob\"\nexclude_fields=user", "user=bob", rejected},
      {"parser=pairs\nblacklist=user == \"bob\"\nexclude_fields=user", "user=alice", kCollectorTexts},
      {"parser=pairs\ntags={\"user\": \"tagged\", \"env\": 7}", "user=bob",
       with({{"user", "tagged"}, {"env", "7"}})},
      {"exclude_fields=filepath, hostname",
       "x",
       {{"hostname", "host1"}, {"timestamp", "2024-05-01T00:00:00Z"}}},
      {"parser=pairs\nraw_syslog=yes", "a=1", with({{"a", "1"}, {"+rawsyslog", "1"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + std::string(" / ") + c.text);
    // Load runs per case so no option of one case leaks into the next through the factory's
    // defaults.
    Load(std::string("[filelog|web]\n") + c.options + "\n");
    EXPECT_EQ(Assemble(*Create(), c.text), c.fields);
  }
}

// A tag replacing a parsed field drops the field's slice. kNoPosition with length 0 makes readers
// take the tag's content, not text at the old position.
TEST_F(AssemblerTest, TagReplacesParsedFieldWithoutPosition) {
  Load("[filelog|web]\nparser=pairs\ntags={\"user\": \"tagged\"}\n");
  Event::Ptr event(new Event);
  ASSERT_TRUE(Create()->AssembleEvent("user=bob", CollectorFields(), event));
  const Event::Attribute user = event->GetAttribute("user");
  EXPECT_EQ(user.content, Value("tagged"));
  EXPECT_EQ(user.startPosition, Event::kNoPosition);
  EXPECT_EQ(user.length, 0);
}

// Positions count bytes from the entry start: "a=1 " is four bytes and "user=" five more, so "bob"
// starts at 9.
TEST_F(AssemblerTest, ParsedFieldKeepsItsSliceOfTheEventText) {
  Load("[filelog|web]\nparser=pairs\n");
  Event::Ptr event(new Event);
  ASSERT_TRUE(Create()->AssembleEvent("a=1 user=bob", CollectorFields(), event));
  EXPECT_EQ(event->GetText(), "a=1 user=bob");
  const Event::Attribute user = event->GetAttribute("user");
  EXPECT_TRUE(user.content.IsEmpty());
  EXPECT_EQ(user.startPosition, 9);
  EXPECT_EQ(user.length, 3);
}

// Empty text bypasses the parser and leaves only collector fields. The notice appears at level 1
// but not at level 0, and the level is reset so later tests start quiet.
TEST_F(AssemblerTest, EmptyTextSkipsTheParserAndSaysSoOnlyWhenDebugging) {
  Load("[filelog|web]\nparser=pairs\n");
  auto assembler = Create();
  const std::string message =
      "Collector doesn't provide message text. Will not execute parser for this event.";
  for (unsigned level : {0u, 1u}) {
    Logger::SetLevel(level);
    LogCapture log;
    EXPECT_EQ(Assemble(*assembler, ""), kCollectorTexts);
    EXPECT_EQ(log.Contains(message), level == 1) << level;
  }
  Logger::SetLevel(0);
}

// At level 0 the same failures happen silently: the whitelist still rejects and the blacklist
// still accepts. Only level 2 adds the two messages.
TEST_F(AssemblerTest, ListEvaluationErrorsAreLoggedOnlyAtTheHighestDebugLevel) {
  Load("[filelog|web]\nwhitelist=severity == 3\n[filelog|black]\nblacklist=severity == 3\n");
  auto white = Create();
  auto black = Create(L"black");
  for (unsigned level : {0u, 2u}) {
    Logger::SetLevel(level);
    LogCapture log;
    bool accepted = true;
    Assemble(*white, "x", &accepted);
    EXPECT_FALSE(accepted);
    Assemble(*black, "x", &accepted);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(
        log.Contains("White list expression evaluation throws exception: undefined identifier severity"),
        level == 2);
    EXPECT_EQ(
        log.Contains("Black list expression evaluation throws exception: undefined identifier severity"),
        level == 2);
  }
  Logger::SetLevel(0);
}

// The slice of "bad" starts at 50 in a 3-byte text, so reading it throws std::out_of_range.
// AssembleEvent handles that like any list error: the whitelist section rejects (false) and the
// blacklist section accepts (true), and neither call throws.
TEST_F(AssemblerTest, SliceBeyondTheTextFailsTheListsInsteadOfTheCall) {
  Load("[filelog|web]\nwhitelist=bad == \"x\"\n[filelog|black]\nblacklist=bad == \"x\"\n");
  for (auto name : {L"web", L"black"}) {
    Event::AttributeMap fields = CollectorFields();
    fields["bad"] = Event::Attribute(Value(), 50, 3);
    Event::Ptr event(new Event);
    EXPECT_EQ(Create(name)->AssembleEvent("abc", std::move(fields), event), std::wstring(name) == L"black");
  }
}

// The 65-character name is lost while the call still succeeds with the other collector fields
// intact.
TEST_F(AssemblerTest, OverlongCollectorFieldIsDroppedByTheEvent) {
  Load("[filelog|web]\n");
  Event::AttributeMap fields = CollectorFields();
  fields[std::string(65, 'a')] = Event::Attribute(Value("x"));
  Event::Ptr event(new Event);
  ASSERT_TRUE(Create()->AssembleEvent("x", std::move(fields), event));
  EXPECT_EQ(FieldTexts(*event), kCollectorTexts);
}

// Unsigned 0, 0.0, -1 and the empty string all count as true; only the empty Value and signed 0 do
// not.
TEST(EventAssemblerTruthTest, OnlyEmptyAndSignedZeroAreFalse) {
  EXPECT_FALSE(EventAssembler::IsTrue(Value()));
  EXPECT_FALSE(EventAssembler::IsTrue(Value(std::int64_t{0})));
  for (const Value& v : {Value(std::int64_t{-1}), Value(std::uint64_t{0}), Value(0.0), Value("")}) {
    EXPECT_TRUE(EventAssembler::IsTrue(v)) << Value::TypeName(v.GetType());
  }
}

// ---------------------------------------------------------------------------------------------------------
// Options

std::vector<std::string> TagTexts(const EventAssembler::TagList& tags) {
  std::vector<std::string> texts;
  for (const auto& tag : tags) {
    texts.push_back(tag.first + "=" + Value::TypeName(tag.second.GetType()) + ":" +
                    tag.second.ToUTF8String());
  }
  return texts;
}

// Tags merge by name, and a later section's value keeps the earlier position: b stays second with
// 3. [common|journaldlog] is ignored for a filelog collector. Exclusions keep first appearance and
// drop repeats, so p, q + r, p + s, q gives p, q, r, s; both ',' and ';' separate.
TEST_F(AssemblerTest, TagsAndExclusionsCombineCommonSectionsInOrder) {
  Load(
      "[common|global]\ntags={\"a\": \"1\", \"b\": \"2\"}\nexclude_fields=p, q\n"
      "[common|filelog]\ntags={\"b\": \"3\"}\nexclude_fields=r;p\n"
      "[common|journaldlog]\ntags={\"j\": 1}\n"
      "[filelog|web]\ntags={\"c\": 4}\nexclude_fields=s,q\n");
  auto assembler = Create();
  EXPECT_EQ(TagTexts(assembler->tags()),
            (std::vector<std::string>{"a=string:1", "b=string:3", "c=unsigned:4"}));
  EXPECT_EQ(assembler->excludedFields(), (EventAssembler::NameList{"p", "q", "r", "s"}));

  // Defaults never carry over to the next configuration.
  factory_.ConfigureDefaults({});
  EXPECT_TRUE(factory_.defaultTags().empty());
  EXPECT_TRUE(factory_.defaultExcludedFields().empty());
  EXPECT_EQ(TagTexts(Create()->tags()), (std::vector<std::string>{"c=unsigned:4"}));
}

// JSON true and false become integers 1 and 0, and null becomes an empty Value. Names are
// lower-cased, and of "X" and "x" the first stays. One object or array value drops every tag,
// while a refused name drops only its own tag.
TEST(EventAssemblerOptionsTest, ParseTags) {
  struct Case {
    const wchar_t* text;
    std::vector<std::string> tags;
    const char* message;  // a logged message, or ""
  };
  const Case cases[] = {
      {L"", {}, ""},
      {L"{\"s\": \"v\", \"d\": 1.5, \"n\": -3, \"u\": 3, \"t\": true, \"f\": false, \"z\": null}",
       {"s=string:v", "d=double:1.5", "n=integer:-3", "u=unsigned:3", "t=integer:1", "f=integer:0",
        "z=empty:"},
       ""},
      {L"{\"X\": 1, \"x\": 2}", {"x=unsigned:1"}, "Ignoring duplicated tag: x in section [filelog|web]."},
      {L"{\"a\": {\"b\": 1}, \"c\": 2}",
       {},
       "Invalid 'tags' value in section [filelog|web]. Tag value cannot be object or array type. Ignoring "
       "'tags'."},
      {L"[1, 2]",
       {},
       "Invalid 'tags' value in section [filelog|web]. Tags must be defined in JSON format. Ex: tags = "
       "{\"tag1_name\" : \"tag1_value\", \"tag2_name\" : \"tag2_value\"} . Ignoring 'tags'."},
      {L"{\"a\": }", {}, "Improper JSON encoded 'tags' in section [filelog|web],"},
      {L"{\"timestamp\": 1, \"ok\": 1}",
       {"ok=unsigned:1"},
       "Error while parsing 'tags' in section [filelog|web]: 'timestamp' is not allowed to use as field "
       "name. "
       "Ignoring tag."},
      {L"{\"Text\": 1}",
       {},
       "Error while parsing 'tags' in section [filelog|web]: 'text' is not allowed to use as field name. "
       "Ignoring "
       "tag."},
      {L"{\"1a\": 1}",
       {},
       "Error while parsing 'tags' in section [filelog|web]: '1a' is not a valid field name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    LogCapture log;
    EXPECT_EQ(TagTexts(EventAssemblerFactory::ParseTags(c.text, L"filelog|web")), c.tags);
    // A case with no message also demands that nothing at all is logged.
    if (*c.message) {
      EXPECT_TRUE(log.Contains(c.message));
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// The message repeats the offending text on its own indented line. The last 17 characters are
// exactly " Ignoring 'tags'.".
TEST(EventAssemblerOptionsTest, MalformedTagsPointAtTheFault) {
  LogCapture log;
  EventAssemblerFactory::ParseTags(L"{\"a\": }", L"filelog|web");
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string message = log.Lines()[0].message;
  EXPECT_NE(message.find("\n    {\"a\": }\n"), std::string::npos) << message;
  EXPECT_NE(message.find("Invalid value."), std::string::npos) << message;
  EXPECT_EQ(message.substr(message.size() - 17), " Ignoring 'tags'.");
}

// 300000 opening brackets must end as an ordinary "Improper JSON" refusal with no tags.
TEST(EventAssemblerOptionsTest, DeeplyNestedTagsAreRefusedWithoutExhaustingTheStack) {
  LogCapture log;
  EXPECT_TRUE(EventAssemblerFactory::ParseTags(std::wstring(300000, L'['), L"filelog|web").empty());
  EXPECT_TRUE(log.Contains("Improper JSON encoded 'tags' in section [filelog|web],"));
}

// Blanks around a name are trimmed but a blank inside one is refused. Names are lower-cased and
// repeats dropped ("A;a,B" gives a, b). An empty item before a separator is logged, while a blank
// tail after the last separator is dropped silently, as "a; " shows.
TEST(EventAssemblerOptionsTest, ParseExcludeFields) {
  const std::string empty = "Empty field in section [filelog|web]. Ignoring field.";
  struct Case {
    const wchar_t* text;
    EventAssembler::NameList names;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {L"a, b  ", {"a", "b"}, {}},
      {L",a, b;;", {"a", "b"}, {empty, empty}},
      {L"a; ", {"a"}, {}},
      {L"A;a,B", {"a", "b"}, {}},
      {L"TimeStamp",
       {},
       {"Error while parsing 'exclude_fields' in section [filelog|web]: Field timestamp cannot be excluded. "
        "Ignoring the field."}},
      {L"text;x",
       {"x"},
       {"Error while parsing 'exclude_fields' in section [filelog|web]: 'text' is not allowed to use as "
        "field "
        "name. Ignoring the field."}},
      {L"a b",
       {},
       {"Error while parsing 'exclude_fields' in section [filelog|web]: 'a b' is not a valid field name. "
        "Field "
        "name can contain letters, decimal digits or underscore character only. Ignoring the field."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    LogCapture log;
    EXPECT_EQ(EventAssemblerFactory::ParseExcludeFields(c.text, L"filelog|web"), c.names);
    // Every logged line is collected, so an extra or reordered message fails the case.
    std::vector<std::string> messages;
    for (const auto& line : log.Lines()) messages.push_back(line.message);
    EXPECT_EQ(messages, c.messages);
  }
}

// A name in both options is warned about, taken out of the tags, and kept out of the event; the
// other tag is unaffected.
TEST_F(AssemblerTest, NameInTagsAndExclusionsIsExcluded) {
  Load("[common|global]\ntags={\"env\": \"prod\", \"dc\": \"x\"}\n[filelog|web]\nexclude_fields=env\n");
  LogCapture log;
  auto assembler = Create();
  EXPECT_TRUE(
      log.Contains("Field 'env' specified in both 'tags' and 'exclude_fields' options, and will be excluded "
                   "from events."));
  EXPECT_EQ(TagTexts(assembler->tags()), (std::vector<std::string>{"dc=string:x"}));
  auto fields = Assemble(*assembler, "x");
  EXPECT_EQ(fields.count("env"), 0u);
  EXPECT_EQ(fields.count("dc"), 1u);
}

// The section's parser key beats [common|filelog], which beats [common|global]. An empty value at
// either level means no parser and no lookup. A section name "web.apache" is looked up with scope
// "web", and a name without a dot with an empty scope.
TEST_F(AssemblerTest, ParserNameComesFromTheSectionOrTheCommonSections) {
  struct Case {
    const char* ini;
    const wchar_t* section;
    std::vector<std::pair<std::wstring, std::wstring>> lookups;
  };
  const Case cases[] = {
      {"[common|global]\nparser=g\n[filelog|web]\n", L"web", {{L"g", L""}}},
      {"[common|global]\nparser=g\n[common|filelog]\nparser=f\n[filelog|web]\n", L"web", {{L"f", L""}}},
      {"[common|global]\nparser=g\n[common|filelog]\nparser=\n[filelog|web]\n", L"web", {}},
      {"[common|global]\nparser=g\n[filelog|web]\nparser=\n", L"web", {}},
      {"[filelog|web.apache]\nparser=access\n", L"web.apache", {{L"access", L"web"}}},
      {"[filelog|web]\nparser=access\n", L"web", {{L"access", L""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    lookups_.clear();
    Load(c.ini);
    auto assembler = Create(c.section);
    EXPECT_EQ(lookups_, c.lookups);
    EXPECT_EQ(assembler->parseExecutor() != nullptr, !c.lookups.empty());
  }
}

// The section's value beats both common ones, and "YES" counts as yes. A missing key takes the
// common value. An unreadable "maybe" logs and falls to no, even with yes in [common|global]. Each
// case must have at most one "+rawsyslog" tag.
TEST_F(AssemblerTest, RawSyslogSwitch) {
  struct Case {
    const char* ini;
    bool tagged;
    const char* message;
  };
  const Case cases[] = {
      {"[common|global]\nraw_syslog=yes\n[common|filelog]\nraw_syslog=YES\n[filelog|web]\nraw_syslog=no\n",
       false, ""},
      {"[common|global]\nraw_syslog=1\n[filelog|web]\n", true, ""},
      {"[common|global]\nraw_syslog=yes\n[filelog|web]\nraw_syslog=maybe\n", false,
       "Invalid value for key 'raw_syslog' in section [filelog|web]. Only 'yes', 1, 'no' or 0 are "
       "acceptable. "
       "Using default: no"},
      {"[common|global]\nraw_syslog=no\n[filelog|web]\n", false, ""},
      {"[common|global]\nraw_syslog=yes\n[filelog|web]\nraw_syslog=yes\ntags={\"a\": 1}\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    LogCapture log;
    Load(c.ini);
    const auto tags = TagTexts(Create()->tags());
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "+rawsyslog=integer:1"), c.tagged ? 1 : 0);
    if (*c.message) {
      EXPECT_TRUE(log.Contains(c.message));
    }
    // No case may log a "Read config param" line.
    EXPECT_FALSE(log.Contains("Read config param"));
  }
}

// A non-boolean expression, an incomplete one and one with trailing tokens are each logged and
// dropped, leaving the assembler with neither list.
TEST_F(AssemblerTest, InvalidListsAreDropped) {
  struct Case {
    const char* options;
    const char* message;
  };
  const Case cases[] = {
      {"whitelist=\"just text\"",
       "Invalid 'whitelist' value in section [filelog|web]. Expected boolean type expression."},
      {"blacklist=a ==", "Invalid 'blacklist' value in section [filelog|web]. "},
      {"whitelist=a == 1 b",
       "Invalid 'whitelist' value in section [filelog|web]. End of expression expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    LogCapture log;
    Load(std::string("[filelog|web]\n") + c.options + "\n");
    auto assembler = Create();
    EXPECT_TRUE(log.Contains(c.message));
    EXPECT_FALSE(assembler->whitelist());
    EXPECT_FALSE(assembler->blacklist());
  }
}

// A parser that fails on one entry costs that entry its parsed fields, nothing more: it goes on as plain
// text with the collector's fields and tags, the lists still apply, and an error names the section.
TEST_F(AssemblerTest, EntryThatItsParserFailsOnGoesOnAsPlainText) {
  // The debug level is lifted for this scope so the rate-limited error is certain to be logged.
  testing_util::DebugLevel unlimited;  // the error is rate-limited
  LogCapture log;
  Load("[filelog|web]\nparser=throwing\ntags={\"env\": \"prod\"}\n");
  auto assembler = Create();
  auto expected = kCollectorTexts;
  expected["env"] = "prod";
  // The tag env still applies, but "user", added by the parser before it threw, is absent.
  EXPECT_EQ(Assemble(*assembler, "user=bob"), expected);
  EXPECT_TRUE(
      log.Contains("Section [filelog|web]: the parser failed on an entry, which goes on as plain text "
                   "without parsed fields: Year is out of valid range: 1400..9999"));

  // With no parsed "user", the whitelist fails to evaluate and rejects. A whitelist on "text"
  // still matches.
  Load("[filelog|web]\nparser=throwing\nwhitelist=user == \"bob\"\n");
  EXPECT_EQ(Assemble(*Create(), "user=bob"), (std::map<std::string, std::string>{{"rejected", ""}}));
  Load("[filelog|web]\nparser=throwing\nwhitelist=text == \"user=bob\"\n");
  EXPECT_EQ(Assemble(*Create(), "user=bob"), kCollectorTexts);
}

// The refused parser leaves no executor, but the blacklist is kept. The warning about filters
// appears only when the section has a list.
TEST_F(AssemblerTest, RefusedParserWithListsWarnsAndKeepsTheLists) {
  const std::string warning =
      "Filter may not function properly for section [filelog|web] due to parser misconfiguration.";
  {
    LogCapture log;
    Load("[filelog|web]\nparser=broken\nblacklist=a == 1\n");
    auto assembler = Create();
    EXPECT_TRUE(log.Contains(warning));
    EXPECT_TRUE(assembler->blacklist());
    EXPECT_FALSE(assembler->parseExecutor());
  }
  {
    LogCapture log;
    Load("[filelog|web]\nparser=broken\n");
    Create();
    EXPECT_FALSE(log.Contains(warning));
  }
}

}  // namespace

namespace {

// The default constructor resolves "pairs" through ParserManager, here an ltsv parser reading
// tab-separated name:value pairs. The manager is emptied at the end so no other test sees this
// parser.
TEST(EventAssemblerFactoryTest, DefaultFactoryTakesParsersFromTheParserManager) {
  Config config(UTF8String("[parser|pairs]\nbase_parser=ltsv\n[filelog|web]\nparser=pairs\n"));
  ParserManager::Instance().configure(config);
  EventAssemblerFactory factory;
  auto assembler =
      factory.CreateAssembler(config.GetTree().find(L"filelog")->second.find(L"web")->second, L"filelog|web");
  ASSERT_TRUE(assembler->parseExecutor());
  Event::Ptr event(new Event);
  ASSERT_TRUE(assembler->AssembleEvent("a:1\tb:two", CollectorFields(), event));
  EXPECT_EQ(FieldTexts(*event).at("b"), "two");
  ParserManager::Instance().configure(Config(UTF8String()));
}

}  // namespace
