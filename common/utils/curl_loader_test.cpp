#include "common/utils/curl_loader.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/utils/lib_versions.h"
#include "common/utils/testing/child_process.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // Any mapping whose path contains /libcurl.so counts, whatever directory it was loaded from.
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

int ChildFailure(const char* what) {
  std::fprintf(stderr, "child: %s\n", what);
  return 1;
}

// Runs in a fresh process: nothing has touched libcurl there yet.
int LoadOnFirstUseMain(const std::string& /*arg*/) {
  // The checks run in order: nothing mapped at start, version readable without staying mapped, and
  // the library-versions report likewise. Only then does a real call map libcurl for good.
  if (CurlMapped()) return ChildFailure("libcurl mapped before any curl call");
  CurlRuntimeVersion before;
  std::string error;
  if (!ReadCurlRuntimeVersion(&before, &error) || before.version.empty()) {
    return ChildFailure("no version before loading");
  }
  if (CurlMapped()) return ChildFailure("the version report left libcurl mapped");
  // Entry 1 of the report must equal the Curl line built from the version read above, so both ways
  // of reading the version agree.
  if (LibraryVersions()[1] != "Curl version: " + CurlVersionText(before.version.c_str(), before.features)) {
    return ChildFailure("the report's Curl line differs");
  }
  if (CurlMapped()) return ChildFailure("the library versions report left libcurl mapped");

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return ChildFailure("curl_easy_init failed");
  // curl_easy_init is the first call through the entry points, so it triggers the load.
  if (!CurlMapped()) return ChildFailure("libcurl not mapped after curl_easy_init");
  curl_easy_cleanup(easy);
  CurlRuntimeVersion after;
  // This second read goes through the published table. It must match the first read and
  // curl_version_info.
  if (!ReadCurlRuntimeVersion(&after, &error) || after.version != before.version ||
      after.version != curl_version_info(CURLVERSION_NOW)->version || after.features != before.features) {
    return ChildFailure("the version read while loaded differs");
  }
  if (!CurlMapped()) return ChildFailure("libcurl unloaded after use");
  return 0;
}
// Registration runs during static initialisation, before any test spawns a child by this name.
const bool kLoadOnFirstUseRegistered =
    testing_util::RegisterChildMain("curl-load-on-first-use", &LoadOnFirstUseMain);

