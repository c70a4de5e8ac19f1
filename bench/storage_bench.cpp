// Event store writes (events with their bookmark, real file) against a plain SQLite loop that inserts the
// same blobs with the same commit cadence (at most one commit per second) into a file opened the same way.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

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
    Event::List events;
    for (int i = 0; i < batch; ++i) events.push_back(MakeEvent(static_cast<int>(n + i)));
    state.ResumeTiming();
    n += static_cast<std::int64_t>(
        store.AddEvents(events, key, EventBookmark{"filelog", "section", "source", std::to_string(n)}));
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
    Event::List events;
    for (int i = 0; i < batch; ++i) events.push_back(MakeEvent(static_cast<int>(n + i)));
    state.ResumeTiming();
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
  Exec(db, "COMMIT;");
  sqlite3_finalize(insert);
  sqlite3_finalize(update);
  sqlite3_close(db);
  state.SetItemsProcessed(n);
}

}  // namespace

BENCHMARK(BM_DbStorageAddEvents)->Arg(1)->Arg(32)->MinTime(2.0);
BENCHMARK(BM_PlainSqliteInsert)->Arg(1)->Arg(32)->MinTime(2.0);

namespace {

// The console report, keeping each run's events per second so the ratios can be printed after it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double Rate(const std::string& prefix) const {
    for (const auto& entry : rates_) {
      if (entry.first.compare(0, prefix.size(), prefix) == 0) return entry.second;
    }
    return 0;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* batch : {"1", "32"}) {
    const double store = reporter.Rate(std::string("BM_DbStorageAddEvents/") + batch + "/");
    const double plain = reporter.Rate(std::string("BM_PlainSqliteInsert/") + batch + "/");
    if (store > 0 && plain > 0) {
      std::printf("batch %s: store %.0f events/s, plain loop %.0f events/s, ratio %.0f%%\n", batch, store,
                  plain, 100.0 * store / plain);
    }
  }
  benchmark::Shutdown();
  return 0;
}
