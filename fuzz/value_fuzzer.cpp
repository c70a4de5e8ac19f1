// The compact value decoder: any bytes read as a sequence of values, each written back and read again.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/utils/serializer.h"
#include "common/utils/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  Deserializer deserializer(in);
  for (int i = 0; i < 64; ++i) {
    try {
      Value value = Value::Deserialize(deserializer);
      std::ostringstream out;
      Serializer serializer(out);
      value.Serialize(serializer);
      std::istringstream again(out.str());
      Deserializer check(again);
      if (!(Value::Deserialize(check) == value) && value.GetType() != Value::kDouble) __builtin_trap();
    } catch (const SerializerError&) {
      break;
    } catch (const Value::BadDeserializer&) {
      break;
    }
  }
  return 0;
}
