/*
 * Checks three things. CurlVersionText is tested on fixed feature masks. The eight LibraryVersions
 * lines must appear in their fixed order and match what the running libraries report. Each
 * LogLibraryVersions call must log every line at level 2.
 */
#include "common/utils/lib_versions.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <zlib.h>

#include <boost/version.hpp>
#include <cstdio>

#include "common/utils/testing/log_capture.h"

using testing::StartsWith;

TEST(LibVersionsTest, CurlFeatures) {
  struct Case {
    int features;
    const char* expected;
  } cases[] = {
      {0, "8.1.0 Supported features: "},
      {CURL_VERSION_SSL, "8.1.0 Supported features: TLS"},
      {CURL_VERSION_IPV6 | CURL_VERSION_LIBZ | CURL_VERSION_HTTP2, "8.1.0 Supported features: IPv6, Libz"},
      {CURL_VERSION_LIBZ | CURL_VERSION_UNIX_SOCKETS | CURL_VERSION_SSL | CURL_VERSION_IPV6,
       "8.1.0 Supported features: IPv6, TLS, Unix domain sockets, Libz"},
  };
  // Streaming the mask names the failing case in the output.
  for (const auto& c : cases) EXPECT_EQ(c.expected, CurlVersionText("8.1.0", c.features)) << c.features;
}

TEST(LibVersionsTest, LinesNameTheLinkedLibraries) {
  const auto& lines = LibraryVersions();
  ASSERT_EQ(8u, lines.size());
  // Compile-time versions agree with the libraries that run.
  const std::string boost =
      std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000);
  // Only major.minor is compared. The trailing "." stops minor 7 from matching 75.
  EXPECT_THAT(lines[0], StartsWith("Boost version: " + boost + "."));
  // Only the runtime libcurl version is checked here; the feature list after it is not.
  EXPECT_THAT(lines[1], StartsWith(std::string("Curl version: ") +
                                   curl_version_info(CURLVERSION_NOW)->version + " Supported features: "));
  EXPECT_EQ("libgcc version: " __VERSION__, lines[2]);
  EXPECT_EQ("libstdc++ version: " __VERSION__, lines[3]);
  EXPECT_EQ(std::string("OpenSSL version: ") + OpenSSL_version(OPENSSL_VERSION), lines[4]);
  // The RapidJSON version is a compile-time macro with no runtime query, so only its shape is
  // checked.
  EXPECT_THAT(lines[5], testing::MatchesRegex("RapidJSON version: [0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(std::string("SQLite version: ") + sqlite3_libversion(), lines[6]);
  EXPECT_EQ(std::string("zlib version: ") + zlibVersion(), lines[7]);

  // The command-line tool of the same OpenSSL names the same version.
  std::string tool;
  // Runs through the shell, with stderr discarded. If there is no openssl tool, the output stays
  // empty.
  if (std::FILE* pipe = ::popen("openssl version 2>/dev/null", "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) tool += buffer;
    ::pclose(pipe);
  }
  // Without tool output the comparison is skipped rather than failed.
  if (!tool.empty()) {
    // StartsWith is used because the tool's output ends with a newline.
    EXPECT_THAT(tool, StartsWith(OpenSSL_version(OPENSSL_VERSION)));
  }
}

TEST(LibVersionsTest, EachCallLogsEveryLineAtTraceLevel) {
  testing_util::LogCapture log;
  LogLibraryVersions();
  LogLibraryVersions();
  const auto captured = log.Lines();
  // Eight lines per call times two calls gives 16, so the second call logs again and is not
  // deduplicated.
  ASSERT_EQ(16u, captured.size());
  for (std::size_t i = 0; i < captured.size(); ++i) {
    EXPECT_EQ(2, captured[i].level);
    // i % 8 maps both rounds back to the same entry.
    EXPECT_EQ(LibraryVersions()[i % 8], captured[i].message);
  }
}
