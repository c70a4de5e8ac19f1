// One destination of the agent: its store, the queue over it, its statistics and pause gate, its own
// collector of every registered kind, the destination filter with the event sinks built from it, and one
// transport.
#pragma once

#include <boost/regex.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/core/collector.h"
#include "common/core/event_stats.h"
#include "common/core/filter_expr.h"
#include "common/core/transport_base.h"
#include "common/utils/pause_gate.h"
#include "norvane/daemon/transport_factory.h"

class Config;
class DbStorage;
class EventQueue;

// Created, configured, stopped and destroyed by the agent daemon, on its main thread or on the stopping
// thread after the main thread ended, never at the same time. IsCollectionPaused and GetCollectionState may
// be called from any thread. Collector and transport threads reach it only through the queue, the gate and
// the sinks. The store and the transport factory must outlive the data controller.
class DataController {
 public:
  // One parsed entry of the "filter" setting: {collectorTypeList; sessionNamePattern; filter}.
  class FilterTuple {
   public:
    // Parses the text between the braces; `collectorNames` are the valid collector types. Throws
    // std::runtime_error (or ExprException, or the regular-expression library's error).
    FilterTuple(const std::wstring& body, const std::set<std::wstring>& collectorNames);

    // The collector type is listed (or the list is empty) and the pattern matches the whole part of the
    // session name after its last ".".
    bool Matches(const std::wstring& collectorName, const std::wstring& sessionName) const;
    // Null when the tuple's filter part is blank.
    const ExprNode::Ptr& GetFilter() const { return filter_; }

   private:
    std::set<std::wstring> collectorTypes_;  // empty: every collector
    boost::wregex sessionNamePattern_;
    ExprNode::Ptr filter_;
  };
  typedef std::vector<std::shared_ptr<const FilterTuple>> FilterSet;

  // How one collector session reaches the destination. Used by that session's threads; takes no lock of
  // its own (the expression is immutable, the queue and store lock themselves). What it points to must
  // outlive its use, which holds because the data controller stops its collectors before those go.
  class EventSink : public EventCollector::EventSink {
   public:
    // A null filter accepts every event. The queue, store, statistics and gate are the destination's.
    EventSink(ExprNode::Ptr filter, EventQueue* queue, DbStorage* storage, EventStats* stats,
              PauseGate* gate);

    bool AddEvents(std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                   const EventBookmark& bookmark) override;
    void StoreBookmark(const EventBookmarkKey& key, const EventBookmark& bookmark) override;
    EventBookmarkValue GetBookmark(const EventBookmarkKey& key) const override;
    std::vector<EventBookmark> GetBookmarks(const UTF8String& collectorId,
                                            const UTF8String& sectionId) const override;
    void RemoveBookmark(const EventBookmarkKey& key) override;
    void RemoveBookmarks(const std::vector<EventBookmark>& bookmarks) override;
    PauseGate* GetPauseGate() override;
    EventStats* GetEventStats() override;
    bool IsEventAccepted(const Event::Ptr& event) override;

    const ExprNode::Ptr& GetFilter() const { return filter_; }

    // Reads the fields of one event for one evaluation.
    class EventContext : public ExecContext {
     public:
      explicit EventContext(const Event::Ptr& event) : event_(event) {}
      // Always found: the field's value, the text it covers when it has no value, or empty.
      Value GetVariable(const UTF8String& name, bool& found) override;
      // Never found.
      Value GetIndexedVariable(std::int32_t index, bool& found) override;

     private:
      const Event::Ptr& event_;
    };

   private:
    ExprNode::Ptr filter_;
    EventQueue* queue_;
    DbStorage* storage_;
    EventStats* stats_;
    PauseGate* gate_;
  };

  static constexpr const wchar_t* kDefaultFilter = L"{;.*;}";

  // Creates one collector per factory (a factory that throws aborts the construction) and the queue over
  // the store. Starts nothing.
  DataController(const std::string& dataDir, const std::wstring& serverName,
                 const std::shared_ptr<DbStorage>& storage,
                 const std::vector<boost::shared_ptr<EventCollectorFactory>>& factories,
                 const TransportFactory& transports);
  // Stops the collectors first, then the transport; only then do the queue and the gate go.
  ~DataController();
  DataController(const DataController&) = delete;
  DataController& operator=(const DataController&) = delete;

  // Applies one configuration pass: filter, collectors, transport (kept when its type and settings did
  // not change and forceNewTransport is false). Collector and transport failures are thrown, after the
  // steps before them took effect.
  void Configure(const Config& config, const UpdateHandlerPtr& updateHandler, bool forceNewTransport);
  // Stops the collectors, then stops and deletes the transport.
  void Stop();

  std::wstring GetStatsText();
  bool IsCollectionPaused() const;
  std::wstring GetCollectionState() const;
  std::wstring GetConnectionInfo() const;

  // Throws on the first error; an empty or blank text gives an empty set.
  FilterSet ParseFilters(const std::wstring& text) const;
  // Null when no tuple of the current filter matches. Otherwise the sink carries the OR of the matching
  // tuples' expressions; a matching tuple without one adds nothing, so the sink accepts every event only
  // when no matching tuple has an expression.
  std::shared_ptr<EventCollector::EventSink> CreateEventSink(const std::wstring& collectorName,
                                                             const std::wstring& sessionName);

  const std::wstring& GetServerName() const { return serverName_; }
  const std::shared_ptr<EventStats>& GetStats() const { return stats_; }
  const std::vector<EventCollector::Ptr>& GetCollectors() const { return collectors_; }
  // Null before the first Configure and after Stop.
  TransportBase* GetTransport() const { return transport_.get(); }
  EventQueue* GetQueue() const { return queue_.get(); }

 private:
  void ConfigureFilters(const Config& config);
  void CreateTransport(const Config& config, const UpdateHandlerPtr& updateHandler);
  std::wstring SectionName() const;
  std::wstring Suffix() const;
  void StopCollectors();

  const std::wstring serverName_;
  const std::shared_ptr<DbStorage> storage_;
  const std::shared_ptr<EventStats> stats_;
  const std::string dataDir_;
  const TransportFactory& transports_;
  PauseGate pauseGate_;
  std::unique_ptr<EventQueue> queue_;
  std::vector<EventCollector::Ptr> collectors_;
  FilterSet filters_;
  // Set once a filter is in force; a text that fails to parse later keeps that filter.
  bool filterInForce_ = false;
  std::unique_ptr<TransportBase> transport_;
};
