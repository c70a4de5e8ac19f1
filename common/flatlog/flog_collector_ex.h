// The "filelog" collector: follows the log files of every enabled [filelog|<name>] section across
// rotation, renaming, truncation and restarts, and hands their entries as events to the destination.
#pragma once

#include <boost/filesystem/path.hpp>
#include <list>
#include <memory>
#include <string>

#include "common/core/collector.h"
#include "common/flatlog/flog_config.h"
#include "common/parsers/event_assembler.h"

class DirectoryMonitorEx;
class FLogThreadPool;

// One session per enabled section accepted by the destination's filter, each following one directory
// list or one wildcard path. The collector owns what its sessions share: the recursive directory monitor
// that watches all their directories and the pool whose workers read the files. Every configuration pass
// stops it, configures it and starts it again; what survives a pass lives in the destination's store (the
// file bookmarks and each section's "SESSION" bookmark).
//
// Configure, Start, Stop and RemoveUnusedBookmarks run on the configuration thread, one at a time. While
// it runs, the monitor's worker, the pool's workers and each session's timer threads reach the sessions;
// Stop halts all of them before it destroys the sessions.
class FLogCollectorEx : public EventCollector {
 public:
  class Session;
  class Source;

  // Relative directory settings are made absolute against base_directory (the agent's data directory);
  // an empty one stands for the current directory.
  explicit FLogCollectorEx(boost::filesystem::path base_directory = boost::filesystem::path());
  ~FLogCollectorEx() override;

  // Deletes the "filelog" bookmarks of sections that are gone or disabled.
  void RemoveUnusedBookmarks(const Config& config, DbStorage* storage) override;
  std::wstring GetName() const override;
  // The queue is not used: events reach it through the sinks of the sessions.
  void Start(EventQueue* queue) override;
  void Stop() override;
  // Builds the sessions of the enabled sections; a section that cannot work is logged and skipped.
  void Configure(const Config& config, const SinkFactory& sinkFactory) override;

  // The number of sessions built by the last Configure.
  std::size_t SessionCount() const { return sessions_.size(); }

 private:
  EventAssemblerFactory assembler_factory_;
  FLogLastGoodSections last_good_;
  const boost::filesystem::path base_directory_;
  std::unique_ptr<FLogThreadPool> pool_;
  std::unique_ptr<DirectoryMonitorEx> monitor_;
  // Declared last: destroyed first, after the destructor stopped the monitor and the pool.
  std::list<std::unique_ptr<Session>> sessions_;
};

// Makes the globbing collectors; registered at start-up when the feature "Globbing" is on.
class FLogCollectorExFactory : public EventCollectorFactory {
 public:
  explicit FLogCollectorExFactory(boost::filesystem::path base_directory = boost::filesystem::path())
      : base_directory_(std::move(base_directory)) {}
  EventCollector::Ptr Create() override;

 private:
  const boost::filesystem::path base_directory_;
};
