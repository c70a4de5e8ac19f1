/*
 * Implements the json field parser. configure turns the fields option into a list of paths.
 * doParse runs rapidjson's iterative in-situ reader over a copy of the entry, with numbers
 * delivered as text, and Walker handles its events. Walker keeps one frame per open object or
 * array to build each leaf's name and path, asks isWanted whether the path is selected, and
 * appends the leaf with a slice into the caller's entry. Slices are located by a cursor moving
 * through the entry, because rapidjson's pointers refer to the copy. A syntax error discards all
 * fields and, in debug mode, logs an excerpt.
 */
#include "common/parsers/json_parser.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstring>
#include <limits>
#include <locale>

#include "common/core/event.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/parser_hints.h"
#include "common/utils/text_conv.h"

namespace {

bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

BaseParser::ConfigError FieldsError(const char* explanation) {
  return BaseParser::ConfigError(L"Error in ", L"fields", explanation);
}

// Matches a requested component against a document component.
bool ComponentMatches(const std::string& requested, const std::string& actual) {
  // A trailing # stands for any run of ASCII letters and digits after the prefix. d# matches d, d0
  // and d12 but not d_x, and a lone # matches any such component.
  if (!requested.empty() && requested.back() == '#') {
    const std::size_t prefix = requested.size() - 1;
    if (actual.compare(0, prefix, requested, 0, prefix) != 0 || actual.size() < prefix) return false;
    for (std::size_t i = prefix; i < actual.size(); ++i) {
      if (!IsAsciiLetterOrDigit(actual[i])) return false;
    }
    return true;
  }
  return requested == actual;
}

// The SAX handler that walks the document and collects the taken leaves. Strings and numbers are read in
// situ from a copy of the entry, so a decoded string starts where its raw text starts in the entry.
const std::size_t kMaxDepth = 512;

// rapidjson calls these handlers in document order; a handler returning false stops the parse with
// an error.
class Walker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Walker> {
 public:
  Walker(const JSONParser& parser, bool all_fields, boost::string_ref entry, const char* buffer,
         ParsedFieldList& fields)
      : parser_(parser), all_fields_(all_fields), entry_(entry), buffer_(buffer), fields_(fields) {}

  // null, true and false are 4, 4 and 5 bytes long in the entry. Their slices are taken by length,
  // because no text is passed for them.
  bool Null() { return Word(4); }
  bool Bool(bool value) { return Word(value ? 4 : 5); }
  // Numbers are delivered as strings, so every number reaches RawNumber instead of these handlers.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(std::int64_t) { return true; }
  bool Uint64(std::uint64_t) { return true; }
  bool Double(double) { return true; }

  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    // The pointer passed in refers to the local copy, so the raw text is found in the entry
    // instead, where the slice stays valid after doParse returns.
    boost::string_ref raw = NextScalar(length);
    Target target;
    if (!NextValue(target, false)) return true;
    std::string text(raw.data(), raw.size());
    // A number with a fraction or exponent stays a text field. An integer becomes int64, or uint64
    // when it is above the int64 maximum.
    bool integer = text.find_first_of(".eE") == std::string::npos;
    if (integer) {
      try {
        std::size_t used = 0;
        if (text[0] == '-') {
          long long number = std::stoll(text, &used);
          if (used == text.size()) {
            Take(target.name, Value(static_cast<std::int64_t>(number)), raw);
            return true;
          }
        } else {
          unsigned long long number = std::stoull(text, &used);
          if (used == text.size()) {
            // 18446744073709551615 does not fit int64 and is stored as uint64.
            // 123456789012345678901234 makes stoull throw, so it ends as text below.
            if (number <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
              Take(target.name, Value(static_cast<std::int64_t>(number)), raw);
            } else {
              Take(target.name, Value(static_cast<std::uint64_t>(number)), raw);
            }
            return true;
          }
        }
      } catch (const std::exception&) {
        // Beyond the 64-bit range: kept as text.
      }
    }
    Take(target.name, Value(), raw);
    return true;
  }

