#include "common/flatlog/flog_descriptors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

TEST(FLogDescriptorsTest, FollowedFilesLeaveAReserveOfTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t share;
  };
  const Case cases[] = {
      {0, 0},
      {64, 32},
      {100, 50},
      {128, 64},
      {256, 192},
      {1024, 896},
      {8192, 7936},
      {65536, 65280},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    FLogDescriptors descriptors([&c] { return c.limit; });
    EXPECT_EQ(c.share, descriptors.Share()) << c.limit;
  }
}

TEST(FLogDescriptorsTest, OpensNoMoreThanTheShareUntilADescriptorIsFreeOrTheLimitRises) {
  testing_util::TempDir dir;
  const std::string path = (dir / "app.log").string();
  testing_util::WriteFile(path, "line\n");
  std::atomic<std::uint64_t> limit(128);
  FLogDescriptors descriptors([&limit] { return limit.load(); });

  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(descriptors.Open(path));
    ASSERT_GE(held.back(), 0);
  }
  EXPECT_EQ(64u, descriptors.held());
  errno = 0;
  EXPECT_EQ(-1, descriptors.Open(path));
  EXPECT_EQ(EMFILE, errno);
  EXPECT_TRUE(FLogDescriptors::IsShortage(errno));
  EXPECT_EQ(64u, descriptors.held());

  descriptors.Close(held.back());
  held.pop_back();
  held.push_back(descriptors.Open(path));
  EXPECT_GE(held.back(), 0);
  EXPECT_EQ(-1, descriptors.Open(path));

  limit = 256;
  held.push_back(descriptors.Open(path));
  EXPECT_GE(held.back(), 0);

  // A failed open gives its descriptor back to the share.
  errno = 0;
  EXPECT_EQ(-1, descriptors.Open((dir / "missing.log").string()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(65u, descriptors.held());
  for (int fd : held) descriptors.Close(fd);
  EXPECT_EQ(0u, descriptors.held());
}

TEST(FLogDescriptorsTest, ReportsAShortageOnceUntilNoFileWaits) {
  testing_util::LogCapture log;
  FLogDescriptors descriptors([] { return std::uint64_t(1024); });
  const char* const kError = "Too many open files: the limit of open file descriptors is 1024";
  int session_a = 0;
  int session_b = 0;

  descriptors.Report();
  EXPECT_EQ(0u, log.Count(kError));

  descriptors.Wait(&session_a, L"/logs/a.log");
  descriptors.Wait(&session_a, L"/logs/a.log");
  descriptors.Wait(&session_b, L"/logs/a.log");
  descriptors.Wait(&session_b, L"/logs/b.log");
  EXPECT_EQ(3u, descriptors.waiting());
  descriptors.Report();
  ASSERT_EQ(1u, log.Count(kError));
  EXPECT_TRUE(log.Contains("and 3 log files wait for a descriptor"));
  for (const auto& line : log.Lines()) {
    if (line.message.find(kError) != std::string::npos) {
      EXPECT_EQ(Logger::kError, line.level);
    }
  }

  // The same shortage: no second error while a file still waits, also when more come.
  descriptors.Done(&session_a, L"/logs/a.log");
  descriptors.Wait(&session_a, L"/logs/c.log");
  descriptors.Report();
  EXPECT_EQ(1u, log.Count(kError));

  descriptors.Forget(&session_b);
  descriptors.Done(&session_a, L"/logs/c.log");
  EXPECT_EQ(0u, descriptors.waiting());
  EXPECT_TRUE(log.Contains("Every log file that waited for a file descriptor is open."));

  // A new shortage is reported again.
  descriptors.Wait(&session_a, L"/logs/d.log");
  descriptors.Report();
  EXPECT_EQ(2u, log.Count(kError));
}

}  // namespace
