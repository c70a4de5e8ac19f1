/*
 * Runs one session per enabled "filelog" channel that the sink filter accepts. Configure merges
 * the common sections into defaults, takes each channel's settings through the last-good store,
 * and builds a session that shares the collector's directory monitor, worker pool and retry timer
 * by pointer. Start starts the sessions and then those shared threads; Stop halts the threads
 * before it destroys the sessions. The base directory is process-wide state behind a mutex, read
 * once per Configure pass.
 */
#include "common/flatlog/flog_collector.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "common/core/config.h"
#include "common/storage/db_storage.h"
#include "common/utils/logger.h"

namespace {

std::mutex base_directory_mutex;
std::string base_directory;  // guarded by base_directory_mutex

// A non-zero request is used as given. Zero takes the hardware thread count with a floor of 4: 2
// reported threads give 4, 8 give 8, and an unknown count (reported as 0) gives 4.
unsigned PoolThreads(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(4u, std::thread::hardware_concurrency());
}

const ConfigBoolKeyParam kEnabledParam{L"enabled", true, 0};

}  // namespace

void SetFileCollectorBaseDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(base_directory_mutex);
  base_directory = directory;
}

std::wstring FileCollectorBaseDirectory() {
  {
    std::lock_guard<std::mutex> lock(base_directory_mutex);
    // An empty value means none was set, so the working directory is used instead.
    if (!base_directory.empty()) return Utf8ToWide(base_directory);
  }
  boost::system::error_code ec;
  const boost::filesystem::path current = boost::filesystem::current_path(ec);
  // When the working directory cannot be read, the root is returned rather than an error.
  return ec ? std::wstring(L"/") : Utf8ToWide(current.string());
}

FLogCollector::FLogCollector() : FLogCollector(Options()) {}

FLogCollector::FLogCollector(const Options& options)
    : options_(options),
      pool_(PoolThreads(options.threads)),
      monitor_(DirectoryMonitor::kCreateEvents | DirectoryMonitor::kDeleteEvents |
                   DirectoryMonitor::kModifyEvents | DirectoryMonitor::kMoveEvents,
               options.monitorRetry) {}

FLogCollector::~FLogCollector() {
  // The catch keeps any exception from leaving the destructor, which would end the process.
  try {
    StopThreads();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Stopping the file collector failed: " << e.what());
  }
}

void FLogCollector::StopThreads() {
  monitor_.Stop();
  timer_.Stop();
  pool_.Stop();
}

void FLogCollector::Configure(const Config& config, const SinkFactory& sinkFactory) {
  // Sessions of the previous pass are dropped before any new one is built.
  sessions_.clear();
  const Config::Tree& tree = config.GetTree();
  const auto files = tree.get_child_optional(GetName());
  if (!files) {
    LOG_WARNG(L"Cannot find section <" << GetName() << L"> in the configuration. "
                                       << L"The flat file log collector will stay dormant.");
    // With no section at all, every stored last-good entry is dropped.
    last_good_.KeepOnly({});
    return;
  }
  const EventAssemblerFactory::SectionList common = EventAssemblerFactory::CommonSections(config, GetName());
  assembler_factory_.ConfigureDefaults(common);
  std::vector<std::pair<std::wstring, FLogConfig::Tree>> common_copies;
  for (const auto& section : common) common_copies.emplace_back(section.first, *section.second);
  const FLogConfig::Tree defaults = MergeFileCommonSections(common_copies);
  const std::wstring base = FileCollectorBaseDirectory();

  std::set<std::wstring> channels;
  for (const auto& child : *files) {
    const std::wstring& name = child.first;
    const std::wstring display = GetName() + L"|" + name;
    try {
      if (!Config::ReadBool(kEnabledParam, child.second, display, true)) continue;
      // The channel is recorded before the sink check, so a channel the filter rejects still keeps
      // its last-good entry at KeepOnly below.
      channels.insert(name);
      std::shared_ptr<EventSink> sink = sinkFactory(name);
      if (!sink) {
        LOG_TRACE(L"Section [" << GetName() << L"|" << name
                               << L"] doesn't match the filter, skipping this section.");
        continue;
      }
      const FLogConfig::Tree* merged =
          last_good_.Choose(name, ApplyFileCommonDefaults(name, child.second, defaults));
      // Without a chosen tree, the channel gets no session this pass.
      if (merged == nullptr) continue;
      std::unique_ptr<const EventAssembler> assembler = assembler_factory_.CreateAssembler(*merged, display);
      sessions_.push_back(std::make_unique<Session>(name, *merged, std::move(assembler), &monitor_, &pool_,
                                                    &timer_, std::move(sink), base, options_.session));
    } catch (const std::exception& e) {
      LOG_ERROR(L"Failed to initialize channel [" << GetName() << L"|" << name
                                                  << L"] because of improper configuration. " << e.what());
    }
  }
  last_good_.KeepOnly(channels);
}

void FLogCollector::Start(EventQueue*) {
  // With no session, the monitor, pool and timer are not started.
  if (sessions_.empty()) return;
  for (const auto& session : sessions_) {
    try {
      session->Start();
      LOG_TRACE(L"Subscribed to channel <" << session->name() << L">.");
    } catch (const std::exception& e) {
      LOG_ERROR(L"Could not subscribe to channel <" << session->name() << L">. " << e.what());
    }
  }
  // The shared threads start after every session, including sessions whose Start failed.
  monitor_.Start();
  pool_.Start();
  timer_.Start();
}

void FLogCollector::Stop() {
  // The threads are halted first because each session holds pointers to the monitor, pool and
  // timer.
  StopThreads();
  sessions_.clear();
  // Whatever the sessions' copy-and-truncate stages posted while they were torn down is dropped.
  pool_.Stop();
  timer_.Stop();
}

void FLogCollector::RemoveUnusedBookmarks(const Config& config, DbStorage* storage) {
  if (storage == nullptr) return;
  const UTF8String name = WideToUtf8(GetName());
  std::set<UTF8String> keep;
  // Bookmarks of this collector are kept only for sections whose enabled value reads true.
  // Sections a sink filter would reject still count, since no sink is asked here. For example,
  // with sections app and old where old reads false, rows of old and of any vanished section are
  // removed.
  if (const auto files = config.GetTree().get_child_optional(GetName())) {
    for (const auto& child : *files) {
      if (Config::ReadBool(kEnabledParam, child.second, GetName() + L"|" + child.first, false)) {
        keep.insert(WideToUtf8(child.first));
      }
    }
  }
  storage->RemoveBookmarksIf([&](const EventBookmark& bookmark) {
    return bookmark.collectorId == name && keep.count(bookmark.sectionId) == 0;
  });
}

EventCollector::Ptr FLogCollectorFactory::Create() {
  return EventCollector::Ptr(new FLogCollector(options_));
}
