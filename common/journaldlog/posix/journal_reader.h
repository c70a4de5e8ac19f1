// Reading the systemd journal through "libsystemd.so.0", bound at run time and never linked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "common/core/event.h"

class LibLoader;

// The journal library's opaque journal object.
struct JournalHandle;

// The journal functions the reader calls, with the signatures the library publishes.
struct JournalFunctions {
  int (*open)(JournalHandle** journal, int flags);
  void (*close)(JournalHandle* journal);
  int (*previous)(JournalHandle* journal);
  int (*next)(JournalHandle* journal);
  int (*get_fd)(JournalHandle* journal);
  int (*get_events)(JournalHandle* journal);
  int (*process)(JournalHandle* journal);
  int (*get_data)(JournalHandle* journal, const char* field, const void** data, std::size_t* length);
  void (*restart_data)(JournalHandle* journal);
  int (*enumerate_data)(JournalHandle* journal, const void** data, std::size_t* length);
  int (*get_realtime_usec)(JournalHandle* journal, std::uint64_t* usec);
  int (*get_cursor)(JournalHandle* journal, char** cursor);
  int (*seek_cursor)(JournalHandle* journal, const char* cursor);
  int (*seek_tail)(JournalHandle* journal);

  // A table whose every entry throws std::runtime_error "Function <symbol> is not linked.".
  static JournalFunctions Unbound();
};

// The journal functions resolved in a loaded library, or a given table. Owns the library and unloads it
// when destroyed; the table is valid only while this object lives. Not copyable.
class JournalLibrary {
 public:
  static const char* const kLibraryName;  // "libsystemd.so.0"

  // Loads the library through LibLoader and resolves all fourteen functions. Throws std::runtime_error
  // when the library cannot be loaded or a function is missing; the library is then closed.
  explicit JournalLibrary(const char* name = kLibraryName);
  // Uses the given table and loads nothing.
  explicit JournalLibrary(const JournalFunctions& functions);
  ~JournalLibrary();
  JournalLibrary(const JournalLibrary&) = delete;
  JournalLibrary& operator=(const JournalLibrary&) = delete;

  const JournalFunctions& functions() const { return functions_; }

 private:
  JournalFunctions functions_;
  std::unique_ptr<LibLoader> loader_;
};

// One open handle on the journal for one journal collector session: positioning after a saved cursor or at
// the end, stepping, turning the current entry into a message and event fields, the cursor of the current
// entry, and waiting for the journal to change. Failures of the library calls after opening are logged and
// reported through the results, never thrown. Created on the thread that starts the collector, then used
// and destroyed only by or after its session's worker; no lock.
class JournalReader {
 public:
  // Open flags of the library: all journals, local only, runtime only, system, current user.
  enum OpenFlags { kAll = 0, kLocalOnly = 1, kRuntimeOnly = 2, kSystem = 4, kCurrentUser = 8 };

  // Binds "libsystemd.so.0" and opens the journal. Throws std::runtime_error when the library or one of
  // its functions is missing or the journal cannot be opened.
  explicit JournalReader(int open_flags);
  // Opens the journal through an already bound library, which the reader owns from now on.
  JournalReader(std::unique_ptr<JournalLibrary> library, int open_flags);
  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // With fetch_all every journal field becomes an event field; otherwise only those whose lower-case
  // names are listed.
  void SetFetchFields(bool fetch_all, const std::set<UTF8String>& names);
  // Positions the reader on the last entry; false when the seek fails.
  bool SeekTail();
  // Positions the reader on the entry of a saved cursor; false when the seek fails.
  bool SeekBookmark(const std::string& cursor);
  // Steps to the next entry; false at the end of the journal or on failure.
  bool Next();
  // Reads the current entry into an empty message and map; false when it has no message.
  bool ReadEntry(std::string& message, Event::AttributeMap& fields);
  // The cursor of the current entry; empty on failure.
  std::string GetBookmark();
  // Waits at most 200 ms for the journal to change and lets the library take the change in.
  void WaitForEntry();

 private:
  std::unique_ptr<JournalLibrary> library_;
  const JournalFunctions& fn_;
  JournalHandle* handle_ = nullptr;
  bool fetch_all_ = true;
  std::set<UTF8String> fetch_names_;
};