// Runs with a broken libcurl.so.4 first on the search path, in the directory arg.
int UnloadableMain(const std::string& dir) {
  // Capture starts before the first curl call, so the single load error lands in it.
  testing_util::LogCapture log;
  if (curl_easy_init() != nullptr) return ChildFailure("curl_easy_init gave a handle");
  // Null handles suffice: with libcurl unloaded, no call looks at the handle.
  if (curl_easy_setopt(nullptr, CURLOPT_URL, "file:///") != CURLE_FAILED_INIT) {
    return ChildFailure("curl_easy_setopt did not fail");
  }
  long response_code = 0;
  if (curl_easy_getinfo(nullptr, CURLINFO_RESPONSE_CODE, &response_code) != CURLE_FAILED_INIT) {
    return ChildFailure("curl_easy_getinfo did not fail");
  }
  if (curl_easy_perform(nullptr) != CURLE_FAILED_INIT) return ChildFailure("curl_easy_perform did not fail");
  if (curl_multi_init() != nullptr) return ChildFailure("curl_multi_init gave a handle");
  if (curl_multi_setopt(nullptr, CURLMOPT_MAX_HOST_CONNECTIONS, 1L) != CURLM_BAD_HANDLE) {
    return ChildFailure("curl_multi_setopt did not fail");
  }
  // 7 is a sentinel that the call must overwrite with 0.
  int pending = 7;
  if (curl_multi_info_read(nullptr, &pending) != nullptr || pending != 0) {
    return ChildFailure("curl_multi_info_read gave a message");
  }
  if (curl_slist_append(nullptr, "Accept: */*") != nullptr)
    return ChildFailure("curl_slist_append gave a list");
  if (curl_easy_escape(nullptr, "a b", 3) != nullptr) return ChildFailure("curl_easy_escape gave a text");
  // These three must return quietly on null when nothing is loaded.
  curl_slist_free_all(nullptr);
  curl_free(nullptr);
  curl_easy_cleanup(nullptr);
  if (std::string(curl_easy_strerror(CURLE_FAILED_INIT)).find("libcurl.so.4") == std::string::npos ||
      std::string(curl_multi_strerror(CURLM_BAD_HANDLE)).find("libcurl.so.4") == std::string::npos) {
    return ChildFailure("the error texts do not name libcurl");
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version == nullptr || info->protocols == nullptr) {
    return ChildFailure("no version data");
  }

  // One error for the whole process, naming the library and the loader's reason (which names the file).
  const auto lines = log.Lines();
  // Many failing calls yield one logged line, because the failed load is kept and not retried.
  if (lines.size() != 1 || lines[0].level != Logger::kError ||
      lines[0].message.find("Cannot load libcurl.so.4") == std::string::npos ||
      lines[0].message.find(dir + "/libcurl.so.4") == std::string::npos) {
    for (const auto& line : lines) std::fprintf(stderr, "logged: %s\n", line.message.c_str());
    return ChildFailure("not one error naming the library and the reason");
  }

  CurlRuntimeVersion version;
  std::string error;
  // ReadCurlRuntimeVersion calls dlopen again and must fail with the same file named in its
  // reason.
  if (ReadCurlRuntimeVersion(&version, &error) || error.find(dir + "/libcurl.so.4") == std::string::npos) {
    return ChildFailure("the version was read");
  }
  // rfind at position 0 checks that the line starts with this prefix.
  if (LibraryVersions()[1].rfind("Curl version: unavailable (" + dir + "/libcurl.so.4", 0) != 0) {
    return ChildFailure("the report's Curl line does not say why it is unavailable");
  }
  return 0;
}
const bool kUnloadableRegistered = testing_util::RegisterChildMain("curl-unloadable", &UnloadableMain);

TEST(CurlLoaderTest, LibcurlIsMappedOnlyFromTheFirstCall) {
  EXPECT_EQ(0, testing_util::WaitForExitCode(testing_util::SpawnChild("curl-load-on-first-use")));
}

