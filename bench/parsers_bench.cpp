#include <benchmark/benchmark.h>

#include <string>

#include "common/parsers/parser_manager.h"

namespace {

std::unique_ptr<ParseExecutor> MakeExecutor(const std::wstring& name) {
  static ParserManager* manager = [] {
    auto* m = new ParserManager();
    m->configure(
        Config(UTF8String("[parser|kv]\nbase_parser=kvp\nfields=*\n"
                          "[parser|web]\nbase_parser=csv\nfields=ip,user,time,request,status,bytes\n")));
    return m;
  }();
  return manager->getParser(name, L"");
}

void Run(benchmark::State& state, const std::wstring& parser, const UTF8String& line) {
  std::unique_ptr<ParseExecutor> executor = MakeExecutor(parser);
  for (auto _ : state) benchmark::DoNotOptimize(executor->Execute(line));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_Kvp(benchmark::State& state) {
  Run(state, L"kv",
      "date=2021-06-15 time=12:00:01 devname=fw01 srcip=10.0.0.5 dstip=192.168.1.20 action=\"accept\" "
      "service=HTTPS sentbyte=1024 rcvdbyte=20480 msg=\"session \\\"closed\\\" normally\"");
}
BENCHMARK(BM_Kvp);

void BM_Csv(benchmark::State& state) {
  Run(state, L"web", "10.0.0.5,alice,2021-06-15T12:00:01Z,\"GET /index.html HTTP/1.1\",200,5120");
}
BENCHMARK(BM_Csv);

void BM_Json(benchmark::State& state) {
  Run(state, L"json",
      "{\"time\":\"2021-06-15T12:00:01Z\",\"level\":\"info\",\"msg\":\"request "
      "done\",\"http\":{\"method\":\"GET\","
      "\"status\":200,\"path\":\"/api/v1/items\"},\"latency\":0.0123,\"tags\":[\"web\",\"eu\"]}");
}
BENCHMARK(BM_Json);

}  // namespace
