/*
 * Tests InotifyDispatcher by feeding it byte buffers laid out like inotify reads, built by
 * Records. Every event reaching the sink is recorded as a Seen value and compared whole. The cases
 * cover renames paired across reads and directories; expiry by time, by count, by recreation and
 * by Finalize; nameless records; an unconvertible name; and a record cut off by the end of a read.
 */
#include "common/flatlog/posix/inotify_dispatcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Process takes nanoseconds.
constexpr std::int64_t kMs = 1000 * 1000;

// Builds the bytes of a read: records with their names NUL-padded to a multiple of 4.
class Records {
 public:
  Records& Add(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name) {
    // The name plus at least one NUL, rounded up to a multiple of 4: "a" gives 4, "whole" gives 8,
    // "abc" gives 4. An empty name gives 0, as in the kernel's self events.
    const std::uint32_t len = name.empty() ? 0 : static_cast<std::uint32_t>((name.size() + 4) / 4 * 4);
    // Fields in inotify_event order: wd, mask, cookie, len.
    inotify_event header{wd, mask, cookie, len};
    const char* raw = reinterpret_cast<const char*>(&header);
    bytes_.insert(bytes_.end(), raw, raw + sizeof(header));
    std::string padded = name;
    // The NUL padding is where the dispatcher's strnlen stops.
    padded.resize(len, '\0');
    bytes_.insert(bytes_.end(), padded.begin(), padded.end());
    return *this;
  }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

struct Seen {
  std::uint32_t mask;
  std::vector<std::wstring> names;
  int wd;
  int from_wd;
  bool operator==(const Seen& o) const {
    return mask == o.mask && names == o.names && wd == o.wd && from_wd == o.from_wd;
  }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << std::hex << s.mask << std::dec << " wd " << s.wd << " from " << s.from_wd;
  // Each wide char is narrowed for printing, which is enough for the ASCII names used here.
  for (const auto& n : s.names) os << " '" << std::string(n.begin(), n.end()) << "'";
  return os;
}

class InotifyDispatcherTest : public ::testing::Test {
 protected:
  InotifyDispatcherTest()
      : dispatcher_([this](InotifyEvent e) {
          seen_.push_back(Seen{e.mask, e.names, e.watchDescriptor, e.fromWatchDescriptor});
        }) {}

  // Declared before dispatcher_, so it outlives the sink lambda that appends to it.
  std::vector<Seen> seen_;
  InotifyDispatcher dispatcher_;
};

}  // namespace

// Cookie 7 pairs across two reads and two watches. Cookie 9 has no cached partner, so it becomes a
// creation that keeps IN_ISDIR.
TEST_F(InotifyDispatcherTest, PairsRenamesAcrossReadsAndDirectories) {
  Records first;
  first.Add(1, IN_MODIFY, 0, "a").Add(1, IN_MOVED_FROM, 7, "a");
  dispatcher_.Process(first.data(), first.size(), 0);
  // Only the modify has gone out; the move away is held.
  ASSERT_EQ(1u, seen_.size());
  EXPECT_EQ(1u, dispatcher_.PendingCount());
  Records second;
  second.Add(2, IN_MOVED_TO, 7, "b").Add(2, IN_MOVED_TO | IN_ISDIR, 9, "d");
  dispatcher_.Process(second.data(), second.size(), 1 * kMs);
  EXPECT_EQ((std::vector<Seen>{{IN_MODIFY, {L"a"}, 1, 1},
                               {IN_MOVED_TO, {L"a", L"b"}, 2, 1},
                               {IN_CREATE | IN_ISDIR, {L"d"}, 2, 2}}),
            seen_);
}

TEST_F(InotifyDispatcherTest, UnpairedMoveAwayExpiresByTimeCountCreationOrFinalize) {
  Records away;
  away.Add(1, IN_MOVED_FROM, 1, "x");
  dispatcher_.Process(away.data(), away.size(), 0);
  // 49 ms is under the 50 ms limit.
  dispatcher_.Expire(49 * kMs);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(50 * kMs, dispatcher_.NextDeadlineNs());
  // At exactly 50 ms the age is no longer under the limit.
  dispatcher_.Expire(50 * kMs);
  EXPECT_EQ((std::vector<Seen>{{IN_DELETE, {L"x"}, 1, 1}}), seen_);

  // Sixteen further counted records flush it; fifteen do not.
  seen_.clear();
  Records counted;
  counted.Add(1, IN_MOVED_FROM | IN_ISDIR, 2, "y");
  for (int i = 0; i < 15; ++i) counted.Add(1, IN_MODIFY, 0, "m");
  // "x" brought counter_ to 1 and "y" is cached at 2. Fifteen modifies reach 17, giving threshold
  // 1, which is still under 2. The time is equal to arrival.
  dispatcher_.Process(counted.data(), counted.size(), 100 * kMs);
  EXPECT_EQ(1u, dispatcher_.PendingCount());
  Records one_more;
  one_more.Add(1, IN_MODIFY, 0, "m");
  // counter_ 18 gives threshold 2, no longer under the cached 2, so the entry flushes with its
  // IN_ISDIR.
  dispatcher_.Process(one_more.data(), one_more.size(), 100 * kMs);
  EXPECT_EQ(0u, dispatcher_.PendingCount());
  EXPECT_EQ((Seen{IN_DELETE | IN_ISDIR, {L"y"}, 1, 1}), seen_.back());

  // A creation of the same name reports the deletion first.
  seen_.clear();
  Records recreated;
  // The creation comes in the same read, so the deletion of the pending z goes out first.
  recreated.Add(1, IN_MOVED_FROM, 3, "z").Add(1, IN_CREATE, 0, "z");
  dispatcher_.Process(recreated.data(), recreated.size(), 200 * kMs);
  EXPECT_EQ((std::vector<Seen>{{IN_DELETE, {L"z"}, 1, 1}, {IN_CREATE, {L"z"}, 1, 1}}), seen_);

  seen_.clear();
  // Cookie 1 can be reused because the earlier entry was removed from both indexes.
  dispatcher_.Process(away.data(), away.size(), 300 * kMs);
  dispatcher_.Finalize();
  EXPECT_EQ((std::vector<Seen>{{IN_DELETE, {L"x"}, 1, 1}}), seen_);
}

TEST_F(InotifyDispatcherTest, NamelessRecordsBadNamesAndPartialRecords) {
  Records records;
  // IN_IGNORED is dropped. The overflow passes with no names and wd -1. The self deletion gets one
  // empty name. The name with the unconvertible byte is expected to come out without it.
  records.Add(3, IN_IGNORED, 0, "")
      .Add(-1, IN_Q_OVERFLOW, 0, "")
      .Add(1, IN_CREATE, 0,
           std::string("b\xff"
                       "ad"))
      .Add(3, IN_DELETE_SELF, 0, "");
  dispatcher_.Process(records.data(), records.size(), 0);
  EXPECT_EQ((std::vector<Seen>{
                {IN_Q_OVERFLOW, {}, -1, -1}, {IN_CREATE, {L"bad"}, 1, 1}, {IN_DELETE_SELF, {L""}, 3, 3}}),
            seen_);

  // A record cut off by the end of the read is not processed.
  seen_.clear();
  Records cut;
  cut.Add(1, IN_MODIFY, 0, "whole").Add(1, IN_MODIFY, 0, "cut-off");
  // Dropping the last byte leaves that record's header whole but its name short, so parsing stops
  // there.
  dispatcher_.Process(cut.data(), cut.size() - 1, 0);
  EXPECT_EQ((std::vector<Seen>{{IN_MODIFY, {L"whole"}, 1, 1}}), seen_);
}
