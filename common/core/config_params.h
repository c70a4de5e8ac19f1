// Descriptors of configuration settings, read through the typed getters of Config. Each setting is
// described once, next to the code that reads it, usually as a static constant record.
//
// Quietness: 0 reports everything (missing section or key, empty value, the value read); 1 keeps missing
// and empty values quiet but logs the value read; 2 is like 1 and never logs or shows the value.
#pragma once

#include <cstdint>

struct ConfigStringParam {
  const wchar_t* section;
  const wchar_t* key;
  const wchar_t* default_value;
  std::int32_t quietness;
};

struct ConfigBoolParam {
  const wchar_t* section;
  const wchar_t* key;
  bool default_value;
  std::int32_t quietness;
};

// The range [min_value, max_value] is inclusive.
struct ConfigIntParam {
  const wchar_t* section;
  const wchar_t* key;
  std::int32_t default_value;
  std::int32_t min_value;
  std::int32_t max_value;
  std::int32_t quietness;
};

// A boolean key of a section node that the caller has already found.
struct ConfigBoolKeyParam {
  const wchar_t* key;
  bool default_value;
  std::int32_t quietness;
};