  bool String(const char* str, rapidjson::SizeType length, bool) {
    boost::string_ref raw = StringSlice(str);
    Target target;
    if (!NextValue(target, false)) return true;
    // In-situ decoding writes the decoded string where its raw text began, so the lengths differ
    // only when escapes were decoded. Then the field carries the decoded copy; otherwise it
    // carries just the raw slice. For a\"b the raw text is 4 bytes and the decoded text is 3.
    if (raw.size() != length) {
      Take(target.name, Value(UTF8String(str, length)), raw);
    } else {
      Take(target.name, Value(), raw);
    }
    return true;
  }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    // Called even when the key is ignored, so that the cursor moves past the key before the next
    // number or word is looked for.
    StringSlice(str);
    if (skip_depth_ > 0) return true;
    Frame& frame = frames_.back();
    std::string member(str, length);
    // Names join with underscores: member b inside a gives a_b, and a top-level member keeps its
    // own name.
    UTF8String name = frame.name.empty() ? member : frame.name + "_" + member;
    std::string reason;
    // A rejected name marks the member's value to be skipped, and a container that starts next is
    // skipped whole.
    pending_.skip = !Event::ValidateFieldName(name, &reason);
    if (pending_.skip) {
      if (parser_.debug()) {
        LOG_WARNG_RL(L"Skipping value with invalid field name: " << Utf8ToWide(reason));
      }
      return true;
    }
    pending_.name = std::move(name);
    // The member's path extends its container's path. holder and holder_base are kept so that, if
    // the value is an array, its elements get paths ending in b0, b1 and so on.
    pending_.path = frame.path;
    pending_.path.push_back(std::move(member));
    pending_.holder = pending_.path.back();
    pending_.holder_base.assign(frame.path.begin(), frame.path.end());
    return true;
  }

  bool StartObject() { return StartContainer(false); }
  bool StartArray() { return StartContainer(true); }
  bool EndObject(rapidjson::SizeType) { return EndContainer(); }
  bool EndArray(rapidjson::SizeType) { return EndContainer(); }

  bool topLevelScalar() const { return top_level_scalar_; }

 private:
  // One open container. The root frame keeps an empty name and path, so its members are named
  // without a prefix.
  struct Frame {
    bool array = false;
    UTF8String name;  // the container's field name; children are named from it
    JSONParser::Path path;
    // Arrays: an element's path is holder_base followed by holder and the element's index.
    JSONParser::Path holder_base;
    std::string holder;
    std::size_t index = 0;
  };
  struct Target {
    UTF8String name;
    JSONParser::Path path;
    JSONParser::Path holder_base;
    std::string holder;
  };
  // Set by Key and consumed by the member's value in NextValue.
  struct Pending {
    bool skip = false;
    UTF8String name;
    JSONParser::Path path;
    JSONParser::Path holder_base;
    std::string holder;
  };

  boost::string_ref Slice(std::size_t start, std::size_t length) const {
    if (start > entry_.size()) return boost::string_ref();
    return entry_.substr(start, length);
  }

  // Where the next value goes. False when it is to be skipped (with everything below it for a container).
  bool NextValue(Target& target, bool container) {
    if (skip_depth_ > 0) return false;
    if (frames_.empty()) {
      // A scalar outside any container is never taken; the flag lets doParse warn about it.
      if (!container) top_level_scalar_ = true;
      return !container ? false : true;
    }
    Frame& frame = frames_.back();
    if (frame.array) {
      const std::size_t index = frame.index++;
      // An element is named after its array with the index appended (tags gives tags0), and
      // elements of a top-level array are named _0, _1. The last path component is the holder plus
      // the index, so element 1 of d has the path [d1].
      target.name =
          (frame.name.empty() && frames_.size() == 1 ? UTF8String("_") : frame.name) + std::to_string(index);
      target.path = frame.holder_base;
      target.path.push_back(frame.holder + std::to_string(index));
      target.holder_base = frame.holder_base;
      target.holder = frame.holder;
      // Array elements, containers included, are filtered by path, so an element is entered only
      // when some requested path can reach it.
      return all_fields_ || parser_.isWanted(target.path);
    }
    if (pending_.skip) return false;
    target.name = std::move(pending_.name);
    target.path = std::move(pending_.path);
    target.holder_base = std::move(pending_.holder_base);
    target.holder = std::move(pending_.holder);
    // Object members that are containers are always entered, since a requested path may lie below
    // them; leaves must be wanted.
    return container || all_fields_ || parser_.isWanted(target.path);
  }

  bool StartContainer(bool array) {
    // Names grow with every level: a bound keeps a deeply nested line from costing quadratic time.
    if (frames_.size() + static_cast<std::size_t>(skip_depth_) >= kMaxDepth) return false;
    Target target;
    if (!NextValue(target, true)) {
      // The whole container is skipped. The counter pairs with EndContainer, so nothing inside is
      // taken.
      ++skip_depth_;
      return true;
    }
    Frame frame;
    frame.array = array;
    if (!frames_.empty()) {
      frame.name = target.name;
      frame.path = target.path;
      frame.holder_base = target.holder_base;
      frame.holder = target.holder;
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  bool EndContainer() {
    // Skipped containers always lie inside the innermost open frame, so they are closed first.
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else if (!frames_.empty()) {
      frames_.pop_back();
    }
    return true;
  }

  bool Word(std::size_t length) {
    boost::string_ref raw = NextScalar(length);
    Target target;
    if (!NextValue(target, false)) return true;
    Take(target.name, Value(), raw);
    return true;
  }

  // The raw text of a number or word of `length` bytes: only blanks and structural characters stand
  // between the end of the previous scalar and its start.
  boost::string_ref NextScalar(std::size_t length) {
    while (cursor_ < entry_.size() && std::strchr(" \t\r\n,:[]{}", entry_[cursor_]) != nullptr) ++cursor_;
    // Starting from the cursor skips separators, so for ': 12 ,' the slice is 12; the cursor then
    // moves past it.
    boost::string_ref raw = Slice(cursor_, length);
    cursor_ += raw.size();
    return raw;
  }

  // The raw text between the quotes of a string decoded in situ at `decoded`.
  boost::string_ref StringSlice(const char* decoded) {
    // The decoded text's offset in the buffer equals the raw text's offset in the entry.
    const std::size_t start = static_cast<std::size_t>(decoded - buffer_);
    std::size_t end = start;
    while (end < entry_.size() && entry_[end] != '"') end += entry_[end] == '\\' ? 2 : 1;
    // A backslash as the last byte steps past the end, so the end is clamped.
    if (end > entry_.size()) end = entry_.size();
    cursor_ = end + 1;
    return Slice(start, end - start);
  }

  void Take(const UTF8String& name, Value value, boost::string_ref slice) {
    fields_.emplace_back(name, std::move(value), slice);
  }

  const JSONParser& parser_;
  const bool all_fields_;
  boost::string_ref entry_;
  const char* buffer_;
  ParsedFieldList& fields_;
  std::vector<Frame> frames_;
  Pending pending_;
  int skip_depth_ = 0;
  bool top_level_scalar_ = false;
  std::size_t cursor_ = 0;  // just after the last scalar read
};

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

std::wstring ExcerptText(const std::string& bytes) { return Utf8ToWide(bytes); }

void LogSyntaxError(const BaseParser& parser, boost::string_ref entry, rapidjson::ParseErrorCode code,
                    std::size_t offset) {
  std::wstring hint =
      static_cast<int>(code) <= 17 ? Utf8ToWide(rapidjson::GetParseError_En(code)) : L"Unknown error.";
  std::string excerpt;
  std::size_t column = 0;
  // Near the start, the excerpt is the text before the error followed by "...". With no line break
  // in the entry, the marker sits at the offset itself: offset 10 shows 9 bytes and marks column
  // 10. A line break sets the column to 0.
  if (offset <= 160) {
    boost::string_ref head = entry.substr(0, offset > 0 ? offset - 1 : 0);
    excerpt.assign(head.data(), head.size());
    excerpt += "...";
    column = entry.find_first_of("\r\n") == boost::string_ref::npos ? offset : 0;
  } else {
    // Further in, the excerpt is the 159 bytes before the error, after a leading "...". Without a
    // line break in them the column is 159 + 3 = 162, and a trailing "..." shows that input
    // continues.
    boost::string_ref part = entry.substr(offset - 160, 159);
    std::size_t first = part.find_first_of("\r\n");
    if (first != boost::string_ref::npos && first + 1 < part.size() && IsLineEnd(part[first + 1])) {
      part = part.substr(first + 1);
    }
    excerpt = "..." + std::string(part.data(), part.size());
    if (offset < entry.size()) excerpt += "...";
    column = part.find_first_of("\r\n") == boost::string_ref::npos ? part.size() + 3 : 0;
  }
  HintStream stream;
  stream << L"Parser '" << parser.name() << L"' error:";
  stream.StartInputLine();
  stream.StartInputLine() << L"Failed to parse the input:";
  stream.StartInputLine();
  stream.StartInputLine() << L"\"" << ExcerptText(excerpt) << L"\"";
  stream.PrintHint(static_cast<std::int32_t>(column), 0, hint);
  stream.StartInputLine();
  stream.StartInputLine();
  LOG_WARNG_RL(stream.Text());
}

}  // namespace

