/*
 * Implements the update decision and download flow: OnNewVersionAvailable accepts an offer and
 * remembers the requested version, OnUpdateInfo reconciles that with the server's package
 * information and queues a download into a fresh private directory, and OnDownloadResult either
 * hands the package over through the notify callback or removes it and sets the earliest time of
 * the next try. GiveUpUnansweredHandOver later withdraws and removes a hand-over the updater never
 * answered. All state is shared under mutex_; the methods ending in Locked expect the caller to
 * hold it. The bad-package list is one wide string of bracketed versions, stored in the agent's
 * storage under one property.
 */
#include "common/update/update_handler.h"

#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/storage/db_storage.h"
#include "common/utils/feature_flags.h"
#include "common/utils/fs_util.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/text_conv.h"

namespace {

namespace fs = boost::filesystem;

// The storage property that holds bad_packages_ across restarts; Configure reads it and
// AddBadPackageLocked writes it.
constexpr char kBadPackagesProperty[] = "BadPackages";
// Bounds in seconds for a server's Retry-After on a 503; a value outside [20, 3600] or one that
// does not parse falls back to 20.
constexpr int kDefaultRetryAfter = 20;
constexpr int kMaxRetryAfter = 3600;

bool IsVersionText(const std::string& version) {
  static const boost::regex pattern("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+");
  return boost::regex_match(version, pattern);
}

// A package file name from the server: one plain name of a deb or rpm package, nothing that could name
// another place.
bool IsSafePackageName(const std::string& name) {
  // The character class has no slash, so a matching name cannot hold a directory part; it is
  // joined to the download directory in OnUpdateInfo.
  static const boost::regex pattern("[A-Za-z0-9._+-]+\\.(deb|rpm)");
  return name != "." && name != ".." && boost::regex_match(name, pattern);
}

std::wstring Wide(const std::string& text) { return Utf8ToWide(text); }

// The four numbers of a version text; parts beyond the 32-bit range compare as the range's end.
std::vector<std::int64_t> VersionParts(const std::string& version) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  while (start <= version.size()) {
    std::size_t end = version.find('.', start);
    if (end == std::string::npos) end = version.size();
    std::int64_t value = 0;
    // Digits stop being read once the value passes INT32_MAX, so the 64-bit sum cannot overflow
    // however long the run; "99999999999" ends as INT32_MAX.
    for (std::size_t i = start; i < end && value <= INT32_MAX; ++i) value = value * 10 + (version[i] - '0');
    parts.push_back(value > INT32_MAX ? INT32_MAX : value);
    start = end + 1;
  }
  return parts;
}

// For log text only: wraps the path in double quotes and puts '&' before each '"' or '&', so a"b
// is logged as "a&"b".
std::string Quoted(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') quoted += '&';
    quoted += c;
  }
  return quoted + "\"";
}

void LogDownloadRetry(const std::string& version, std::chrono::seconds delay) {
  LOG_WARNG(L"The download of version " << Wide(version) << L" failed; it is tried again after "
                                        << delay.count() << L" seconds.");
}

// Makes a fresh directory of the agent's own for one download, under root (the system's temporary
// directory when empty). Throws the file system's errors, which name the directory.
fs::path MakeDownloadDir(const std::string& root_option) {
  // create_directories makes missing parents and does not fail when the root exists already.
  const fs::path root = root_option.empty() ? fs::temp_directory_path() : fs::path(root_option);
  fs::create_directories(root);
  // Prefix plus a random UUID, so each download gets its own directory.
  const fs::path dir = root / (std::string(UpdateHandler::kDownloadDirPrefix) +
                               boost::uuids::to_string(boost::uuids::random_generator()()));
  // The name cannot have been prepared by anyone else.
  if (!fs::create_directory(dir)) {
    // create_directory returns false for a path that exists already; throwing here keeps a
    // directory made by someone else from being used.
    throw fs::filesystem_error("Download directory exists already", dir,
                               boost::system::error_code(EEXIST, boost::system::generic_category()));
  }
  // Without add or remove flags the bits are replaced, leaving the directory open to its owner
  // alone whatever the umask gave it.
  fs::permissions(dir, fs::owner_all);
  return dir;
}

}  // namespace

// not_before_ starts at construction, and offers are refused while Now() is not past it, so a test
// clock must move forward before the first offer is accepted.
UpdateHandler::UpdateHandler(const UpdateHandlerOptions& options) : options_(options), not_before_(Now()) {}

std::chrono::steady_clock::time_point UpdateHandler::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

UpdateHandler::~UpdateHandler() { storage_.reset(); }

std::string UpdateHandler::GetPackageType() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return package_type_;
}

