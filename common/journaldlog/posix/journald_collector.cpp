/*
 * Runs one worker thread per enabled journaldlog section that the sink factory accepts. Each
 * worker reads a journal through its own reader and hands assembled events to that section's sink
 * in batches. Configure builds the sessions from the configuration, Start opens each journal and
 * launches its worker, and Stop interrupts and joins the workers before closing the journals; all
 * three hold the collector's mutex. A worker resumes after the cursor its sink stored under the
 * key (collector name, section name), or at the journal's end when that cursor is missing or
 * unusable. Each batch is handed over with the cursor of the last entry read, so a restart
 * continues after it.
 */
#include "common/journaldlog/posix/journald_collector.h"

#include <boost/algorithm/string/trim.hpp>

#include "common/core/config.h"
#include "common/core/config_params.h"
#include "common/journaldlog/posix/journal_reader.h"
#include "common/journaldlog/posix/journald_log_event.h"
#include "common/storage/db_storage.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/pause_gate.h"

namespace {

const wchar_t kType[] = L"journaldlog";
// Its default gives no usable value: Settings trims the value and throws when it is empty, so a
// value made only of whitespace is rejected too.
const ConfigStringParam kJournalFiles{L"journaldlog", L"journal_files", L"", 1};
// Settings also falls back to this list when the value read is empty.
const ConfigStringParam kFetchFields{L"journaldlog", L"fetch_fields",
                                     L"pri_severity,pri_facility,syslog_identifier", 1};
const ConfigBoolKeyParam kEnabledQuiet{L"enabled", true, 1};
const ConfigBoolKeyParam kEnabled{L"enabled", true, 0};

std::wstring Quoted(const std::wstring& name) { return L"\"" + name + L"\""; }

}  // namespace

// Any problem throws std::runtime_error, which Configure logs before skipping only this section.
JournaldCollector::Settings::Settings(const Config& config, const std::wstring& name) {
  std::wstring files = config.GetString(name, kJournalFiles);
  boost::algorithm::trim(files);
  if (files.empty()) throw std::runtime_error("'journal_files' key is unspecified or empty.");
  // Matching is exact and case-sensitive, so "System" is rejected while "system" gives kSystem.
  static const std::pair<const wchar_t*, int> kFlags[] = {{L"all", JournalReader::kAll},
                                                          {L"local", JournalReader::kLocalOnly},
                                                          {L"runtime", JournalReader::kRuntimeOnly},
                                                          {L"system", JournalReader::kSystem},
                                                          {L"user", JournalReader::kCurrentUser}};
  bool found = false;
  for (const auto& flag : kFlags) {
    if (files == flag.first) {
      openFlags = flag.second;
      found = true;
    }
  }
  if (!found) throw std::runtime_error("'journal_files' value is invalid.");

  std::wstring list = config.GetString(name, kFetchFields);
  if (list.empty()) list = kFetchFields.default_value;
  std::size_t start = 0;
  // Splits on commas, semicolons and spaces. The <= lets the last item, which has no separator
  // after it, be read, and the loop ends once start passes the end. Two separators in a row give
  // an empty item, so "Foo; BAR" yields "foo", "" and "bar".
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(L",; ", start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring item = ToLower(list.substr(start, end - start));
    // Spaces are separators already, so this trim only removes other whitespace.
    boost::algorithm::trim(item);
    // "*" overrides every other item, including those already inserted, so "a,*,b" gives fetchAll
    // with an empty field set.
    if (item == L"*") {
      fetchAll = true;
      fetchFields.clear();
      break;
    }
    fetchFields.insert(WideToUtf8(item));
    start = end + 1;
  }
}

// key_ and bookmark_ name the section's stored position by collector and section name; the worker
// fills bookmark_.value.
JournaldCollector::Session::Session(const std::wstring& name, Settings&& settings,
                                    std::shared_ptr<const EventAssembler> assembler,
                                    std::shared_ptr<EventSink> sink, const ReaderFactory& reader_factory)
    : name_(name),
      settings_(std::move(settings)),
      assembler_(std::move(assembler)),
      sink_(std::move(sink)),
      reader_factory_(reader_factory),
      key_{JournaldCollector::kName, WideToUtf8(name), ""},
      bookmark_{JournaldCollector::kName, WideToUtf8(name), "", ""} {
  LOG_DEBUG(L"JournaldCollector::Session " << Quoted(name_) << L" created.");
}

JournaldCollector::Session::~Session() {
  // Joins the worker, which uses reader_ and bookmark_, before those members are destroyed.
  Stop();
  LOG_DEBUG(L"JournaldCollector::Session " << Quoted(name_) << L" destroyed.");
}

void JournaldCollector::Session::Start() {
  // The reader is opened before the thread starts because the worker uses it at once. If the
  // factory throws, no thread exists yet.
  reader_ = reader_factory_(settings_.openFlags);
  reader_->SetFetchFields(settings_.fetchAll, settings_.fetchFields);
  thread_ = std::make_unique<boost::thread>(&Session::ThreadRun, this);
  LOG_DEBUG(L"JournaldCollector::Session " << Quoted(name_) << L" started.");
}

