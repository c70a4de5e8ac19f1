/*
 * Uses the same configuration pass as the directory-per-channel collector. Here the sessions share
 * a recursive directory monitor and a worker pool, held through unique pointers and passed to each
 * session by reference, and each session runs timer threads of its own. Stop halts the monitor,
 * then every session's timers, then the pool, and destroys the sessions only after all of that.
 * Stale bookmarks are matched by kFileCollectorId.
 */
#include "common/flatlog/flog_collector_ex.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/core/config.h"
#include "common/flatlog/file_bookmark.h"
#include "common/flatlog/flog_config.h"
#include "common/flatlog/flog_session.h"
#include "common/flatlog/flog_source.h"
#include "common/flatlog/flog_thread_pool.h"
#include "common/flatlog/posix/directory_monitor_ex.h"
#include "common/storage/db_storage.h"
#include "common/utils/logger.h"

namespace {

const wchar_t kCollectorName[] = L"filelog";
const ConfigBoolKeyParam kEnabled{L"enabled", true, 0};
const ConfigBoolKeyParam kEnabledQuiet{L"enabled", true, 2};

// sysconf gives -1 when the count is unknown, which is read as 0, so the floor of 4 applies. Two
// online processors give 4; twelve give 12.
unsigned PoolThreads() {
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  return std::max<unsigned>(4, processors > 0 ? static_cast<unsigned>(processors) : 0);
}

}  // namespace

// The pool and monitor are made once and never replaced, so the references each pass hands to its
// sessions stay valid.
FLogCollectorEx::FLogCollectorEx(boost::filesystem::path base_directory)
    : base_directory_(std::move(base_directory)),
      pool_(new FLogThreadPool(PoolThreads())),
      monitor_(new DirectoryMonitorEx()) {}

FLogCollectorEx::~FLogCollectorEx() {
  // Stop also destroys the sessions. The catch keeps exceptions from leaving the destructor.
  try {
    Stop();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Stopping the file collector failed: " << e.what());
  }
}

std::wstring FLogCollectorEx::GetName() const { return kCollectorName; }

void FLogCollectorEx::Configure(const Config& config, const SinkFactory& sinkFactory) {
  sessions_.clear();
  const auto files = config.GetTree().get_child_optional(kCollectorName);
  if (!files) {
    LOG_WARNG(L"Cannot find section <" << kCollectorName << L"> in the configuration. "
                                       << L"The flat file log collector will stay dormant.");
    // With no section at all, every last-good entry is dropped.
    last_good_.KeepOnly({});
    return;
  }
  const EventAssemblerFactory::SectionList common =
      EventAssemblerFactory::CommonSections(config, kCollectorName);
  assembler_factory_.ConfigureDefaults(common);
  std::vector<std::pair<std::wstring, FLogConfig::Tree>> common_copies;
  for (const auto& section : common) common_copies.emplace_back(section.first, *section.second);
  const FLogConfig::Tree defaults = MergeFileCommonSections(common_copies);

  std::set<std::wstring> channels;
  for (const auto& child : *files) {
    const std::wstring& name = child.first;
    const std::wstring display_name = std::wstring(kCollectorName) + L"|" + name;
    try {
      if (!Config::ReadBool(kEnabled, child.second, display_name, true)) continue;
      // The channel is recorded before the filter check, so a rejected channel keeps its last-good
      // entry.
      channels.insert(name);
      std::shared_ptr<EventSink> sink = sinkFactory(name);
      if (!sink) {
        LOG_TRACE(L"Section [" << kCollectorName << L"|" << name
                               << L"] doesn't match the filter, skipping this section.");
        continue;
      }
      const FLogConfig::Tree* section =
          last_good_.Choose(name, ApplyFileCommonDefaults(name, child.second, defaults));
      // Without a chosen tree, the channel gets no session this pass.
      if (section == nullptr) continue;
      std::unique_ptr<const EventAssembler> assembler =
          assembler_factory_.CreateAssembler(*section, display_name);
      // The session refers to the monitor and pool, so they must outlive it; the sessions list is
      // destroyed before them.
      sessions_.emplace_back(new Session(name, *section, std::move(assembler), *monitor_, *pool_,
                                         std::move(sink), base_directory_));
    } catch (const std::exception& e) {
      LOG_ERROR(L"Failed to initialize channel [" << kCollectorName << L"|" << name
                                                  << L"] because of improper configuration. " << e.what());
    }
  }
  last_good_.KeepOnly(channels);
}

void FLogCollectorEx::Start(EventQueue*) {
  // With no session, the monitor and pool stay stopped.
  if (sessions_.empty()) return;
  for (const auto& session : sessions_) {
    try {
      session->Start();
      LOG_TRACE(L"Subscribed to channel <" << session->channel() << L">.");
    } catch (const std::exception& e) {
      LOG_ERROR(L"Could not subscribe to channel <" << session->channel() << L">. " << e.what());
    }
  }
  // These start after the sessions, even when some sessions failed to start.
  monitor_->Start();
  pool_->Start();
}

void FLogCollectorEx::Stop() {
  // The monitor stops first, so no new notification reaches a session.
  monitor_->Stop();
  // The sessions' own timer threads post into the pool: they stop before it, so that no task of a session
  // outlives the session in the pool's queue.
  for (const auto& session : sessions_) session->StopTimers();
  pool_->Stop();
  // The sessions are destroyed only once no thread can reach them.
  sessions_.clear();
}

void FLogCollectorEx::RemoveUnusedBookmarks(const Config& config, DbStorage* storage) {
  if (storage == nullptr) return;
  std::set<UTF8String> configured;
  const auto files = config.GetTree().get_child_optional(kCollectorName);
  if (files) {
    for (const auto& child : *files) {
      const std::wstring display_name = std::wstring(kCollectorName) + L"|" + child.first;
      // Sections a sink filter would reject still count here, since no sink is asked.
      if (Config::ReadBool(kEnabledQuiet, child.second, display_name, false)) {
        configured.insert(WideToUtf8(child.first));
      }
    }
  }
  storage->RemoveBookmarksIf([&configured](const EventBookmark& bookmark) {
    // Rows of the file collector whose section is gone or reads disabled are removed. For example,
    // with app enabled and old reading false, rows of old go and rows of app stay.
    return bookmark.collectorId == kFileCollectorId && configured.count(bookmark.sectionId) == 0;
  });
}

EventCollector::Ptr FLogCollectorExFactory::Create() {
  return EventCollector::Ptr(new FLogCollectorEx(base_directory_));
}
