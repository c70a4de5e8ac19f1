/*
 * Times parsing of one sample line by each kind of parser and reports items and bytes per second.
 * All parsers come from one shared manager, configured once from an INI text. Each benchmark asks
 * that manager for an executor by name and then only calls Execute in the timed loop. The
 * regular-expression parser is paired with a baseline that runs the same expression through
 * Boost.Regex alone, so the gap between them is the cost of making fields.
 */
#include <benchmark/benchmark.h>

#include <boost/regex.hpp>
#include <string>

#include "common/parsers/parser_manager.h"

namespace {

// Named groups for the leading fields of a web access line. The trailing referer and agent are
// left unmatched, and bytes also accepts a dash.
const char kAccessRegex[] =
    "^(?<host>\\S+) \\S+ (?<user>\\S+) \\[(?<time>[^\\]]+)\\] \"(?<request>[^\"]*)\" "
    "(?<status>\\d+) (?<bytes>\\d+|-)";
// One combined-format line shared by the combined, access and baseline benchmarks, so their rates
// can be compared.
const char kCombinedLine[] =
    "192.168.1.10 - alice [13/Dec/2026:10:15:32 +0100] \"GET /index.html?q=a%20b HTTP/1.1\" 200 612 "
    "\"https://www.example.com/start.html\" \"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0\"";

// The manager is created on the first call and never deleted. It defines kv, web, combined, sd and
// access; json, auto, syslog and clf have no section here and are requested by those names as they
// stand.
std::unique_ptr<ParseExecutor> MakeExecutor(const std::wstring& name) {
  static ParserManager* manager = [] {
    auto* m = new ParserManager();
    m->configure(
        Config(UTF8String("[parser|kv]\nbase_parser=kvp\nfields=*\n"
                          "[parser|web]\nbase_parser=csv\nfields=ip,user,time,request,status,bytes\n"
                          "[parser|combined]\nbase_parser=clf\n"
                          "format=%h %l %u [%{%d/%b/%Y:%H:%M:%S %z}t] \"%r\" %>s %b \"%{Referer}i\" "
                          "\"%{User-agent}i\"\n"
                          "[parser|sd]\nbase_parser=syslog\nextract_sd=yes\n"
                          "[parser|access]\nbase_parser=regex\nformat=" +
                          std::string(kAccessRegex) + "\n")));
    return m;
  }();
  return manager->getParser(name, L"");
}

// The executor is fetched before the loop, so looking it up and creating it stay untimed. Bytes
// are the line length times the iterations.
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

void BM_Auto(benchmark::State& state) {
  Run(state, L"auto", "2021-06-15T12:00:01.123Z host=web1 level=info user=alice msg=\"request done\" ms=12");
}
BENCHMARK(BM_Auto);

void BM_SyslogRfc5424(benchmark::State& state) {
  Run(state, L"sd",
      "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
      "eventSource=\"Application\" eventID=\"1011\"] An application event log entry...");
}
BENCHMARK(BM_SyslogRfc5424);

void BM_SyslogBsd(benchmark::State& state) {
  Run(state, L"syslog",
      "<34>Oct 11 22:14:15 mymachine sshd[4242]: Accepted publickey for alice from 10.0.0.5");
}
BENCHMARK(BM_SyslogBsd);

void BM_ClfCommonDetected(benchmark::State& state) {
  Run(state, L"clf",
      "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326");
}
BENCHMARK(BM_ClfCommonDetected);

void BM_ClfCombined(benchmark::State& state) { Run(state, L"combined", kCombinedLine); }
BENCHMARK(BM_ClfCombined);

void BM_Regex(benchmark::State& state) { Run(state, L"access", kCombinedLine); }
BENCHMARK(BM_Regex);

// Baseline of BM_Regex: the same expression searched with Boost.Regex alone, no fields made.
void BM_RegexSearchBaseline(benchmark::State& state) {
  const boost::regex expression(kAccessRegex);
  const std::string line(kCombinedLine);
  // The match object is reused across passes, as the executor is in Run.
  boost::smatch match;
  for (auto _ : state) benchmark::DoNotOptimize(boost::regex_search(line, match, expression));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RegexSearchBaseline);

}  // namespace
