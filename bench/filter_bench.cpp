// Filter evaluations per second over a pre-parsed tree, against a context that looks fields up in an
// event as the destination filter does; the baseline is the same decision written in C++ over the same
// look-ups.
#include <benchmark/benchmark.h>

#include <sstream>

#include "common/core/event.h"
#include "common/core/filter_expr.h"

namespace {

// Looks every name up in the event's attributes and always reports it as found. Indexed variables
// give an empty value.
class EventContext : public ExecContext {
 public:
  explicit EventContext(const Event& event) : event_(event) {}
  Value GetVariable(const UTF8String& name, bool& found) override {
    found = true;
    return event_.GetAttribute(name).content;
  }
  Value GetIndexedVariable(std::int32_t, bool&) override { return Value(); }

 private:
  // Held by reference, so the event must outlive the context.
  const Event& event_;
};

// bytes is stored as the string 5123, while status and level are integers, so comparing bytes with
// a number needs a conversion.
Event::Ptr TypicalEvent() {
  Event::Ptr event(new Event());
  event->SetText("2026-03-05 14:07:09 web1 nginx[812]: GET /index.html 200 5123 0.004");
  event->SetAttribute("appname", Event::Attribute(Value("nginx")));
  event->SetAttribute("method", Event::Attribute(Value("GET")));
  event->SetAttribute("status", Event::Attribute(Value(std::int64_t(200))));
  event->SetAttribute("level", Event::Attribute(Value(std::int64_t(3))));
  event->SetAttribute("bytes", Event::Attribute(Value("5123")));
  return event;
}

// For the typical event the first group is already true: status 200 lies in 200 to 299, and method
// is GET.
const wchar_t kFilter[] =
    L"(status >= 200 and status < 300 and method == \"GET\") or (level & 4) or bytes > 100000 or "
    L"not (appname != \"nginx\")";

void BM_FilterEvaluate(benchmark::State& state) {
  Event::Ptr event = TypicalEvent();
  ExprParseContext parse(ExprParseIgnoreCase);
  std::wistringstream in(kFilter);
  // Parsed once before the loop, so only evaluation is timed.
  ExprNode::Ptr tree = ExprParser::Parse(parse, in);
  EventContext context(*event);
  for (auto _ : state) benchmark::DoNotOptimize(tree->Evaluate(&context));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterEvaluate);

void BM_FilterBaselineHandWritten(benchmark::State& state) {
  Event::Ptr event = TypicalEvent();
  EventContext context(*event);
  bool found = false;
  for (auto _ : state) {
    const std::int64_t status = context.GetVariable("status", found).ToInt64();
    // The same decision as kFilter, with not (appname != nginx) written as an equality. Once
    // result is true the later look-ups are skipped, so for the typical event only status and
    // method are read.
    bool result =
        status >= 200 && status < 300 && context.GetVariable("method", found).ToUTF8String() == "GET";
    if (!result) result = (context.GetVariable("level", found).ToInt64() & 4) != 0;
    if (!result) result = context.GetVariable("bytes", found).ToDouble() > 100000;
    if (!result) result = context.GetVariable("appname", found).ToUTF8String() == "nginx";
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterBaselineHandWritten);

void BM_FilterParse(benchmark::State& state) {
  ExprParseContext parse(ExprParseIgnoreCase);
  for (auto _ : state) {
    // A new stream on each pass, because parsing consumes it.
    std::wistringstream in(kFilter);
    benchmark::DoNotOptimize(ExprParser::Parse(parse, in));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterParse);

}  // namespace
