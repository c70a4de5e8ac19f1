// The "field_decoder" option of field parsers: further parsers run on the text of single fields, always
// (plain form) or chosen by the text of another field (conditional form).
#include <functional>

#include "common/core/event.h"
#include "common/parsers/parser_framework.h"

namespace {

// Lower-cases before validating, so decoder names match however the option spells them. An invalid
// name throws a ConfigError naming "field_decoder" with the validator's reason.
UTF8String CheckedFieldName(const std::wstring& name) {
  UTF8String result = ToLowerUtf8(WideToUtf8(name));
  std::string reason;
  if (!Event::ValidateTagName(result, &reason)) {
    throw BaseParser::ConfigError(L"Error in ", L"field_decoder", reason);
  }
  return result;
}

// True when the slice is non-empty and starts inside the text. std::less gives a defined order for
// pointers into unrelated buffers. An empty text never contains a slice, and only the start is
// compared.
bool SliceInside(boost::string_ref slice, boost::string_ref text) {
  std::less<const char*> before;
  return !slice.empty() && !before(slice.data(), text.data()) &&
         before(slice.data(), text.data() + text.size());
}

}  // namespace

// When readJsonMapOption returns false, both decoder maps are left as they were; otherwise both
// are rebuilt from the option.
void FieldParser::readFieldDecoders(Configurator& configurator) {
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  std::vector<ConditionalDecoderEntry> entries;
  if (!readJsonMapOption(configurator, L"field_decoder", pairs, &entries)) return;

  decoders_.clear();
  for (const auto& pair : pairs) {
    UTF8String name = CheckedFieldName(pair.first);
    // A name repeated in the plain form keeps the last parser given for it.
    decoders_[name] = configurator.getParser(pair.second);
  }

  conditional_decoders_.clear();
  for (const ConditionalDecoderEntry& entry : entries) {
    UTF8String name = CheckedFieldName(entry.field);
    ConditionalDecoder decoder;
    decoder.conditionField = entry.conditionField;
    for (const auto& choice : entry.choices) {
      Ptr parser = configurator.getParser(choice.second);
      decoder.choices.emplace(choice.first, std::move(parser));
    }
    conditional_decoders_[name] = std::move(decoder);
    // A conditional decoder replaces a plain one for the same field, so decodeFields never runs
    // both on one field.
    if (decoders_.erase(name) != 0) {
      LOG_WARNG(
          L"Field listed in conditional parser statement already exists as non-conditional field in "
          L"'field_decoder' option. Conditional statement has a privilege, hence ignoring non-conditional "
          L"one.");
    }
  }
}

// New fields go to `decoded`, not `fields`, so results of a decoder are not decoded again in this
// loop. A field without text is skipped, with a trace only when debugging.
void FieldParser::decodeFields(ParsedFieldList& fields, ParsedFieldList& decoded) const {
  for (ParsedField& field : fields) {
    auto plain = decoders_.find(field.name);
    if (plain != decoders_.end()) {
      boost::string_ref text;
      if (fieldText(field, text)) {
        applyDecoder(*plain->second, text, field, decoded);
      } else if (debug()) {
        LOG_TRACE(L"Cannot execute nested parser on field '"
                  << Utf8ToWide(field.name) << L"'. The field value type is '"
                  << Value::TypeName(field.value.GetType()) << L"'.");
      }
    }
    if (conditional_decoders_.count(field.name) != 0) applyConditionalDecoder(field, decoded, fields);
  }
}

// Results may point into the field's own string. They are turned into owned values before that
// string can be lost, either by excluding the field or by overwriting its value.
void FieldParser::applyDecoder(const BaseParser& decoder, boost::string_ref text, ParsedField& field,
                               ParsedFieldList& decoded) const {
  ParsedFieldList results = decoder.parse(text, field.name);

  // The field's own string, which results may point into; empty when its text is a slice of the input.
  boost::string_ref own_string;
  if (field.value.GetType() == Value::kString) own_string = field.value.AsString();

  if (!excluded_.empty()) {
    if (!own_string.empty() && excluded_.count(field.name) != 0) {
      // The field goes with the exclusion step, and its text with it.
      materializeSlices(results.begin(), results.end(), own_string);
    }
    // Before an excluded result is erased, later results that point into its string are given
    // their own copies.
    for (auto it = results.begin(); it != results.end();) {
      if (excluded_.count(it->name) == 0) {
        ++it;
        continue;
      }
      if (it->value.GetType() == Value::kString) {
        materializeSlices(std::next(it), results.end(), it->value.AsString());
      }
      if (debug()) {
        LOG_TRACE(L"Field '" << Utf8ToWide(it->name) << L"' returned by '" << decoder.name()
                             << L"' excluded by '" << name() << L"' parser.");
      }
      it = results.erase(it);
    }
  }

  // A single result with the field's own name replaces the field in place. Its slice is
  // materialized first if it points into the string that the assignment below destroys.
  if (results.size() == 1 && results.front().name == field.name) {
    ParsedField& result = results.front();
    if (SliceInside(result.slice, own_string)) materializeSlices(results.begin(), results.end(), own_string);
    field.value = std::move(result.value);
    field.slice = result.slice;
    return;
  }
  decoded.splice(decoded.end(), results);
}

// The condition field is looked up among the parent parser's own fields, taking the first with
// that name. Its text must exactly equal a configured choice. A missing condition, non-text values
// or no matching choice leave the field undecoded.
void FieldParser::applyConditionalDecoder(ParsedField& field, ParsedFieldList& decoded,
                                          const ParsedFieldList& own) const {
  const ConditionalDecoder& entry = conditional_decoders_.at(field.name);
  boost::string_ref text;
  if (!fieldText(field, text)) {
    if (debug()) {
      LOG_TRACE(L"Cannot execute nested conditional parser on field '"
                << Utf8ToWide(field.name) << L"'. The field value type is '"
                << Value::TypeName(field.value.GetType()) << L"'.");
    }
    return;
  }

  const UTF8String condition_name = WideToUtf8(entry.conditionField);
  const ParsedField* condition = nullptr;
  for (const ParsedField& candidate : own) {
    if (candidate.name == condition_name) {
      condition = &candidate;
      break;
    }
  }
  if (condition == nullptr) return;

  boost::string_ref condition_text;
  if (!fieldText(*condition, condition_text)) {
    if (debug()) {
      LOG_TRACE(L"Cannot execute nested conditional parser on field '"
                << Utf8ToWide(condition->name) << L"'. The field value type is '"
                << Value::TypeName(condition->value.GetType()) << L"'.");
    }
    return;
  }
  auto choice = entry.choices.find(Utf8ToWide(UTF8String(condition_text.data(), condition_text.size())));
  if (choice == entry.choices.end()) return;
  applyDecoder(*choice->second, text, field, decoded);
}
