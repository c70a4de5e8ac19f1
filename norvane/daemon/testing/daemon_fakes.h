// Test helpers of the agent daemon: a collector that writes numbered events into its sinks from one
// thread per section, its factory, and transports that drain a queue under the names of the real ones.
#pragma once

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/collector.h"
#include "common/core/config.h"
#include "common/storage/event_bookmark.h"
#include "common/storage/testing/fake_transport.h"
#include "common/utils/pause_gate.h"
#include "common/utils/text_conv.h"
#include "norvane/daemon/transport_factory.h"

namespace daemon_test {

// Reads the sections [<name>|<section>] of the configuration. Each section whose sink the destination
// gives gets a thread that adds batches of `batch` events (text "<section> <n>", field "seq" = n) with a
// bookmark until "count" events (key of the section; 0 = no end) were added or the collector stops.
class FakeCollector : public EventCollector {
 public:
  explicit FakeCollector(std::wstring name) : name_(std::move(name)) {}
  ~FakeCollector() override { Stop(); }

  std::wstring GetName() const override { return name_; }

  void Configure(const Config& config, const SinkFactory& sinkFactory) override {
    sessions_.clear();
    auto node = config.GetTree().get_child_optional(Config::Tree::path_type(name_, L'|'));
    if (!node) return;
    for (const auto& child : *node) {
      if (child.second.empty()) continue;
      std::shared_ptr<EventSink> sink = sinkFactory(child.first);
      if (!sink) continue;
      Session session;
      session.section = WideToUtf8(child.first);
      session.sink = sink;
      session.count = child.second.get<long>(L"count", 0);
      sessions_.push_back(session);
    }
    ++configures;
  }

  void Start(EventQueue*) override {
    stop_ = false;
    running = true;
    for (const Session& session : sessions_) threads_.emplace_back(&FakeCollector::Produce, this, session);
  }

  void Stop() override {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    running = false;
  }

  // Events the sinks took, per section.
  std::uint64_t Added(const std::string& section) {
    std::lock_guard<std::mutex> lock(mutex_);
    return added_[section];
  }
  std::vector<std::string> Sections() const {
    std::vector<std::string> result;
    for (const Session& session : sessions_) result.push_back(session.section);
    return result;
  }

  std::atomic<bool> running{false};
  std::atomic<int> configures{0};
  std::size_t batch = 10;

 private:
  struct Session {
    std::string section;
    std::shared_ptr<EventSink> sink;
    long count = 0;
  };

  void Produce(Session session) {
    const UTF8String id = WideToUtf8(name_);
    EventBookmarkKey key{id, session.section, ""};
    std::uint64_t next = std::stoull("0" + session.sink->GetBookmark(key));
    while (!stop_ && (session.count == 0 || next < static_cast<std::uint64_t>(session.count))) {
      if (session.sink->GetPauseGate()->IsPaused()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::list<Event::Ptr> events;
      for (std::size_t i = 0;
           i < batch && (session.count == 0 || next < static_cast<std::uint64_t>(session.count));
           ++i, ++next) {
        Event::Ptr event = boost::make_shared<Event>();
        event->SetText(session.section + " " + std::to_string(next));
        event->SetAttribute("seq", Event::Attribute(Value(static_cast<std::int64_t>(next))));
        events.push_back(event);
      }
      std::size_t offered = events.size();
      if (!session.sink->AddEvents(events, key,
                                   EventBookmark{id, session.section, "", std::to_string(next)})) {
        next -= offered;  // refused as a whole: offered again once the gate opens
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      added_[session.section] += offered;
    }
  }

  const std::wstring name_;
  std::vector<Session> sessions_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards added_
  std::map<std::string, std::uint64_t> added_;
};

// Makes FakeCollectors and remembers them.
class FakeCollectorFactory : public EventCollectorFactory {
 public:
  explicit FakeCollectorFactory(std::wstring name) : name_(std::move(name)) {}
  EventCollector::Ptr Create() override {
    boost::shared_ptr<FakeCollector> collector = boost::make_shared<FakeCollector>(name_);
    std::lock_guard<std::mutex> lock(mutex_);
    created_.push_back(collector);
    return collector;
  }
  std::vector<boost::shared_ptr<FakeCollector>> Created() {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }

 private:
  const std::wstring name_;
  std::mutex mutex_;
  std::vector<boost::shared_ptr<FakeCollector>> created_;
};

// A draining transport under a real transport's name; its host is [server] hostname of its section, and
// it keeps running while the host and port stay the same. Delivery can be held back.
class NamedTransport : public storage_test::FakeTransport {
 public:
  NamedTransport(std::wstring name, const TransportParams& params, Sender sender)
      : storage_test::FakeTransport(params.stats, 50, std::move(sender)),
        name_(std::move(name)),
        params_(params) {}

  std::wstring GetName() const override { return name_; }
  void Configure(const Config& config, const std::wstring& server) override {
    host_ = WideToUtf8(Setting(config, server, L"hostname"));
    port_ = Setting(config, server, L"port");
    SetConnectionInfo(name_ + L"://" + Utf8ToWide(host_) + L":" + port_);
  }
  bool IsSameConfig(const Config& config, const std::wstring& server) const override {
    return WideToUtf8(Setting(config, server, L"hostname")) == host_ &&
           Setting(config, server, L"port") == port_;
  }
  std::string GetHostname() const override { return host_; }
  const TransportParams& Params() const { return params_; }

 private:
  static std::wstring Setting(const Config& config, const std::wstring& server, const std::wstring& key) {
    std::wstring path = server.empty() ? L"server|" + key : L"server|" + server + L"|" + key;
    return config.GetTree().get<std::wstring>(Config::Tree::path_type(path, L'|'), L"");
  }

  const std::wstring name_;
  const TransportParams params_;
  std::string host_;
  std::wstring port_;
};

// Registers NamedTransports for the three protos, counts the transports made and records every
// delivered event's text with its destination (the unnamed one or a named one).
class TransportRecorder {
 public:
  // Holds delivery back while false.
  std::atomic<bool> deliver{true};
  // Slows every delivery down.
  std::chrono::microseconds delay{0};

  void RegisterAll(TransportFactory& factory) {
    for (const wchar_t* proto : {L"cfapi", L"syslog", L"syslog_udp"}) {
      std::wstring name = proto;
      factory.Register(name, [this, name](const TransportParams& params) {
        ++created;
        const std::string prefix = params.mainDestination ? "main|" : "named|";
        return std::unique_ptr<TransportBase>(new NamedTransport(
            name, params, [this, prefix](const Event::List& batch) { return Deliver(prefix, batch); }));
      });
    }
  }

  // "main|" or "named|" followed by the text of each event delivered so far, in order.
  std::vector<std::string> Delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }

  std::atomic<int> created{0};

 private:
  bool Deliver(const std::string& prefix, const Event::List& batch) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!deliver) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& event : batch) delivered_.push_back(prefix + event->GetText());
    return true;
  }

  std::mutex mutex_;  // guards delivered_
  std::vector<std::string> delivered_;
};

}  // namespace daemon_test
