/*
 * Checks the archive names that SupportCollector builds. For fixed host names and time zones, the
 * time in the name is local time as TZ gives it, and each "/" in the host becomes "_". The name
 * made for now carries the host's fully qualified name.
 */
#include "support/support_collector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "common/utils/posix/host_name.h"

namespace {

// Sets TZ for the scope of a test and restores the previous value.
class ScopedTimeZone {
 public:
  // The value from getenv is copied into old_ before setenv, because a later setenv may overwrite
  // the string it points to; tzset makes local-time conversion read the new TZ at once.
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

// 2024-03-05 09:03:27 UTC.
constexpr std::time_t kMorningUtc = 1709629407;

TEST(SupportArchiveNameTest, HostAndLocalTime) {
  struct Case {
    const char* zone;
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC0", "h.example.com", "kelvane-agent-h.example.com-2024-03-05--09.03.27.zip"},
      {"<+05>-5", "H", "kelvane-agent-H-2024-03-05--14.03.27.zip"},
      {"<-10>10", "H", "kelvane-agent-H-2024-03-04--23.03.27.zip"},
      {"UTC0", "", "kelvane-agent--2024-03-05--09.03.27.zip"},
      // A resolver's answer must not be able to move the archive into another directory.
      {"UTC0", "../../etc/x", "kelvane-agent-.._.._etc_x-2024-03-05--09.03.27.zip"},
  };
  // In POSIX TZ form "<+05>-5" is five hours east of UTC, so 09:03:27 UTC becomes 14:03:27.
  // "<-10>10" is ten hours west, which gives 23:03:27 on the day before.
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(SupportCollector::MakeArchiveName(c.host, kMorningUtc), c.expected) << c.zone << " " << c.host;
  }
}

TEST(SupportArchiveNameTest, NowUsesTheFullyQualifiedHostName) {
  const std::string name = SupportCollector::MakeArchiveName().string();
  // The greedy host group backtracks until the fixed date and time suffix matches, so a host name
  // containing dashes is still captured whole.
  const std::regex form("kelvane-agent-(.*)-\\d{4}-\\d\\d-\\d\\d--\\d\\d\\.\\d\\d\\.\\d\\d\\.zip");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(name, match, form)) << name;
  EXPECT_EQ(match[1].str(), GetFQDN());
}

}  // namespace
