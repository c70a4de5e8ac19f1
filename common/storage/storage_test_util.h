// Helpers shared by the event store's tests.
#pragma once

#include <atomic>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/core/event.h"
#include "common/storage/db_storage.h"

namespace storage_test {

// Runs the sqlite3 command-line tool on a closed store and returns what it prints.
inline std::string Sqlite(const boost::filesystem::path& db, const std::string& sql) {
  std::string command = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

inline Event::Ptr MakeEvent(const std::string& text) {
  Event::Ptr event(new Event());
  event->SetText(text);
  return event;
}

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> now =
      std::make_shared<std::atomic<std::int64_t>>(1000000000000LL);
  void Advance(std::int64_t ns) { now->fetch_add(ns); }
  void AdvanceMs(std::int64_t ms) { Advance(ms * 1000000); }
  std::function<std::int64_t()> Fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
};

inline const EventBookmarkKey kKey{"filelog", "section", "source"};

inline EventBookmark Bookmark(const std::string& value) {
  return EventBookmark{"filelog", "section", "source", value};
}

}  // namespace storage_test
