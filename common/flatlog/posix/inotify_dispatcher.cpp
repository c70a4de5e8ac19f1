/*
 * Parses the raw bytes of inotify reads into InotifyEvent values and hands them to the sink. Each
 * IN_MOVED_FROM is held in pending_ until an IN_MOVED_TO with the same cookie turns the two into
 * one rename event. pending_ keeps the held entries in arrival order, and by_cookie_ and by_name_
 * index them; Remove keeps all three in step. An unpaired move away is reported as IN_DELETE when
 * it expires by count or time, when a creation of the same name arrives, or at Finalize.
 */
#include "common/flatlog/posix/inotify_dispatcher.h"

#include <sys/inotify.h>

#include <chrono>
#include <cstring>

#include "common/utils/text_conv.h"

// Uses the steady clock, which is the clock Process, Expire and NextDeadlineNs expect; it is not
// wall time.
std::int64_t InotifyDispatcher::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void InotifyDispatcher::Process(const char* buffer, std::size_t length, std::int64_t now_ns) {
  std::size_t offset = 0;
  // Only a whole header is read; a shorter tail ends the parse.
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event header;
    // Copied out because the buffer need not be aligned for inotify_event.
    std::memcpy(&header, buffer + offset, sizeof(header));
    const std::size_t record_size = sizeof(inotify_event) + header.len;
    // A record whose name runs past the read is dropped, together with everything after it.
    if (offset + record_size > length) break;
    const char* name_bytes = buffer + offset + sizeof(inotify_event);
    offset += record_size;

    InotifyEvent event;
    event.watchDescriptor = header.wd;
    // Both descriptors start out equal; only PairMovedTo makes them differ.
    event.fromWatchDescriptor = header.wd;
    event.mask = header.mask;
    if (header.len > 0) {
      // header.len includes the NUL padding, so strnlen cuts there: a name "a" stored with len 4
      // becomes L"a".
      event.names.push_back(Utf8ToWide(std::string(name_bytes, ::strnlen(name_bytes, header.len))));
    } else if (header.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // Events of the watched directory itself get one empty name, so later code can rely on
      // names[0].
      event.names.emplace_back();
    } else if (header.mask & IN_Q_OVERFLOW) {
      // An overflow goes straight out with no names and skips the count and the pairing.
      sink_(std::move(event));  // not counted: it names no entry
      continue;
    } else {
      continue;  // IN_IGNORED and the like
    }
    // Counts every record that names an entry or a watched directory itself; Expire measures a
    // pending entry's age against this count.
    ++counter_;
    if (header.mask & IN_CREATE) {
      NotifyCreated(std::move(event));
    } else if (header.mask & IN_MOVED_FROM) {
      CacheMovedFrom(std::move(event), header.cookie, now_ns);
    } else if (header.mask & IN_MOVED_TO) {
      PairMovedTo(std::move(event), header.cookie);
    } else {
      sink_(std::move(event));
    }
  }
  // Runs only after the whole buffer, so a pair split across two reads can still meet within the
  // limits.
  Expire(now_ns);
}

void InotifyDispatcher::Expire(std::int64_t now_ns) {
  // Count age limit, floored at 0. Example: an entry cached at count 2 survives up to counter_ 17
  // (threshold 1), and goes at 18 (threshold 2).
  const std::uint32_t threshold = counter_ >= kCountLimit ? counter_ - kCountLimit : 0;
  while (!pending_.empty()) {
    const Pending& oldest = pending_.front();
    // Entries are appended in arrival order, so the ones behind a kept entry are newer. An age of
    // exactly 50 ms is already due.
    if (threshold < oldest.counter && now_ns - oldest.arrivalNs < kTimeLimitNs) break;
    FlushAsDeleted(pending_.begin(), oldest.event.mask & IN_ISDIR);
  }
}

// Ignores both limits.
void InotifyDispatcher::Finalize() {
  while (!pending_.empty()) FlushAsDeleted(pending_.begin(), pending_.front().event.mask & IN_ISDIR);
}

std::int64_t InotifyDispatcher::NextDeadlineNs() const {
  // Returns 0 when nothing is pending, so callers check PendingCount first.
  return pending_.empty() ? 0 : pending_.front().arrivalNs + kTimeLimitNs;
}

void InotifyDispatcher::NotifyCreated(InotifyEvent event) {
  const std::uint32_t isdir = event.mask & IN_ISDIR;
  // The lookup is by bare name alone, whatever the watch descriptor. A pending move away of that
  // name is reported as a deletion before the creation.
  auto same_name = by_name_.find(event.names[0]);
  if (same_name != by_name_.end()) FlushAsDeleted(same_name->second, isdir);
  // Keeps only IN_CREATE and IN_ISDIR, which is how an unpartnered IN_MOVED_TO becomes a creation.
  event.mask = IN_CREATE | isdir;
  sink_(std::move(event));
}

void InotifyDispatcher::CacheMovedFrom(InotifyEvent event, std::uint32_t cookie, std::int64_t now_ns) {
  const std::wstring name = event.names[0];
  // counter_ already counts this record.
  pending_.push_back(Pending{std::move(event), cookie, name, counter_, now_ns});
  auto it = std::prev(pending_.end());
  // emplace keeps an existing key, so for a duplicate cookie or name the maps go on pointing at
  // the older entry.
  by_cookie_.emplace(cookie, it);
  by_name_.emplace(name, it);
}

void InotifyDispatcher::PairMovedTo(InotifyEvent event, std::uint32_t cookie) {
  auto partner = by_cookie_.find(cookie);
  if (partner == by_cookie_.end()) {
    NotifyCreated(std::move(event));
    return;
  }
  auto it = partner->second;
  // The old name stays names[0] and fromWatchDescriptor stays the old directory. Example: a in
  // watch 1 renamed to b in watch 2 gives {a, b}, wd 2, from 1.
  InotifyEvent moved = std::move(it->event);
  Remove(it);
  moved.names.push_back(std::move(event.names[0]));
  moved.mask = IN_MOVED_TO | (event.mask & IN_ISDIR);
  moved.watchDescriptor = event.watchDescriptor;
  sink_(std::move(moved));
}

void InotifyDispatcher::FlushAsDeleted(PendingList::iterator it, std::uint32_t isdir) {
  InotifyEvent deleted = std::move(it->event);
  Remove(it);
  deleted.mask = IN_DELETE | isdir;
  sink_(std::move(deleted));
}

// Each index is erased only if it points at this very entry, because a duplicate key may map to an
// older one.
void InotifyDispatcher::Remove(PendingList::iterator it) {
  auto cookie = by_cookie_.find(it->cookie);
  if (cookie != by_cookie_.end() && cookie->second == it) by_cookie_.erase(cookie);
  auto name = by_name_.find(it->name);
  if (name != by_name_.end() && name->second == it) by_name_.erase(name);
  pending_.erase(it);
}