// The format is checked before taking the lock; true tells the transport to ask for the package
// information, which comes back through OnUpdateInfo.
bool UpdateHandler::OnNewVersionAvailable(const std::string& version, bool forced) {
  if (!IsVersionText(version)) {
    LOG_WARNG(L"Invalid format for available new version is received: " << Wide(version)
                                                                        << L". Skipping upgrade.");
    return false;
  }
  LOG_DEBUG(L"New version available. version: " << Wide(version) << L", force: " << (forced ? 1 : 0));
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Refused while auto-update is off, a download or hand-over is in flight, or a retry wait has
  // not passed.
  if (!auto_update_ || download_pending_ || !handed_over_.empty() || Now() <= not_before_) return false;
  LOG_DEBUG(L"Updater is enabled and there is no pending download.");
  if (!IsWantedLocked(version, forced)) return false;
  LOG_TRACE(L"Requesting package info for available update. version: " << Wide(version));
  // Remembered for OnUpdateInfo, which compares the server's package version against it.
  requested_version_ = version;
  requested_forced_ = forced;
  return true;
}

bool UpdateHandler::IsWantedLocked(const std::string& version, bool forced) {
  // IsVersionLess may throw on an unusable version text; that case skips the offer instead of
  // fetching it.
  const std::string own = options_.own_version.empty() ? GetVersionString() : options_.own_version;
  bool newer = false;
  try {
    newer = IsVersionLess(own, version);
  } catch (const std::exception& e) {
    LOG_WARNG_RL(L"Skipping available version " << Wide(version) << L": " << e.what());
    return false;
  }
  if (!newer) {
    LOG_TRACE_RL(L"Skipping available version " << Wide(version) << L": it is not newer than the version "
                                                << Wide(own) << L" of this agent.");
    return false;
  }
  // A forced offer skips the bad-package list.
  if (!forced && IsMarkedBadLocked(version)) {
    LOG_TRACE_RL(L"Skipping new available version "
                 << Wide(version)
                 << L": Upgrade with this package previously has been failed on this computer.");
    return false;
  }
  return true;
}

bool UpdateHandler::IsMarkedBadLocked(const std::string& version) const {
  return bad_packages_.find(L"[" + NarrowToWide(version) + L"]") != std::wstring::npos;
}

void UpdateHandler::OnUpdateInfo(const UpdateInfo& info, CFApiTransport* transport) {
  LOG_TRACE(L"Package info requested.");
  boost::unique_lock<boost::mutex> lock(mutex_);
  const std::string info_version = std::to_string(info.verMajor) + "." + std::to_string(info.verMinor) + "." +
                                   std::to_string(info.verRevision) + "." +
                                   std::to_string(info.verBuildNumber);
  // Held as 64-bit values to compare with the parts from VersionParts.
  const std::int64_t info_parts[] = {info.verMajor, info.verMinor, info.verRevision, info.verBuildNumber};
  std::vector<std::int64_t> requested = VersionParts(requested_version_);
  for (std::size_t i = 0; i < 4 && i < requested.size(); ++i) {
    if (info_parts[i] < requested[i]) {
      LOG_DEBUG(L"The version in update info " << Wide(info_version)
                                               << L"is older than the one in status response "
                                               << Wide(requested_version_) << L". Skipping.");
      return;
    }
    if (info_parts[i] > requested[i]) {
      LOG_DEBUG(L"The version in update info " << Wide(info_version)
                                               << L"is newer than the one in status response "
                                               << Wide(requested_version_) << L".");
      // The server may name another version in its package information than in its offer.
      if (!IsWantedLocked(info_version, false)) return;
      requested_version_ = info_version;
      requested_forced_ = false;
      break;
    }
  }
  // Checked before any file system work because the name is joined to the download directory
  // below.
  if (!IsSafePackageName(info.fileName)) {
    LOG_ERROR(L"Refusing the package file name "
              << Wide(Quoted(info.fileName))
              << L" offered by the server: it must be a plain .deb or .rpm file name.");
    return;
  }
  LOG_DEBUG(L"Trying to download the following version: " << Wide(requested_version_));
  fs::path download_dir;
  try {
    download_dir = MakeDownloadDir(options_.download_root);
  } catch (const std::exception& e) {
    // Nothing wrong with the package: the download is tried again later, as after any failed download.
    LOG_ERROR(L"Cannot make a directory to download version " << Wide(requested_version_) << L" into: "
                                                              << e.what());
    // A directory that cannot be made counts as a failed try and lengthens the backoff.
    LogDownloadRetry(requested_version_, PostponeRetryLocked());
    return;
  }
  package_path_ = (download_dir / info.fileName).string();
  // Blocks further offers until OnDownloadResult clears it.
  download_pending_ = true;
  // The callback captures the directory by value so the result removes the directory this job
  // used.
  transport->AddDownloadJob(info.downloadPath, download_dir.string(), info.fileName,
                            [this, download_dir](const CurlConnection::DownloadResponse& response) {
                              OnDownloadResult(download_dir, response);
                            });
}

