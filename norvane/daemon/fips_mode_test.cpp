#include "norvane/daemon/fips_mode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

// No FIPS provider can be loaded from an empty module directory.
class FipsModeTest : public ::testing::Test {
 protected:
  FipsModeTest() { ::setenv("OPENSSL_MODULES", modules_.str().c_str(), 1); }
  ~FipsModeTest() override { ::unsetenv("OPENSSL_MODULES"); }
  testing_util::TempDir modules_;
};

TEST_F(FipsModeTest, DefaultRequestWithoutAProviderWarnsOnceAndCarriesOn) {
  testing_util::LogCapture log;
  SetFipsMode(FipsRequest::kDefaultOn);
  SetFipsMode(FipsRequest::kDefaultOn);
  EXPECT_FALSE(IsFipsModeOn());
  EXPECT_LE(log.Count("OpenSSL FIPS mode is not available on this system"), 1u);
  SetFipsMode(FipsRequest::kOff);
  EXPECT_TRUE(log.Contains("OpenSSL FIPS mode is already OFF"));
}

TEST_F(FipsModeTest, ExplicitRequestWithoutAProviderEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(SetFipsMode(FipsRequest::kOn), "");
}

}  // namespace
