// The "scriptlog" collector: runs the scripts named by the [scriptlog|<name>] sections, each at its own
// interval, from the "scripts" subdirectory of the script directory, and turns their output into events.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <list>
#include <memory>
#include <string>

#include "common/core/collector.h"
#include "common/parsers/event_assembler.h"
#include "common/scriptlog/script_log_session.h"

// One collector per destination, driven by its data controller. Configure, Reconfigure, Start and Stop
// hold the collector's mutex and run on the configuring or stopping thread; the worker threads only run
// the I/O service's handlers (launch timers through one strand shared by all sessions, output readers
// through strands of their own). Destroying a started collector stops it first.
class ScriptLogCollector : public EventCollector {
 public:
  static constexpr std::size_t kMaxSections = 100;

  // scriptDirectory: the --scriptdir directory; scripts are taken from its subdirectory "scripts".
  explicit ScriptLogCollector(const std::string& scriptDirectory);
  ~ScriptLogCollector() override;

  void RemoveUnusedBookmarks(const Config& config, DbStorage* storage) override;
  std::wstring GetName() const override { return L"scriptlog"; }
  void Start(EventQueue* queue) override;
  // Terminates (then kills) every script, ends waits on a closed pause gate and joins the worker threads.
  void Stop() override;
  void Configure(const Config& config, const SinkFactory& sinkFactory) override;
  // Applies section changes in place; returns true.
  bool Reconfigure(const Config& config, const SinkFactory& sinkFactory) override;

  const boost::filesystem::path& GetScriptDirectory() const { return scriptDirectory_; }

 private:
  typedef std::list<std::unique_ptr<ScriptLogSession>> SessionList;

  // The parsed section `name`; throws std::exception with the reason it is refused.
  ScriptLogChannelConfig ParseScriptSection(const Config& config, const std::wstring& name,
                                            const std::shared_ptr<EventSink>& sink) const;

  void ConfigureSessions(const Config& config, const SinkFactory& sinkFactory);
  void StopLocked();
  // Sessions that stopped leave the list; those that could not be stopped stay.
  static void StopSessions(SessionList& sessions);
  static bool WaitForSessions(SessionList& sessions);
  void ThreadRun();

  EventAssemblerFactory assemblerFactory_;
  const boost::filesystem::path scriptDirectory_;
  boost::asio::io_service service_;
  boost::asio::io_service::strand strand_;
  std::unique_ptr<boost::asio::io_service::work> work_;
  std::unique_ptr<boost::thread_group> threads_;  // the worker threads of one run

  boost::mutex mutex_;  // guards queue_ and sessions_
  EventQueue* queue_ = nullptr;
  // Declared after the I/O service: their timers and descriptors belong to it.
  SessionList sessions_;
};

class ScriptLogCollectorFactory : public EventCollectorFactory {
 public:
  explicit ScriptLogCollectorFactory(const std::string& scriptDirectory)
      : scriptDirectory_(scriptDirectory) {}
  EventCollector::Ptr Create() override;

 private:
  const std::string scriptDirectory_;
};
