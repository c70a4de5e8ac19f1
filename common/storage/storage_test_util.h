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

// What a crash would leave of an open store: its file and rollback journal copied under a new name, whose
// hot journal the next opener rolls back. Returns the copy's path.
inline boost::filesystem::path CrashCopy(const boost::filesystem::path& db, const std::string& name) {
  namespace fs = boost::filesystem;
  const fs::path copy = db.parent_path() / name;
  fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
  const fs::path journal = db.string() + "-journal";
  const fs::path copyJournal = copy.string() + "-journal";
  fs::remove(copyJournal);
  if (fs::exists(journal)) fs::copy_file(journal, copyJournal);
  return copy;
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
