/*
 * Builds one "<library> version: <text>" line for each of eight libraries and logs them. Boost,
 * OpenSSL and Curl text comes from the helpers below, and the rest comes from compile-time macros.
 * LibraryVersions runs BuildList only once, through a function-local static, so the libcurl probe
 * happens only at the first call. LogLibraryVersions then logs each cached line.
 */
#include "common/utils/lib_versions.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <rapidjson/rapidjson.h>
#include <sqlite3.h>
#include <zlib.h>

#include <boost/version.hpp>

#include "common/utils/curl_loader.h"
#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace {

std::string BoostVersion() {
  // BOOST_VERSION is major*100000 + minor*100 + patch, so 107500 gives 107500/100000=1,
  // 107500/100%1000=75 and 107500%100=0, which reads "1.75.0".
  return std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) + "." +
         std::to_string(BOOST_VERSION % 100);
}

std::string OpenSslVersion() {
#if OPENSSL_VERSION_NUMBER >= 0x10100000L
  return OpenSSL_version(OPENSSL_VERSION);
#else
  return SSLeay_version(SSLEAY_VERSION);
#endif
}

// Read without keeping libcurl loaded: an agent that makes no HTTP request never needs it.
std::string CurlVersion() {
  CurlRuntimeVersion curl;
  std::string error;
  // On failure the entry holds the reason instead of a version, so the list still has all eight
  // entries.
  if (!ReadCurlRuntimeVersion(&curl, &error)) return "unavailable (" + error + ")";
  return CurlVersionText(curl.version.c_str(), curl.features);
}

std::vector<std::string> BuildList() {
  // The order here is the order of the lines, and the tests check them by index. Both libgcc and
  // libstdc++ report the compiler's __VERSION__ string.
  const std::pair<const char*, std::string> entries[] = {
      {"Boost", BoostVersion()},  {"Curl", CurlVersion()},       {"libgcc", __VERSION__},
      {"libstdc++", __VERSION__}, {"OpenSSL", OpenSslVersion()}, {"RapidJSON", RAPIDJSON_VERSION_STRING},
      {"SQLite", SQLITE_VERSION}, {"zlib", ZLIB_VERSION},
  };
  std::vector<std::string> list;
  for (const auto& entry : entries) list.push_back(std::string(entry.first) + " version: " + entry.second);
  return list;
}

}  // namespace

std::string CurlVersionText(const char* version, int features) {
  std::string list;
  if (features & CURL_VERSION_IPV6) list += "IPv6, ";
  if (features & CURL_VERSION_SSL) list += "TLS, ";
  if (features & CURL_VERSION_UNIX_SOCKETS) list += "Unix domain sockets, ";
  if (features & CURL_VERSION_LIBZ) list += "Libz, ";
  // This drops the trailing ", " separator. For example, IPv6|Libz gives "IPv6, Libz, " and then
  // "IPv6, Libz". With no known bit set the list stays empty and nothing is cut. Bits other than
  // these four are ignored.
  if (list.size() > 2) list.resize(list.size() - 2);
  return std::string(version ? version : "") + " Supported features: " + list;
}

const std::vector<std::string>& LibraryVersions() {
  // Static local initialization runs once, even when several threads make the first call together.
  static const std::vector<std::string> list = BuildList();
  return list;
}

void LogLibraryVersions() {
  for (const auto& line : LibraryVersions()) LOG_TRACE(Utf8ToWide(line));
}
