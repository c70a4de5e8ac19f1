/*
 * Parses argv into a map from option name to its values, held in a function-local static that
 * every call shares. Parse builds a fresh map and swaps it in only on success. The query functions
 * throw std::runtime_error, and any argument text they quote is first passed through Clean.
 */
#include "common/utils/command_line.h"

#include <boost/locale/encoding_utf.hpp>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

using OptionMap = std::map<std::string, std::vector<std::string>>;

OptionMap& Store() {
  static OptionMap store;
  return store;
}

// Text placed into a message: invalid UTF-8 sequences dropped.
std::string Clean(const std::string& text) {
  return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}

// A lone "-" or an empty string counts as a value. "-x" or "-5" ends the values, and must then
// begin with "--" to pass the check at the top of the loop.
bool IsOptionLike(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

}  // namespace

void CommandLineArgs::Parse(int argc, const char* const* argv) {
  OptionMap options;
  int i = 1;
  while (i < argc) {
    std::string arg = argv[i] ? argv[i] : "";
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0)
      throw std::runtime_error("-- expected before \"" + Clean(arg) + "\".");
    std::string name = arg.substr(2);
    // Checked before operator[] creates the entry; after it, every name would look duplicated.
    if (options.count(name)) throw std::runtime_error("Duplicated parameter.");
    std::vector<std::string>& values = options[name];
    for (++i; i < argc; ++i) {
      std::string value = argv[i] ? argv[i] : "";
      if (IsOptionLike(value)) break;
      values.push_back(value);
    }
  }
  // Swapping only after the loop leaves the old store untouched when anything above throws.
  Store().swap(options);
}

bool CommandLineArgs::IsSet(const std::string& name) { return Store().count(name) != 0; }

bool CommandLineArgs::HasValue(const std::string& name) {
  auto it = Store().find(name);
  if (it == Store().end()) throw std::runtime_error("The specified option is not set: " + Clean(name));
  return !it->second.empty();
}

std::string CommandLineArgs::GetValue(const std::string& name, std::size_t index) {
  // HasValue throws first for an unset name, so an unknown option reports "not set" rather than
  // "Value not found".
  if (!HasValue(name)) throw std::runtime_error("Value not found for the specified option: " + Clean(name));
  const std::vector<std::string>& values = Store().at(name);
  if (index >= values.size()) {
    throw std::runtime_error("\"" + Clean(name) + "\" option does not have " + std::to_string(index) +
                             "-th value.");
  }
  return values[index];
}
