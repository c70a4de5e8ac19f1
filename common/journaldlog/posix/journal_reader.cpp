/*
 * Binds the systemd journal library's functions at run time and wraps one open journal handle in
 * JournalReader. JournalLibrary fills a JournalFunctions table, starting from entries that throw
 * and overwriting each with a resolved symbol. JournalReader keeps a reference to that table and
 * makes every journal call through it. A caller opens the reader, sets which fields to fetch and
 * positions it with SeekTail or SeekBookmark. It then loops Next and ReadEntry, saving
 * GetBookmark, and calls WaitForEntry when Next reports the end; library failures after opening
 * become log lines and false or empty results.
 */
#include "common/journaldlog/posix/journal_reader.h"

#include <poll.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/journaldlog/posix/journald_log_event.h"
#include "common/utils/logger.h"
#include "common/utils/posix/lib_loader.h"

const char* const JournalLibrary::kLibraryName = "libsystemd.so.0";

namespace {

// The Unix epoch; ReadEntry adds the entry's realtime microseconds to it to get a ptime.
const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
// Upper bound on one WaitForEntry poll, so the caller regains control at least every 200 ms even
// when the journal stays quiet.
const int kWaitMilliseconds = 200;

// Built as a value and thrown by the caller, so each unbound entry reports its own symbol.
std::runtime_error NotLinked(const char* symbol) {
  return std::runtime_error(std::string("Function ") + symbol + " is not linked.");
}

// The system's text for an error number.
std::string SystemErrorText(int error) {
  char buffer[256];
  // Building a std::string from the result relies on the GNU strerror_r, which returns a pointer
  // to the text, either in buffer or in a static string, rather than an int code.
  return strerror_r(error, buffer, sizeof(buffer));
}

// The text for a negative result of a library call.
std::string ErrorText(int rc) { return SystemErrorText(-rc); }

// Empty or only the digits 0 to 9.
bool IsDecimal(const std::string& text) {
  // An empty string passes, so "PRIORITY=" is read as the number 0.
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Plain base-10 accumulation: "42" gives 0*10+4=4, then 4*10+2=42; values beyond the range of
// std::uint64_t wrap modulo 2^64 as unsigned arithmetic does. Callers pass only text that
// IsDecimal accepted.
std::uint64_t DecimalValue(const std::string& text) {
  std::uint64_t number = 0;
  for (char c : text) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  return number;
}

}  // namespace

// Each lambda captures nothing, so it converts to the plain function pointer the table holds.
// Calling any entry throws NotLinked with that entry's symbol.
JournalFunctions JournalFunctions::Unbound() {
  JournalFunctions f;
  f.open = [](JournalHandle**, int) -> int { throw NotLinked("sd_journal_open"); };
  f.close = [](JournalHandle*) { throw NotLinked("sd_journal_close"); };
  f.previous = [](JournalHandle*) -> int { throw NotLinked("sd_journal_previous"); };
  f.next = [](JournalHandle*) -> int { throw NotLinked("sd_journal_next"); };
  f.get_fd = [](JournalHandle*) -> int { throw NotLinked("sd_journal_get_fd"); };
  f.get_events = [](JournalHandle*) -> int { throw NotLinked("sd_journal_get_events"); };
  f.process = [](JournalHandle*) -> int { throw NotLinked("sd_journal_process"); };
  f.get_data = [](JournalHandle*, const char*, const void**, std::size_t*) -> int {
    throw NotLinked("sd_journal_get_data");
  };
  f.restart_data = [](JournalHandle*) { throw NotLinked("sd_journal_restart_data"); };
  f.enumerate_data = [](JournalHandle*, const void**, std::size_t*) -> int {
    throw NotLinked("sd_journal_enumerate_data");
  };
  f.get_realtime_usec = [](JournalHandle*, std::uint64_t*) -> int {
    throw NotLinked("sd_journal_get_realtime_usec");
  };
  f.get_cursor = [](JournalHandle*, char**) -> int { throw NotLinked("sd_journal_get_cursor"); };
  f.seek_cursor = [](JournalHandle*, const char*) -> int { throw NotLinked("sd_journal_seek_cursor"); };
  f.seek_tail = [](JournalHandle*) -> int { throw NotLinked("sd_journal_seek_tail"); };
  return f;
}

// Starts from the throwing table so every member is callable before and during binding.
JournalLibrary::JournalLibrary(const char* name) : functions_(JournalFunctions::Unbound()) {
  loader_.reset(new LibLoader(name));
  try {
    // Binding stops at the first symbol GetFunction cannot supply, and its exception reaches the
    // catch below.
    loader_->GetFunction("sd_journal_open", functions_.open);
    loader_->GetFunction("sd_journal_close", functions_.close);
    loader_->GetFunction("sd_journal_previous", functions_.previous);
    loader_->GetFunction("sd_journal_next", functions_.next);
    loader_->GetFunction("sd_journal_get_fd", functions_.get_fd);
    loader_->GetFunction("sd_journal_get_events", functions_.get_events);
    loader_->GetFunction("sd_journal_process", functions_.process);
    loader_->GetFunction("sd_journal_get_data", functions_.get_data);
    loader_->GetFunction("sd_journal_restart_data", functions_.restart_data);
    loader_->GetFunction("sd_journal_enumerate_data", functions_.enumerate_data);
    loader_->GetFunction("sd_journal_get_realtime_usec", functions_.get_realtime_usec);
    loader_->GetFunction("sd_journal_get_cursor", functions_.get_cursor);
    loader_->GetFunction("sd_journal_seek_cursor", functions_.seek_cursor);
    loader_->GetFunction("sd_journal_seek_tail", functions_.seek_tail);
  } catch (...) {
    // Drops every pointer into the library before the loader unloads it, then rethrows the
    // original error.
    functions_ = JournalFunctions::Unbound();
    loader_.reset();
    throw;
  }
}

// Copies the given table and keeps no loader, so destruction unloads nothing.
JournalLibrary::JournalLibrary(const JournalFunctions& functions) : functions_(functions) {}

JournalLibrary::~JournalLibrary() = default;

// Delegates with a library bound to the default name, so a missing library or symbol surfaces as
// the JournalLibrary constructor's exception.
JournalReader::JournalReader(int open_flags)
    : JournalReader(std::unique_ptr<JournalLibrary>(new JournalLibrary()), open_flags) {}

// fn_ refers into the table owned by library_; this works only because library_ is declared, and
// so initialised, before fn_ in the class.
JournalReader::JournalReader(std::unique_ptr<JournalLibrary> library, int open_flags)
    : library_(std::move(library)), fn_(library_->functions()) {
  const int rc = fn_.open(&handle_, open_flags);
  if (rc < 0) {
    // Clears whatever open may have written. A throwing constructor never runs the destructor, so
    // close is not called for a failed open.
    handle_ = nullptr;
    throw std::runtime_error("sd_journal_open() failed: " + ErrorText(rc));
  }
  LOG_DEBUG(L"JournalReader(" << static_cast<const void*>(this) << L", " << open_flags << L") created.");
}

JournalReader::~JournalReader() {
  // Closes only a handle that open produced.
  if (handle_) fn_.close(handle_);
  LOG_DEBUG(L"JournalReader(" << static_cast<const void*>(this) << L") destroyed.");
}

// Listed names are matched against the lower-cased journal name, or, for decimal PRIORITY and
// SYSLOG_FACILITY, against the event name they are stored under. MESSAGE and _HOSTNAME bypass the
// list in ReadEntry.
void JournalReader::SetFetchFields(bool fetch_all, const std::set<UTF8String>& names) {
  fetch_all_ = fetch_all;
  if (fetch_all) {
    fetch_names_.clear();
  } else {
    fetch_names_ = names;
  }
}

// Any nonzero result of seek_tail counts as failure.
bool JournalReader::SeekTail() {
  LOG_DEBUG(L"Seeking to tail.");
  int rc = fn_.seek_tail(handle_);
  if (rc != 0) {
    LOG_ERROR(L"sd_journal_seek_tail failed. " << ErrorText(rc));
    return false;
  }
  // Steps back onto the last entry so GetBookmark names it and the following Next moves past it. A
  // negative result is only logged and a zero (empty journal) is ignored; SeekTail still returns
  // true.
  rc = fn_.previous(handle_);
  if (rc < 0) LOG_ERROR(L"sd_journal_previous failed: " << ErrorText(rc));
  return true;
}

bool JournalReader::SeekBookmark(const std::string& cursor) {
  LOG_DEBUG(L"SeekBookmark: " << Utf8ToWide(cursor));
  int rc = fn_.seek_cursor(handle_, cursor.c_str());
  if (rc != 0) {
    LOG_ERROR(L"sd_journal_seek_cursor failed. Can't seek to cursor: " << Utf8ToWide(cursor) << L". "
                                                                       << ErrorText(rc));
    return false;
  }
  // Same step as in SeekTail, leaving the reader on an entry so the following Next moves on from
  // there; a failure here is logged but the result stays true.
  rc = fn_.previous(handle_);
  if (rc < 0) LOG_ERROR(L"sd_journal_previous failed: " << ErrorText(rc));
  return true;
}

bool JournalReader::Next() {
  // Positive means the reader moved to an entry and zero means it is at the end; both zero and
  // errors give false, and only errors are logged.
  const int rc = fn_.next(handle_);
  if (rc > 0) return true;
  if (rc < 0) LOG_ERROR(L"sd_journal_next failed: " << ErrorText(rc));
  return false;
}

bool JournalReader::ReadEntry(std::string& message, Event::AttributeMap& fields) {
  // Rewinds the per-handle item enumeration, so a second ReadEntry on the same entry sees every
  // item again.
  fn_.restart_data(handle_);
  const void* data = nullptr;
  std::size_t length = 0;
  while (fn_.enumerate_data(handle_, &data, &length) > 0) {
    const char* bytes = static_cast<const char*>(data);
    // Items arrive as NAME=value bytes with a length, so the '=' is searched within length bytes
    // only.
    const char* equals = static_cast<const char*>(std::memchr(bytes, '=', length));
    if (!equals) {
      LOG_WARNG_RL(L"sd_journal_enumerate_data() returned a malformed field (has no '='): "
                   << Utf8ToWide(std::string(bytes, length)));
      continue;
    }
    // Splitting at the first '=' keeps any later '=' in the value: "A=b=c" gives name "A" and
    // value "b=c".
    std::string name(bytes, equals);
    std::string value(equals + 1, bytes + length);
    if (name == "MESSAGE") {
      // Assignment, so the last MESSAGE item wins: "MESSAGE=first" then "MESSAGE=hello" leave
      // "hello".
      message = std::move(value);
    } else if (name == "_HOSTNAME") {
      // Stored whatever the fetch settings, again with the last item winning.
      fields[kFieldHostname] = Event::Attribute(Value(std::move(value)));
    } else if ((name == "PRIORITY" || name == "SYSLOG_FACILITY") && IsDecimal(value)) {
      // Decimal values are stored as numbers under the event names, and the filter checks those
      // names. With names {"syslog_facility"}, "SYSLOG_FACILITY=3" is dropped, while a non-decimal
      // "PRIORITY=5x" falls through to the generic branch as "priority".
      const char* field = name == "PRIORITY" ? kFieldPriSeverity : kFieldPriFacility;
      if (fetch_all_ || fetch_names_.count(field)) {
        fields[field] = Event::Attribute(Value(DecimalValue(value)));
      }
    } else {
      // Generic fields are lower-cased and inserted with emplace, so the first item of a name wins
      // ("_PID=42" before "_PID=43" keeps "42").
      UTF8String lower = ToLowerUtf8(name);
      if (fetch_all_ || fetch_names_.count(lower)) {
        fields.emplace(std::move(lower), Event::Attribute(Value(std::move(value))));
      }
    }
  }
  // Covers both a missing MESSAGE item and an empty "MESSAGE="; this relies on message arriving
  // empty.
  if (message.empty()) {
    LOG_DEBUG(L"Skipping journal entry without 'MESSAGE' field.");
    return false;
  }
  std::uint64_t usec = 0;
  // Without a realtime stamp the entry is still delivered, just with no timestamp field.
  if (fn_.get_realtime_usec(handle_, &usec) < 0) return true;
  // 1700000000123456 microseconds splits into 1700000000 seconds plus 123456 microseconds after
  // kEpoch, keeping each long argument small.
  const boost::posix_time::ptime when = kEpoch +
                                        boost::posix_time::seconds(static_cast<long>(usec / 1000000)) +
                                        boost::posix_time::microseconds(static_cast<long>(usec % 1000000));
  // emplace keeps a timestamp already taken from a journal TIMESTAMP item instead of the realtime
  // one.
  fields.emplace(kFieldTimestamp, Event::Attribute(Value(when)));
  return true;
}

std::string JournalReader::GetBookmark() {
  char* text = nullptr;
  // The cursor text comes from the library and is released with free below after being copied.
  const int rc = fn_.get_cursor(handle_, &text);
  if (rc < 0) {
    LOG_ERROR(L"sd_journal_get_cursor() failed: " << ErrorText(rc));
    return std::string();
  }
  std::string cursor = text ? text : "";
  LOG_DEBUG(L"GetBookmark: " << Utf8ToWide(cursor));
  std::free(text);
  return cursor;
}

void JournalReader::WaitForEntry() {
  struct pollfd descriptor;
  descriptor.fd = fn_.get_fd(handle_);
  // The library supplies the poll event mask for its descriptor; pollfd stores it as a short.
  descriptor.events = static_cast<short>(fn_.get_events(handle_));
  descriptor.revents = 0;
  const int ready = poll(&descriptor, 1, kWaitMilliseconds);
  // Saved at once so the logging below cannot change it before the EINTR test.
  const int poll_error = errno;
  if (ready > 0) {
    // Readiness only means the descriptor changed; process lets the library take in the new data
    // before the caller's next Next.
    const int rc = fn_.process(handle_);
    if (rc < 0) LOG_ERROR(L"sd_journal_process() failed: " << ErrorText(rc));
  } else if (ready == 0) {
    LOG_DEBG2(L"Waiting for journal new entry, poll() time out. ");
  } else if (poll_error == EINTR) {
    // An interrupted poll is logged at debug level only; the caller simply waits again.
    LOG_DEBUG(L"Received EINT while polling systemd journal");
  } else {
    LOG_ERROR(L"poll() failed: " << SystemErrorText(poll_error));
  }
}
