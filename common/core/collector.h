// The interface between a destination and its log sources. Every source is a collector made by a
// registered EventCollectorFactory; each destination owns one collector of every factory, drives it on
// each configuration pass through ConfigureAndStart and stops it through StopIfStarted. A collector hands
// its events to the destination only through EventSink objects, one per collector session, obtained from
// the SinkFactory given with the configuration.
//
// Every collector also holds an EventAssemblerFactory (common/parsers/event_assembler.h) from which it
// makes the assembler of each of its sections; the collector classes keep it as their own member, since
// the assembler belongs to the parsing library, which builds on this one.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/core/event.h"
#include "common/utils/text_conv.h"

class Config;
class DbStorage;
class EventQueue;
class EventStats;
class PauseGate;
struct EventBookmark;
struct EventBookmarkKey;
typedef UTF8String EventBookmarkValue;

// Collectors are owned through boost::shared_ptr<EventCollector>, so that a collector can hand out
// pointers to itself. ConfigureAndStart, StopIfStarted and RemoveUnusedBookmarks are called only from the
// configuration passes and the agent's stop, which the agent daemon serialises; the started flag has no
// lock of its own.
class EventCollector : public boost::enable_shared_from_this<EventCollector> {
 public:
  typedef boost::shared_ptr<EventCollector> Ptr;

  // Where one collector session delivers its events and keeps its bookmarks: the destination's filter,
  // queue and store. May be called from any collector thread.
  class EventSink {
   public:
    virtual ~EventSink() = default;

    // Removes from `events` every event that the destination filter refuses, then stores the rest and
    // `bookmark` in one transaction; the bookmark is stored also when no event is left. True when stored;
    // `events` is then empty. False when the store refused the batch as a whole (the disk refused writes
    // lately; the destination's gate is closed): nothing is stored, and the collector must not move past
    // the batch but keep its position, wait at the gate and offer the events (left in `events`) again.
    [[nodiscard]] virtual bool AddEvents(std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                                         const EventBookmark& bookmark) = 0;
    // Replaces the row stored under `key` by `bookmark` (which may carry another source id), or inserts it.
    virtual void StoreBookmark(const EventBookmarkKey& key, const EventBookmark& bookmark) = 0;
    // Empty when no row is stored under `key`.
    virtual EventBookmarkValue GetBookmark(const EventBookmarkKey& key) const = 0;
    virtual std::vector<EventBookmark> GetBookmarks(const UTF8String& collectorId,
                                                    const UTF8String& sectionId) const = 0;
    virtual void RemoveBookmark(const EventBookmarkKey& key) = 0;
    virtual void RemoveBookmarks(const std::vector<EventBookmark>& bookmarks) = 0;
    // The destination's gate, closed while its store is full; owned by the destination.
    virtual PauseGate* GetPauseGate() = 0;
    // The destination's statistics; owned by the destination.
    virtual EventStats* GetEventStats() = 0;
    // True when the sink has no filter or its filter accepts the event; false also when the filter throws.
    virtual bool IsEventAccepted(const Event::Ptr& event) = 0;
  };

  // Given a session name, a new sink for that session, or an empty pointer when no filter entry of the
  // destination applies to this collector and session (the collector then skips the session).
  typedef std::function<std::shared_ptr<EventSink>(const std::wstring& sessionName)> SinkFactory;

  EventCollector() = default;
  EventCollector(const EventCollector&) = delete;
  EventCollector& operator=(const EventCollector&) = delete;
  // A derived collector's destructor stops whatever still runs.
  virtual ~EventCollector() = default;

  // Deletes the bookmark rows of this collector's sections that `config` no longer holds. The base does
  // nothing.
  virtual void RemoveUnusedBookmarks(const Config& config, DbStorage* storage);
  // The collector type: the section type it reads ("filelog", "journaldlog", "scriptlog") and the
  // collector id of its bookmarks.
  virtual std::wstring GetName() const = 0;
  // Starts collection into `queue`, which the destination owns and which outlives the collector's run.
  virtual void Start(EventQueue* queue) = 0;
  // Stops and joins every collection thread and session.
  virtual void Stop() = 0;
  // Reads the collector's sections and builds its sessions.
  virtual void Configure(const Config& config, const SinkFactory& sinkFactory) = 0;
  // Applies a new configuration to the running collector. True when done in place; false (the base) when
  // the collector must be stopped, configured and started again.
  virtual bool Reconfigure(const Config& config, const SinkFactory& sinkFactory);

  // Reconfigures a started collector in place when it can; otherwise stops it, configures it and starts it
  // on `queue`. A std::exception of any step is logged and ends the step (a failed reconfiguration falls
  // back to the full restart); the collector then stays stopped until the next call. Other exceptions pass
  // through.
  void ConfigureAndStart(const Config& config, const SinkFactory& sinkFactory, EventQueue* queue);
  // Stops a started collector; a std::exception of Stop is logged, not thrown.
  void StopIfStarted();

  bool IsStarted() const { return started_; }

 private:
  // Clears the started flag and stops the collector; false when Stop threw (logged).
  bool StopLogged();

  bool started_ = false;
};

typedef EventCollector::SinkFactory SinkFactory;

// Makes the collectors of one type; registered once at start-up, asked once per destination.
class EventCollectorFactory {
 public:
  typedef boost::shared_ptr<EventCollectorFactory> Ptr;

  virtual ~EventCollectorFactory() = default;
  // A new collector, neither configured nor started.
  virtual EventCollector::Ptr Create() = 0;
};
