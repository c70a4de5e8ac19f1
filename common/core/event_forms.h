// The JSON forms of values for the HTTP transport's bodies. The event's own JSON object is
// Event::ConvertToJsonMsg (event.h).
#pragma once

#include <rapidjson/document.h>

#include "common/utils/value.h"

// The JSON form of one value: null for the empty value (logged as an error), a number for numbers,
// milliseconds since 1970 for a time, an array of signed bytes for a binary. Special times and non-finite
// doubles, which JSON cannot carry, become null. `document` only lends its allocator.
void ConvertToJSON(rapidjson::Document& document, const Value& value, rapidjson::Value& out);

// Appends the value to the object `target` under `name`. The name is referenced, not copied: it must
// outlive the document (pass a literal).
void AddJsonMember(rapidjson::Document& document, rapidjson::Value& target, const char* name,
                   const Value& value);

// Appends a new array holding the value to `target`: as the member `name` of an object (referenced, as
// above), or as an element of an array.
void AppendJsonValue(rapidjson::Document& document, rapidjson::Value& target, const char* name,
                     const Value& value);
