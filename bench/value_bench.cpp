// Values per second through the compact binary encoding, for the fields of a typical parsed log line,
// with a plain copy of the encoded bytes as the baseline.
#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/utils/serializer.h"
#include "common/utils/value.h"

namespace {

// Twelve values: a time, strings of various lengths, signed and unsigned integers, a double and an
// empty Value last.
std::vector<Value> TypicalFields() {
  return {
      Value(boost::posix_time::time_from_string("2024-03-05 12:34:56.789012")),
      Value("web-frontend-03.example.internal"),
      Value("nginx"),
      Value(std::int64_t{48213}),
      Value(std::uint64_t{200}),
      Value(std::uint64_t{15342}),
      Value(0.0347),
      Value("GET"),
      Value("/api/v2/orders/98213?include=items&expand=customer"),
      Value("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0 "
            "Safari/537.36"),
      Value("203.0.113.42"),
      Value(),
  };
}

// Used outside the timed loops for the byte counts and the decode input.
std::string Encode(const std::vector<Value>& fields) {
  std::ostringstream out;
  Serializer serializer(out);
  for (const Value& field : fields) field.Serialize(serializer);
  return out.str();
}

void BM_EncodeFieldSet(benchmark::State& state) {
  const std::vector<Value> fields = TypicalFields();
  std::ostringstream out;
  for (auto _ : state) {
    // Empties the reused stream so each pass encodes the same bytes from the start.
    out.str(std::string());
    Serializer serializer(out);
    for (const Value& field : fields) field.Serialize(serializer);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fields.size()));
  // Encodes once more after the loop to get the bytes per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Encode(fields).size()));
}
BENCHMARK(BM_EncodeFieldSet);

void BM_DecodeFieldSet(benchmark::State& state) {
  const std::vector<Value> fields = TypicalFields();
  const std::string encoded = Encode(fields);
  std::istringstream in;
  for (auto _ : state) {
    // Clears the end-of-stream state the previous pass left before the stream is refilled.
    in.clear();
    in.str(encoded);
    Deserializer deserializer(in);
    // Reads back exactly as many values as were encoded.
    for (std::size_t i = 0; i < fields.size(); ++i)
      benchmark::DoNotOptimize(Value::Deserialize(deserializer));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fields.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_DecodeFieldSet);

// Baseline: copying the encoded bytes of the same field set.
void BM_CopyEncodedFieldSet(benchmark::State& state) {
  const std::vector<Value> fields = TypicalFields();
  const std::string encoded = Encode(fields);
  std::vector<char> copy(encoded.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), encoded.data(), encoded.size());
    // Makes the copy count as observed so the compiler keeps it.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fields.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_CopyEncodedFieldSet);

}  // namespace
