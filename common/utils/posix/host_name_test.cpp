/*
 * Tests CachedName with an injected clock and computation, counting the computations to show
 * exactly when Get recomputes. Also checks the host name functions against the output of the
 * hostname command.
 */
#include "common/utils/posix/host_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Output and exit status of a command run by the test itself, trailing line feeds removed.
int RunCommand(const std::string& command, std::string& output) {
  output.clear();
  // Stderr is discarded so that only standard output is compared. The returned status is pclose's
  // raw wait status, so 0 means a normal exit with code 0.
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return -1;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  int status = ::pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return status;
}

}  // namespace

TEST(CachedNameTest, RecomputesOnlyAfterOneSecond) {
  std::int64_t now = 5;
  int computations = 0;
  std::string next = "first";
  // The comma expression counts the call and returns the current value of next, so changing next
  // reveals whether Get recomputed.
  CachedName cache([&] { return ++computations, next; }, [&] { return now; });

  EXPECT_EQ("first", cache.Get());
  next = "second";
  now += 999999999;  // exactly 999,999,999 ns later: still cached
  EXPECT_EQ("first", cache.Get());
  EXPECT_EQ(1, computations);
  now += 1;
  EXPECT_EQ("second", cache.Get());
  EXPECT_EQ(2, computations);

  // A failure replaces a good name and is kept for its second too.
  next = "";
  now += 1000000000;
  EXPECT_EQ("", cache.Get());
  next = "third";
  // Only 500,000,000 ns after the failed computation, so the empty result stays cached and the
  // count stays at 3.
  now += 500000000;
  EXPECT_EQ("", cache.Get());
  EXPECT_EQ(3, computations);
}

TEST(CachedNameTest, FirstCallComputesWhateverTheClock) {
  int computations = 0;
  CachedName cache([&] { return ++computations, std::string("name"); }, [] { return std::int64_t{0}; });
  EXPECT_EQ("name", cache.Get());
  EXPECT_EQ("name", cache.Get());
  EXPECT_EQ(1, computations);
}

TEST(HostNameTest, MatchesHostnameCommand) {
  std::string expected;
  ASSERT_EQ(0, RunCommand("hostname", expected));
  EXPECT_EQ(expected, ComputeHostName());
  EXPECT_EQ(expected, GetHostName());

  std::string fqdn;
  // Skips rather than fails where hostname -f cannot resolve the name.
  if (RunCommand("hostname -f", fqdn) != 0 || fqdn.empty()) GTEST_SKIP() << "host name does not resolve here";
  EXPECT_EQ(fqdn, ComputeFQDN());
  EXPECT_EQ(fqdn, GetFQDN());
}