void UpdateHandler::OnDownloadResult(const fs::path& download_dir,
                                     const CurlConnection::DownloadResponse& response) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Cleared first so every outcome below allows new offers again, subject to not_before_.
  download_pending_ = false;
  if (response.statusCode == 200) {
    LOG_TRACE(L"Downloaded file: " << Wide(Quoted(response.filePath)));
    // The version may have been marked bad while it downloaded (a failed upgrade's result read meanwhile):
    // the mark counts as it would have counted at the offer.
    if (!requested_forced_ && IsMarkedBadLocked(requested_version_)) {
      LOG_WARNG(L"Version " << Wide(requested_version_)
                            << L" was marked bad while it downloaded: the download is removed, not handed "
                               L"over.");
      RemoveDownloadLocked(download_dir);
      return;
    }
    if (!notify_) {
      // The update helper has stopped: nothing will ever hand this package over.
      RemoveDownloadLocked(download_dir);
      return;
    }
    // On success auto-update is switched off and the hand-over recorded; failed_tries_ is reset so
    // the next backoff starts again at the first delay.
    if (notify_(requested_version_, package_path_, package_type_)) {
      auto_update_ = false;
      handed_over_ = package_path_;
      handed_over_version_ = requested_version_;
      handed_over_type_ = package_type_;
      handed_over_at_ = Now();
      hand_over_taken_ = false;
      failed_tries_ = 0;
      return;
    }
    // The updater never heard of the package: it would otherwise be fetched again at every status report.
    LOG_ERROR(L"The downloaded package could not be handed to the updater.");
  }
  // Reached for any status other than 200, and for a 200 whose hand-over the notify callback
  // refused.
  RemoveDownloadLocked(download_dir);
  if (response.statusCode == 503) {
    LOG_WARNG(
        L"Unable to download the package from the server right now. Probably the simultaneous downloads "
        L"limit exceeded.");
    int delay = kDefaultRetryAfter;
    auto header = response.headers.find("RETRY-AFTER");
    if (header == response.headers.end()) {
      LOG_DEBUG(L"Server didn't specify any time to retry after.");
    } else {
      const char* text = header->second.c_str();
      char* end = nullptr;
      errno = 0;
      // Accepted only when some digits were read, nothing follows them, there was no overflow and
      // the value is in range: "120" gives 120, while "120s" or "5" give the default 20.
      long value = std::strtol(text, &end, 10);
      if (end != text && *end == '\0' && errno == 0 && value >= kDefaultRetryAfter &&
          value <= kMaxRetryAfter) {
        delay = static_cast<int>(value);
      } else {
        LOG_WARNG(L"Invalid retry-after time is received from server: "
                  << Wide(header->second) << L". Should be in range [" << kDefaultRetryAfter << L","
                  << kMaxRetryAfter << L"] seconds");
      }
    }
    // A 503 sets the wait directly and does not add to failed_tries_, so it leaves the backoff as
    // it was.
    not_before_ = Now() + std::chrono::seconds(delay);
    LOG_TRACE(L"Will retry after " << delay << L" seconds.");
    return;
  }
  LogDownloadRetry(requested_version_, PostponeRetryLocked());
}

// Doubles from the first delay per earlier failure and caps it: tries 1 to 4 wait 30, 60, 120 and
// 240 seconds, the fifth would be 480 and becomes 300. The loop stops once the cap is reached, so
// delay stays small for any count.
std::chrono::seconds UpdateHandler::PostponeRetryLocked() {
  // A failed download says nothing about the package: the version is tried again, only later.
  ++failed_tries_;
  std::chrono::seconds delay = kFirstRetryDelay;
  for (int i = 1; i < failed_tries_ && delay < kMaxRetryDelay; ++i) delay *= 2;
  if (delay > kMaxRetryDelay) delay = kMaxRetryDelay;
  not_before_ = Now() + delay;
  return delay;
}

void UpdateHandler::RemoveDownloadLocked(const fs::path& download_dir) {
  // A relative or empty path, such as the parent of a bare file name, is never removed.
  if (!download_dir.is_absolute()) return;
  try {
    RemoveAllForced(download_dir);
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot remove " << Wide(Quoted(download_dir.string())) << L": " << e.what());
  }
}