TEST(CurlLoaderTest, UnloadableLibcurlFailsEveryCallAndIsLoggedOnce) {
  testing_util::TempDir dir;
  testing_util::WriteFile(dir / "libcurl.so.4", "not a shared library\n");
  // The variable is changed only around the spawn and then restored or removed, so the rest of
  // this process sees its old value.
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("LD_LIBRARY_PATH", dir.str().c_str(), 1);
  // The child starts with the broken file first on its search path; the directory is passed as arg
  // so the child can look for it in messages.
  const pid_t child = testing_util::SpawnChild("curl-unloadable", dir.str());
  if (saved != nullptr) {
    ::setenv("LD_LIBRARY_PATH", saved_value.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
  EXPECT_EQ(0, testing_util::WaitForExitCode(child));
}

struct Received {
  std::string bytes;
};

// Returning the full size * count tells libcurl every byte was taken; any other count makes the
// transfer fail.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Received*>(user)->bytes.append(data, size * count);
  return size * count;
}

// Each kind of option argument (string, function pointer, object pointer, long, curl_off_t) passes through
// the loader's variadic setter and changes what libcurl does; getinfo's results come back through it.
TEST(CurlLoaderTest, OptionsReachLibcurlWithTheirTypes) {
  testing_util::TempDir dir;
  const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
  testing_util::WriteFile(dir / "body.txt", content);
  const std::string url = "file://" + (dir / "body.txt").string();
  // The last two cases start exactly at the end, giving an empty body, and one byte past it, which
  // libcurl refuses.
  const curl_off_t size = static_cast<curl_off_t>(content.size());

  // The transfer starts at an offset, given as a long or as a curl_off_t.
  struct Case {
    CURLoption offset_option;
    curl_off_t offset;
    CURLcode expected;
    std::string body;
  } cases[] = {
      {CURLOPT_RESUME_FROM, 0, CURLE_OK, content},
      {CURLOPT_RESUME_FROM, 10, CURLE_OK, content.substr(10)},
      {CURLOPT_RESUME_FROM_LARGE, 20, CURLE_OK, content.substr(20)},
      {CURLOPT_RESUME_FROM_LARGE, size, CURLE_OK, ""},
      {CURLOPT_RESUME_FROM_LARGE, size + 1, CURLE_BAD_DOWNLOAD_RESUME, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset_option) + " " + std::to_string(c.offset));
    CURL* easy = curl_easy_init();
    ASSERT_NE(nullptr, easy);
    Received received;
    EXPECT_EQ(CURLE_OK, curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
    EXPECT_EQ(CURLE_OK, curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody));
    // Cast to void*, so the argument matches the pointer that the forwarder reads for an
    // object-pointer option.
    EXPECT_EQ(CURLE_OK, curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&received)));
    if (c.offset_option == CURLOPT_RESUME_FROM) {
      // CURLOPT_RESUME_FROM takes a long and CURLOPT_RESUME_FROM_LARGE a curl_off_t. Each case
      // thus reaches a different branch of the forwarder's switch with its own type.
      EXPECT_EQ(CURLE_OK, curl_easy_setopt(easy, CURLOPT_RESUME_FROM, static_cast<long>(c.offset)));
    } else {
      EXPECT_EQ(CURLE_OK, curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, c.offset));
    }
    EXPECT_EQ(c.expected, curl_easy_perform(easy));
    EXPECT_EQ(c.body, received.bytes);
    if (c.expected == CURLE_OK) {
      curl_off_t downloaded = -1;
      // The three getinfo calls pass curl_off_t*, long* and char**; each is forwarded as one
      // void*.
      EXPECT_EQ(CURLE_OK, curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded));
      EXPECT_EQ(static_cast<curl_off_t>(c.body.size()), downloaded);
      long response_code = -1;
      EXPECT_EQ(CURLE_OK, curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_code));
      EXPECT_EQ(0, response_code);  // file:// has none
      char* effective_url = nullptr;
      EXPECT_EQ(CURLE_OK, curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective_url));
      EXPECT_EQ(url, effective_url != nullptr ? effective_url : "");
    }
    curl_easy_cleanup(easy);
  }
}

// Options whose number lies beyond the known kinds are refused as libcurl refuses them, without reading an
// argument of a guessed type; a blob and a multi handle's options pass as well.
TEST(CurlLoaderTest, OtherOptionKinds) {
  CURL* easy = curl_easy_init();
  ASSERT_NE(nullptr, easy);
  char certificate[] = "-----BEGIN CERTIFICATE-----\n";
  // sizeof counts the array's terminating null, hence the − 1. CURL_BLOB_COPY has libcurl take its
  // own copy of the bytes.
  curl_blob blob{certificate, sizeof certificate - 1, CURL_BLOB_COPY};
  EXPECT_EQ(CURLE_OK, curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob));
  // 50001 falls in no known option range, so CURLE_UNKNOWN_OPTION comes back without the 1L being
  // read.
  EXPECT_EQ(CURLE_UNKNOWN_OPTION, curl_easy_setopt(easy, static_cast<CURLoption>(50001), 1L));
  curl_easy_cleanup(easy);

  CURLM* multi = curl_multi_init();
  ASSERT_NE(nullptr, multi);
  // CURLMOPT_MAX_HOST_CONNECTIONS takes a long, so this goes through the long branch of the multi
  // forwarder.
  EXPECT_EQ(CURLM_OK, curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L));
  EXPECT_EQ(CURLM_UNKNOWN_OPTION, curl_multi_setopt(multi, static_cast<CURLMoption>(50001), 1L));
  EXPECT_EQ(CURLM_OK, curl_multi_cleanup(multi));
}

}  // namespace