void JournaldCollector::Session::Stop() {
  // Interrupts and joins before dropping the reader, so the worker never reads a closed journal. A
  // second call, or a call before Start, only resets an empty reader.
  if (thread_) {
    thread_->interrupt();
    thread_->join();
    thread_.reset();
  }
  reader_.reset();
  LOG_DEBUG(L"JournaldCollector::Session " << Quoted(name_) << L" stopped.");
}

const UTF8String& JournaldCollector::Session::CurrentCursor() {
  // Called right after the last entry of a batch was read, so the current entry is that batch's
  // last. An empty answer leaves bookmark_.value as it was, which may still be empty.
  std::string cursor = reader_->GetBookmark();
  if (!cursor.empty()) {
    bookmark_.value = cursor;
  } else {
    LOG_ERROR_RL(L"The journal gave no cursor for the current entry of section "
                 << Quoted(name_) << L"; the last known position is kept.");
  }
  return bookmark_.value;
}

void JournaldCollector::Session::ThreadRun() {
  LogThreadId("JournaldCollector");
  try {
    // No position is known until the stored cursor proves usable below.
    bookmark_.value.clear();
    const EventBookmarkValue stored = sink_->GetBookmark(key_);
    bool positioned = false;
    if (!stored.empty()) {
      // A successful seek is trusted only if the reader then reports a cursor. Otherwise bookmark_
      // stays empty and reading starts at the end.
      if (reader_->SeekBookmark(stored)) {
        if (!reader_->GetBookmark().empty()) {
          positioned = true;
          bookmark_.value = stored;
        } else {
          LOG_ERROR(L"Something wrong with bookmark position. Seeking to the end of journal.");
        }
      } else {
        LOG_DEBUG(L"Seek to bookmark failed. Seeking to the end.");
      }
    } else {
      LOG_DEBUG(L"There is no previously saved bookmark. Seeking to the end.");
    }
    if (!positioned) reader_->SeekTail();
    if (Logger::IsEnabled(Logger::kDebug)) {
      LOG_DEBUG(L"Source positioned to: " << Utf8ToWide(reader_->GetBookmark()));
    }

    for (;;) {
      boost::this_thread::interruption_point();
      std::list<Event::Ptr> events;
      bool saw_entries = false;
      // Drains every entry available now before waiting. An entry that ReadEntry rejects or the
      // assembler drops still counts as seen.
      while (reader_->Next()) {
        std::string message;
        Event::AttributeMap fields;
        if (reader_->ReadEntry(message, fields)) {
          Event::Ptr event(new JournaldLogEvent());
          if (assembler_->AssembleEvent(std::move(message), std::move(fields), event))
            events.push_back(event);
          // A batch is handed over once it exceeds kBatchLimit, at 513 events: 1000 new entries in
          // one pass give a batch of 513, then one of 487 after the loop. Because events is
          // reused, this relies on the sink emptying the list it accepts.
          if (events.size() > kBatchLimit) {
            AddEventsToQueue(events);
            // After a flush with nothing following it, no cursor is stored again below.
            saw_entries = false;
          } else {
            saw_entries = true;
          }
        } else {
          saw_entries = true;
        }
      }
      if (!events.empty()) {
        AddEventsToQueue(events);
      } else if (saw_entries) {
        std::string cursor = reader_->GetBookmark();
        if (!cursor.empty()) {
          bookmark_.value = cursor;
          sink_->StoreBookmark(key_, bookmark_);
        }
      }
      // Blocks until the journal changes. The interruption point at the top of the loop then
      // notices a pending Stop.
      reader_->WaitForEntry();
    }
  } catch (const boost::thread_interrupted&) {
    LOG_TRACE(L"JournaldCollector::ThreadRun interrupted...");
  } catch (const std::exception& e) {
    // Any other error ends collection for this section; the worker is not restarted.
    LOG_ERROR(L"JournaldCollector::ThreadRun caught exception: " << e.what());
  }
  LOG_TRACE(L"JournaldCollector thread exited.");
}

void JournaldCollector::Session::AddEventsToQueue(std::list<Event::Ptr>& events) {
  // Refreshes bookmark_ with the cursor of the batch's last entry, or keeps the old value if the
  // journal gives none.
  CurrentCursor();
  if (Logger::IsEnabled(Logger::kDebug)) LOG_DEBUG(L"Adding " << events.size() << L" events to queue");
  for (;;) {
    if (bookmark_.value.empty()) {
      // No position is known yet: store the events without moving any stored position.
      EventBookmark previous = bookmark_;
      // For example, with "c3" stored and a journal that gives no cursors, the events are stored
      // with "c3" rather than an empty position.
      previous.value = sink_->GetBookmark(key_);
      if (sink_->AddEvents(events, key_, previous)) break;
    } else if (sink_->AddEvents(events, key_, bookmark_)) {
      break;
    }
    // The store refused the whole batch: keep it and offer it again once the gate opens.
    PauseGate* gate = sink_->GetPauseGate();
    if (gate) gate->WaitWhilePaused();
    // Keeps a refusing sink without a gate, or with an open one, from being retried in a tight
    // loop. This sleep is a boost interruption point, so Stop ends the retries.
    boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
  }
  PauseGate* gate = sink_->GetPauseGate();
  // While the gate is paused the worker reads no further entries; Stop ends this wait.
  if (gate && gate->IsPaused()) {
    LOG_DEBUG(L"Collection of new events from journal is suspended.");
    gate->WaitWhilePaused();
  }
}