bool UpdateHandler::GiveUpUnansweredHandOver() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Nothing to give up when no hand-over is in flight, the updater has taken it, or the limit has
  // not yet passed since handed_over_at_.
  if (handed_over_.empty() || hand_over_taken_ || Now() - handed_over_at_ < options_.hand_over_limit) {
    return false;
  }
  const std::string version = handed_over_version_;
  // Left in the channel, the record would have the updater install a package that is no longer there.
  Withdrawal withdrawal = Withdrawal::kGone;
  const wchar_t* record = L"its record no longer in";
  if (withdraw_) {
    try {
      withdrawal = withdraw_(version, handed_over_, handed_over_type_);
      if (withdrawal == Withdrawal::kWithdrawn) record = L"its record withdrawn from";
    } catch (const std::exception& e) {
      LOG_ERROR(L"Cannot withdraw the hand-over of version " << Wide(version) << L" from the update channel: "
                                                             << e.what());
      record = L"its record not withdrawn from";
    }
  }
  // Nothing is cleared and false is returned, so the hand-over stays pending and is checked again
  // on the next call.
  if (withdrawal == Withdrawal::kAnswered) {
    // The updater reads the package again when it finishes the upgrade: it must stay.
    LOG_TRACE(L"The updater answers the hand-over of version " << Wide(version) << L" only now.");
    return false;
  }
  // The package path is the download directory joined with the file name, so its parent is the
  // directory made for this download.
  RemoveDownloadLocked(fs::path(handed_over_).parent_path());
  handed_over_.clear();
  handed_over_version_.clear();
  // Turned back on because the hand-over in OnDownloadResult turned it off.
  auto_update_ = true;
  const std::chrono::seconds delay = PostponeRetryLocked();
  LOG_WARNG(L"The updater did not answer the hand-over of version "
            << Wide(version) << L" within " << options_.hand_over_limit.count()
            << L" seconds: it is given up (" << record
            << L" the update channel, the download removed), and the version is tried again after "
            << delay.count() << L" seconds.");
  return true;
}

// Each digit is followed by a range check, so the sum never exceeds kMaxHandOverLimit plus one
// digit's growth before rejecting: "900" gives 900 seconds, while "+5", " 5" and "86401" are
// refused.
bool ParseHandOverLimit(const std::string& text, std::chrono::seconds* limit) {
  if (text.empty()) return false;
  std::int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
    if (seconds > UpdateHandlerOptions::kMaxHandOverLimit.count()) return false;
  }
  // Rejects zero however it is written, such as "000".
  if (seconds < 1) return false;
  *limit = std::chrono::seconds(seconds);
  return true;
}

void UpdateHandler::Configure(bool auto_update, const std::shared_ptr<DbStorage>& storage,
                              const std::string& package_type) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  auto_update_ = auto_update;
  storage_ = storage;
  package_type_ = package_type;
  // The stored list replaces the one in memory; with no storage the list in memory is kept as it
  // is.
  if (storage_) bad_packages_ = storage_->GetProperty(Utf8ToWide(kBadPackagesProperty));
}

void UpdateHandler::SetNotifyCallback(const NotifyCallback& callback) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Taken under the mutex, so a hand-over running under the same lock sees either the old callback
  // or the new one.
  notify_ = callback;
}

void UpdateHandler::SetWithdrawCallback(const WithdrawCallback& callback) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  withdraw_ = callback;
}

void UpdateHandler::EnableAutoUpdate() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  auto_update_ = true;
}

void UpdateHandler::EndHandOver(const std::string& package_path) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Only the hand-over for this package is ended; hand_over_taken_ and auto_update_ are left as
  // they are, and the next hand-over resets the former.
  if (!handed_over_.empty() && handed_over_ == package_path) {
    handed_over_.clear();
    handed_over_version_.clear();
  }
}

void UpdateHandler::HandOverTaken() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Keeps GiveUpUnansweredHandOver from giving up the hand-over in flight.
  hand_over_taken_ = true;
}

bool UpdateHandler::IsHandOverPending() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return !handed_over_.empty();
}

void UpdateHandler::AddBadPackage(const std::string& version) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  AddBadPackageLocked(version);
}

void UpdateHandler::AddBadPackageLocked(const std::string& version) {
  std::wstring entry = L"[" + NarrowToWide(version) + L"]";
  // A version already listed is not added twice.
  if (bad_packages_.find(entry) == std::wstring::npos) {
    LOG_TRACE(L"Adding the package with version " << entry << L" to black list");
    bad_packages_ += entry;
  }
  // Without storage the version is still listed in memory, so it is skipped until the process
  // ends.
  if (!storage_) {
    LOG_ERROR(L"Unable to add the package to the bad packages list, agent DB is null.");
    return;
  }
  // The whole list is written each time, even when the version was listed already.
  storage_->SetProperty(Utf8ToWide(kBadPackagesProperty), bad_packages_);
}

std::wstring UpdateHandler::GetBadPackages() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return bad_packages_;
}

bool UpdateHandler::IsAutoUpdateOn() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return auto_update_;
}