void JSONParser::configure(Configurator& configurator) {
  FieldParser::configure(configurator);
  std::wstring value;
  // Without the option the defaults stand, and every leaf is taken.
  if (!configurator.getOption(L"fields", value)) return;
  // Cleared so that configuring again replaces the paths instead of adding to them.
  paths_.clear();
  if (value.empty()) {
    throw ConfigError(
        L"Invalid ", L"fields",
        " empty value is not allowed. List of desired field paths or at least an asterisk should be "
        "specified here.");
  }
  // A one-character value is either *, for all fields, or a letter naming one top-level member.
  // Anything else, # included, is rejected.
  if (value.size() == 1) {
    if (value == L"*") {
      all_fields_ = true;
    } else if (IsAsciiAlpha(value[0])) {
      all_fields_ = false;
      paths_.push_back(Path{WideToUtf8(value)});
    } else {
      throw FieldsError("Invalid definition for 'fields' option.");
    }
    return;
  }
  all_fields_ = false;
  // Comma-separated paths of dot-separated components, each trimmed, with empty pieces dropped:
  // "a.c, d.#" gives [a,c] and [d#].
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(L',', start);
    if (end == std::wstring::npos) end = value.size();
    std::wstring piece = trimOptionText(value.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    Path path;
    std::size_t from = 0;
    while (from <= piece.size()) {
      std::size_t dot = piece.find(L'.', from);
      if (dot == std::wstring::npos) dot = piece.size();
      std::wstring component = trimOptionText(piece.substr(from, dot - from));
      from = dot + 1;
      if (component.empty()) continue;
      if (!path.empty() && path.back() == "*") {
        throw FieldsError("Invalid fields definition. '*' character can't be followed by other fields.");
      }
      // A # after a component turns that component into an index pattern. A leading # stays a
      // component of its own and matches elements of a top-level array.
      if (component == L"#" && !path.empty()) {
        path.back() += "#";
      } else {
        path.push_back(WideToUtf8(component));
      }
    }
    if (!path.empty()) paths_.push_back(std::move(path));
  }
  // A value made only of commas, dots and blanks leaves no path and is rejected.
  if (paths_.empty()) throw FieldsError("Invalid partial fields definition.");
}

