// The "filelog" collector that follows one directory per channel, used when the feature "Globbing" is off.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "common/core/collector.h"
#include "common/flatlog/flog_config.h"
#include "common/flatlog/flog_dir_session.h"
#include "common/flatlog/flog_retry_timer.h"
#include "common/flatlog/flog_thread_pool.h"
#include "common/flatlog/posix/directory_monitor.h"
#include "common/parsers/event_assembler.h"

// The directory against which the file collectors take relative "directory" settings: the agent's data
// directory, set once by the agent at start-up; the process's working directory while none is set.
// Thread-safe.
void SetFileCollectorBaseDirectory(const std::string& directory);
std::wstring FileCollectorBaseDirectory();

// Reads the [filelog|<channel>] sections and follows, per enabled channel that the destination's filter
// accepts, the files of its directory through one FLogCollector::Session. The sessions share the
// collector's directory monitor (one thread), its worker pool and its retry timer. Every configuration
// pass stops the collector, configures it and starts it again; what a channel keeps across passes is
// stored: its file bookmarks and its settings bookmark.
//
// Driven by the destination's data controller on the configuring thread (EventCollector); no lock of its
// own.
class FLogCollector : public EventCollector {
 public:
  using Session = FLogSession;
  using Source = FLogSource;

  struct Options {
    // 0: the number of hardware threads, at least 4 (the pool keeps at most 16).
    unsigned threads = 0;
    std::chrono::milliseconds monitorRetry = DirectoryMonitor::kDefaultRetryInterval;
    Session::Options session;
  };

  FLogCollector();
  explicit FLogCollector(const Options& options);
  ~FLogCollector() override;

  void RemoveUnusedBookmarks(const Config& config, DbStorage* storage) override;
  std::wstring GetName() const override { return L"filelog"; }
  void Start(EventQueue* queue) override;
  void Stop() override;
  void Configure(const Config& config, const SinkFactory& sinkFactory) override;

 private:
  void StopThreads();

  const Options options_;
  EventAssemblerFactory assembler_factory_;
  FLogLastGoodSections last_good_;
  std::list<std::unique_ptr<Session>> sessions_;
  FLogThreadPool pool_;
  DirectoryMonitor monitor_;
  FLogRetryTimer timer_;
};

class FLogCollectorFactory : public EventCollectorFactory {
 public:
  FLogCollectorFactory() = default;
  explicit FLogCollectorFactory(const FLogCollector::Options& options) : options_(options) {}
  EventCollector::Ptr Create() override;

 private:
  FLogCollector::Options options_;
};
