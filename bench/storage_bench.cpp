// Event store writes (events with their bookmark, real file) against a plain SQLite loop that inserts the
// same blobs with the same commit cadence (at most one commit per second) into a file opened the same way.
// Every iteration times a whole loop of batches (about a thousand events), built before the timer runs;
// the runs are repeated, interleaved, and the median of the paired ratios is printed after the report.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "common/core/event.h"
#include "common/storage/db_storage.h"
#include "common/utils/testing/temp_dir.h"

namespace {

Event::Ptr MakeEvent(int i) {
  Event::Ptr event(new Event());
  std::string text = "2024-05-01T12:00:00Z host app[1234]: request " + std::to_string(i) +
                     " served in 12 ms, status 200, path /api/v1/items?id=";
  text.resize(200, 'x');
  event->SetText(text);
  return event;
}

constexpr int kEventsPerLoop = 1024;

// The batches of one timed loop.
std::vector<Event::List> MakeLoop(int batch, std::int64_t first) {
  std::vector<Event::List> loop(static_cast<std::size_t>(kEventsPerLoop / batch));
  int n = static_cast<int>(first);
  for (Event::List& events : loop) {
    for (int i = 0; i < batch; ++i) events.push_back(MakeEvent(n++));
  }
  return loop;
}

void BM_DbStorageAddEvents(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  testing_util::TempDir dir;
  DbStorage store(dir / "bench.db");
  store.Init();
  store.SetMaxSize(17179869184ULL, true);  // no limit within the run; synchronous as the baseline
  const EventBookmarkKey key{"filelog", "section", "source"};
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event::List> loop = MakeLoop(batch, n);
    state.ResumeTiming();
    for (const Event::List& events : loop) {
      n += static_cast<std::int64_t>(
          store.AddEvents(events, key, EventBookmark{"filelog", "section", "source", std::to_string(n)})
              .stored);
    }
  }
  state.SetItemsProcessed(n);
}

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The baseline: the same blobs and bookmark rows, prepared statements, one long transaction committed at
// most once a second.
void BM_PlainSqliteInsert(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  testing_util::TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir / "plain.db").c_str(), &db);
  Exec(db,
       "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = DELETE;"
       "PRAGMA cache_size = 102400;"  // what the store sets for its largest maximum
       "CREATE TABLE events (id INTEGER PRIMARY KEY ASC, data BLOB);"
       "CREATE TABLE bookmarks (collectorid text, sectionid text, sourceid text, value text);"
       "CREATE INDEX b ON bookmarks (collectorid, sectionid, sourceid);"
       "INSERT INTO bookmarks VALUES ('filelog', 'section', 'source', '');"
       "BEGIN;");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?1, ?2)", -1, &insert, nullptr);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(
      db, "UPDATE bookmarks SET value = ?1 WHERE collectorid = ?2 AND sectionid = ?3 AND sourceid = ?4", -1,
      &update, nullptr);
  auto lastCommit = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event::List> loop = MakeLoop(batch, n);
    state.ResumeTiming();
    for (const Event::List& events : loop) {
      for (const Event::Ptr& event : events) {
        std::ostringstream out;
        event->Serialize(out);
        const std::string blob = out.str();
        ++n;
        sqlite3_bind_int64(insert, 1, n);
        sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      const std::string value = std::to_string(n);
      sqlite3_bind_text(update, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(update, 2, "filelog", -1, SQLITE_STATIC);
      sqlite3_bind_text(update, 3, "section", -1, SQLITE_STATIC);
      sqlite3_bind_text(update, 4, "source", -1, SQLITE_STATIC);
      sqlite3_step(update);
      sqlite3_reset(update);
      auto now = std::chrono::steady_clock::now();
      if (now - lastCommit >= std::chrono::seconds(1)) {
        Exec(db, "COMMIT; BEGIN;");
        lastCommit = now;
      }
    }
  }
  Exec(db, "COMMIT;");
  sqlite3_finalize(insert);
  sqlite3_finalize(update);
  sqlite3_close(db);
  state.SetItemsProcessed(n);
}

}  // namespace

constexpr int kRepetitions = 5;

BENCHMARK(BM_DbStorageAddEvents)->Arg(1)->Arg(32)->MinTime(1.0)->Repetitions(kRepetitions);
BENCHMARK(BM_PlainSqliteInsert)->Arg(1)->Arg(32)->MinTime(1.0)->Repetitions(kRepetitions);

namespace {

// The console report, keeping the events per second of every repetition so the ratios can be printed
// after it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The rates of every repetition of the benchmark whose name starts with prefix, in run order.
  std::vector<double> Rates(const std::string& prefix) const {
    for (const auto& entry : rates_) {
      if (entry.first.compare(0, prefix.size(), prefix) == 0) return entry.second;
    }
    return {};
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of both benchmarks are interleaved, so that a busy spell of the machine falls on both
  // sides of a ratio alike; a flag given on the command line still wins.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* batch : {"1", "32"}) {
    const std::vector<double> store = reporter.Rates(std::string("BM_DbStorageAddEvents/") + batch + "/");
    const std::vector<double> plain = reporter.Rates(std::string("BM_PlainSqliteInsert/") + batch + "/");
    const std::size_t pairs = std::min(store.size(), plain.size());
    if (pairs == 0) continue;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < pairs; ++i) {
      if (plain[i] > 0) ratios.push_back(store[i] / plain[i]);
    }
    if (ratios.empty()) continue;
    std::printf(
        "batch %s: store %.0f events/s, plain loop %.0f events/s (medians), median ratio %.0f%% of %zu "
        "runs\n",
        batch, Median(store), Median(plain), 100.0 * Median(ratios), ratios.size());
  }
  benchmark::Shutdown();
  return 0;
}
