// The "journaldlog" collector: one session per enabled [journaldlog|<name>] section that the destination
// takes, each with its own journal reader and worker thread, resuming after the journal cursor stored for
// the section and handing events over in batches with the cursor of their last entry.
#pragma once

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "common/core/collector.h"
#include "common/parsers/event_assembler.h"
#include "common/storage/event_bookmark.h"

class JournalReader;

class JournaldCollector : public EventCollector {
 public:
  // Opens a journal with the open flags of a section; throws std::runtime_error when it cannot.
  typedef std::function<std::unique_ptr<JournalReader>(int open_flags)> ReaderFactory;

  static constexpr char kName[] = "journaldlog";

  struct Settings {
    // Reads "journal_files" and "fetch_fields" of [journaldlog|<name>]; throws std::runtime_error.
    Settings(const Config& config, const std::wstring& name);
    int openFlags = 0;
    bool fetchAll = false;
    std::set<UTF8String> fetchFields;
  };

  // One section of one destination: its reader and worker. Created, started and stopped under the
  // collector's mutex; the worker alone uses the reader while it runs.
  class Session {
   public:
    Session(const std::wstring& name, Settings&& settings, std::shared_ptr<const EventAssembler> assembler,
            std::shared_ptr<EventSink> sink, const ReaderFactory& reader_factory);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the journal and starts the worker; throws what opening throws.
    void Start();
    // Interrupts and joins the worker (also while it waits at the pause gate), then closes the journal.
    void Stop();
    const std::wstring& name() const { return name_; }

   private:
    void ThreadRun();
    // Hands one batch over with the cursor of its last entry; while the store refuses the batch, waits at
    // the gate and offers it again, so that nothing read is lost.
    void AddEventsToQueue(std::list<Event::Ptr>& events);
    // The cursor of the current entry; the last good one when the journal gives none.
    const UTF8String& CurrentCursor();

    const std::wstring name_;
    Settings settings_;
    const std::shared_ptr<const EventAssembler> assembler_;
    const std::shared_ptr<EventSink> sink_;
    const ReaderFactory reader_factory_;
    const EventBookmarkKey key_;
    EventBookmark bookmark_;
    std::unique_ptr<JournalReader> reader_;
    std::unique_ptr<boost::thread> thread_;
  };

  static constexpr std::size_t kBatchLimit = 512;

  // reader_factory: how journals are opened; the default binds the system's journal library.
  explicit JournaldCollector(ReaderFactory reader_factory = ReaderFactory());
  ~JournaldCollector() override;

  void RemoveUnusedBookmarks(const Config& config, DbStorage* storage) override;
  std::wstring GetName() const override;
  void Start(EventQueue* queue) override;
  void Stop() override;
  void Configure(const Config& config, const SinkFactory& sinkFactory) override;

 private:
  void StopSessions(std::list<std::unique_ptr<Session>>& sessions);

  const ReaderFactory reader_factory_;
  EventAssemblerFactory assembler_factory_;

  boost::mutex mutex_;  // held by Configure, Start and Stop; guards sessions_
  std::list<std::unique_ptr<Session>> sessions_;
};

class JournaldCollectorFactory : public EventCollectorFactory {
 public:
  explicit JournaldCollectorFactory(JournaldCollector::ReaderFactory reader_factory = {})
      : reader_factory_(std::move(reader_factory)) {}
  EventCollector::Ptr Create() override;

 private:
  JournaldCollector::ReaderFactory reader_factory_;
};
