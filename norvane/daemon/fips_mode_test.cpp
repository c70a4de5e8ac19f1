#include "norvane/daemon/fips_mode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/utils/testing/log_capture.h"

namespace {

// No FIPS provider can be loaded from a module directory that does not exist. (A directory made for the
// test would stay behind in the death tests, whose child process makes its own and never returns.)
class FipsModeTest : public ::testing::Test {
 protected:
  FipsModeTest() { ::setenv("OPENSSL_MODULES", "/nonexistent/openssl-modules", 1); }
  ~FipsModeTest() override { ::unsetenv("OPENSSL_MODULES"); }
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

// What the agent's TLS connections need of OpenSSL: random numbers, keys and a TLS context.
bool OpenSslWorks() {
  unsigned char bytes[16];
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  const bool works = RAND_bytes(bytes, sizeof bytes) == 1 && key != nullptr && context != nullptr;
  SSL_CTX_free(context);
  EVP_PKEY_free(key);
  return works;
}

TEST_F(FipsModeTest, DefaultRequestWithoutAProviderLeavesOpenSslAsItWas) {
  // In a process of its own: OpenSSL used earlier in this one would already have its default provider.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        SetFipsMode(FipsRequest::kDefaultOn);
        _exit(OpenSslWorks() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FipsModeTest, ExplicitRequestWithoutAProviderEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(SetFipsMode(FipsRequest::kOn), "");
}

}  // namespace
