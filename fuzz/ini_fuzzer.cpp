// The INI reader: any bytes decoded as a configuration file and read as the local and the server's
// configuration; what was read is written back and read again.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/utils/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  try {
    text = DecodeConfigText(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (int pass = 0; pass < 2; ++pass) {
    try {
      std::wistringstream in(text);
      boost::property_tree::wptree tree;
      IniFileParser parser;
      parser.Parse(in, tree, pass == 0 ? CheckLocalSectionName : CheckServerSectionName, pass == 0, false);
      std::wostringstream out;
      WriteIniTree(out, tree, L"");
      std::wistringstream again(out.str());
      boost::property_tree::wptree reread;
      IniFileParser second;
      second.Parse(again, reread, SectionNameCheck(), pass == 0, false);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
