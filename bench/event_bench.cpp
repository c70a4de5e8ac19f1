// Events per second through the stored blob: a typical file event with eight fields.
#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <sstream>

#include "common/core/event.h"

namespace {

// Builds one event with text and eight attributes. For the six attributes with two numbers, the
// numbers match where the value starts in the text and how long it is: nginx starts at 25 and has
// 5 characters, and GET starts at 37 and has 3.
Event::Ptr TypicalEvent() {
  Event::Ptr event(new Event());
  event->SetText("2026-03-05 14:07:09 web1 nginx[812]: GET /index.html 200 5123 0.004");
  event->SetAttribute("hostname", Event::Attribute(Value("web1")));
  event->SetAttribute("timestamp",
                      Event::Attribute(Value(boost::posix_time::ptime(boost::gregorian::date(2026, 3, 5),
                                                                      boost::posix_time::seconds(50829)))));
  event->SetAttribute("appname", Event::Attribute(Value("nginx"), 25, 5));
  event->SetAttribute("pid", Event::Attribute(Value(std::uint64_t(812)), 31, 3));
  event->SetAttribute("method", Event::Attribute(Value("GET"), 37, 3));
  event->SetAttribute("path", Event::Attribute(Value("/index.html"), 41, 11));
  event->SetAttribute("status", Event::Attribute(Value(std::int64_t(200)), 53, 3));
  event->SetAttribute("duration", Event::Attribute(Value(0.004), 62, 5));
  return event;
}

void BM_EventSerialize(benchmark::State& state) {
  Event::Ptr event = TypicalEvent();
  std::ostringstream out;
  for (auto _ : state) {
    // Emptying the same stream on each pass keeps stream construction out of the timing. Reading
    // tellp uses the output, so the serialization is not dropped.
    out.str(std::string());
    event->Serialize(out);
    benchmark::DoNotOptimize(out.tellp());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventSerialize);

void BM_EventDeserialize(benchmark::State& state) {
  std::ostringstream out;
  // The blob is made once. Each pass reads it through a fresh stream, so only decoding and
  // building the event are timed.
  TypicalEvent()->Serialize(out);
  const std::string blob = out.str();
  for (auto _ : state) {
    std::istringstream in(blob);
    benchmark::DoNotOptimize(Event::CreateFromSerialized(1, in));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventDeserialize);

}  // namespace