// Throws when fields are restricted but no path is set.
void JSONParser::validate() const {
  if (!all_fields_ && paths_.empty()) throw ConfigError(L"Invalid configuration for ", L"fields", "");
}

// Components are compared only up to the shorter path. A requested path therefore selects
// everything below it (a selects a_b), and a shorter document path on the way to a requested one
// is accepted, so its container is entered. A * component accepts whatever follows.
bool JSONParser::isWanted(const Path& path) const {
  for (const Path& requested : paths_) {
    bool matched = true;
    for (std::size_t i = 0; i < requested.size() && i < path.size(); ++i) {
      if (requested[i] == "*") break;
      if (!ComponentMatches(requested[i], path[i])) {
        matched = false;
        break;
      }
    }
    if (matched) return true;
  }
  return false;
}

ParsedFieldList JSONParser::doParse(boost::string_ref text) const {
  ParsedFieldList fields;
  // Empty text gives no fields without running the reader.
  if (text.empty()) return fields;
  // In-situ parsing overwrites its input, so a copy is parsed and the caller's text stays intact
  // for the slices; the reader needs the trailing NUL.
  std::vector<char> buffer(text.begin(), text.end());
  // A lone surrogate escape would decode to bytes that are not UTF-8; U+FFFD takes its place.
  ReplaceLoneSurrogateEscapes(buffer.data(), buffer.size());
  buffer.push_back('\0');
  rapidjson::InsituStringStream stream(buffer.data());
  Walker walker(*this, all_fields_, text, buffer.data(), fields);
  rapidjson::Reader reader;
  // Iterative parsing keeps deep nesting off the call stack, and numbers as strings give RawNumber
  // each number's text.
  rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                   rapidjson::kParseIterativeFlag>(stream, walker);
  if (result.IsError()) {
    if (debug()) LogSyntaxError(*this, text, result.Code(), result.Offset());
    // Fields read before the error are discarded, so a truncated document yields nothing.
    return ParsedFieldList();
  }
  if (walker.topLevelScalar() && debug()) {
    LOG_WARNG_RL(L"Failed to parse: the input is neither JSON object nor JSON array.");
  }
  return fields;
}
