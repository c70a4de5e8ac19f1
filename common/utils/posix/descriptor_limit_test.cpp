/*
 * Lowers the soft limit to 256, then checks that RaiseDescriptorLimit brings it up to the hard
 * limit and logs both figures. A second run, already at the hard limit, must log without the
 * "raised from" part. The saved limit is restored after each run.
 */
#include "common/utils/posix/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "common/utils/testing/log_capture.h"

namespace {

TEST(DescriptorLimitTest, RaisesTheSoftLimitToTheHardLimitAndLogsBoth) {
  rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  // The test needs a finite hard limit with room above 256 to lower and raise.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 512)
    GTEST_SKIP() << "no finite hard limit above 512";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));

  testing_util::LogCapture log;
  const DescriptorLimit raised = RaiseDescriptorLimit();
  const DescriptorLimit now = GetDescriptorLimit();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(saved.rlim_max, now.hard);
  EXPECT_EQ(now.hard, now.soft);
  EXPECT_EQ(now.soft, raised.soft);
  const std::string hard = std::to_string(now.hard);
  EXPECT_TRUE(log.Contains("Limit of open file descriptors: soft " + hard + " (raised from 256), hard " +
                           hard + "."));

  // Already at the hard limit: both figures again, nothing raised.
  log.Clear();
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  rlimit full = saved;
  full.rlim_cur = full.rlim_max;
  // With the soft limit already at the hard limit, there is nothing to raise.
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &full));
  RaiseDescriptorLimit();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(log.Contains("Limit of open file descriptors: soft " + hard + ", hard " + hard + "."));
}

}  // namespace