JournaldCollector::JournaldCollector(ReaderFactory reader_factory)
    : reader_factory_(reader_factory ? std::move(reader_factory) : ReaderFactory([](int flags) {
        return std::make_unique<JournalReader>(flags);
      })) {}

JournaldCollector::~JournaldCollector() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  StopSessions(sessions_);
}

std::wstring JournaldCollector::GetName() const { return kType; }

void JournaldCollector::RemoveUnusedBookmarks(const Config& config, DbStorage* storage) {
  std::set<UTF8String> names;
  // Keeps the bookmarks of enabled sections and removes all others of this collector. A removed or
  // disabled section that comes back then starts at the journal's end.
  if (auto node = config.GetTree().get_child_optional(kType)) {
    for (const auto& section : *node) {
      if (Config::ReadBool(kEnabled, section.second, std::wstring(kType) + L"|" + section.first, true)) {
        names.insert(WideToUtf8(section.first));
      }
    }
  }
  storage->RemoveBookmarksIf([&names](const EventBookmark& bookmark) {
    return bookmark.collectorId == kName && names.count(bookmark.sectionId) == 0;
  });
}

void JournaldCollector::Configure(const Config& config, const SinkFactory& sinkFactory) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Running sessions are stopped, not leaked. The list is rebuilt in full below.
  if (!sessions_.empty()) {
    LOG_ERROR(L"FATAL: The collector should be stopped before reconfiguring.");
    StopSessions(sessions_);
  }
  auto node = config.GetTree().get_child_optional(kType);
  if (!node) {
    LOG_WARNG(L"Cannot find any section <" << kType << L"> in the configuration. The " << kType
                                           << L" collector will stay dormant.");
    // The collector is left with no sessions, since any old ones were stopped above.
    return;
  }
  assembler_factory_.ConfigureDefaults(EventAssemblerFactory::CommonSections(config, kType));
  // Built aside and swapped in, so that the collector never holds two sessions of one section.
  std::list<std::unique_ptr<Session>> sessions;
  for (const auto& section : *node) {
    const std::wstring& name = section.first;
    const std::wstring display = std::wstring(kType) + L"|" + name;
    if (!Config::ReadBool(kEnabledQuiet, section.second, display, false)) continue;
    std::shared_ptr<EventSink> sink = sinkFactory(name);
    // A null sink means the destination does not take this section.
    if (!sink) {
      LOG_TRACE(L"Section [" << display << L"] doesn't match the filter, skipping this section.");
      continue;
    }
    try {
      Settings settings(config, name);
      std::shared_ptr<const EventAssembler> assembler =
          assembler_factory_.CreateAssembler(section.second, display);
      sessions.push_back(
          std::make_unique<Session>(name, std::move(settings), std::move(assembler), sink, reader_factory_));
    } catch (const std::exception& e) {
      // One bad section must not silence the others.
      LOG_ERROR(L"Section [" << display << L"] is skipped: " << e.what());
    }
  }
  sessions_.swap(sessions);
}

// The queue argument is unused; each session hands events to its own sink.
void JournaldCollector::Start(EventQueue*) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  for (auto& session : sessions_) {
    try {
      session->Start();
      LOG_TRACE(L"Subscribed to channel <" << session->name() << L">.");
    } catch (const std::exception& e) {
      // A session that failed to open its journal stays in the list, stopped, and the remaining
      // sessions are still started.
      session->Stop();
      LOG_ERROR(L"Cannot start systemd journal collector " << Quoted(session->name()) << L", error: "
                                                           << e.what());
    }
  }
}

void JournaldCollector::Stop() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  LOG_TRACE(L"JournaldCollector Stop requested. Interrupting...");
  for (auto& session : sessions_) session->Stop();
  LOG_DEBUG(L"JournaldCollector Stopped, destroying...");
  // The destructors call Stop again, which then finds nothing to join.
  sessions_.clear();
  LOG_DEBUG(L"JournaldCollector destroyed...");
}

void JournaldCollector::StopSessions(std::list<std::unique_ptr<Session>>& sessions) {
  // Callers hold mutex_.
  for (auto& session : sessions) session->Stop();
  sessions.clear();
}

EventCollector::Ptr JournaldCollectorFactory::Create() {
  // An empty stored factory makes the collector use its default journal opener.
  return EventCollector::Ptr(new JournaldCollector(reader_factory_));
}
