// libcurl on demand. No program of the project links libcurl: curl_loader.cpp defines, with libcurl's own
// names and signatures, the libcurl functions the project calls, so callers include <curl/curl.h> and call
// them as usual. The first call of any of them loads libcurl.so.4 (with the twenty-odd libraries it
// depends on) and runs its global initialisation; a process that never makes an HTTP request never maps
// it. libcurl stays loaded for the life of the process and its global clean-up is never called.
//
// When libcurl cannot be loaded, the failure is logged once as an error, and every function fails the way
// libcurl reports a failure: curl_easy_init and curl_multi_init return null, curl_easy_setopt and
// curl_easy_getinfo CURLE_FAILED_INIT, the curl_multi_* functions CURLM_BAD_HANDLE.
//
// Thread-safe: the first calls of several threads load libcurl once.
#pragma once

#include <string>

// libcurl's run-time version text (curl_version_info_data::version) and feature bits.
struct CurlRuntimeVersion {
  std::string version;
  int features = 0;
};

// Reads libcurl's run-time version without keeping libcurl loaded: when no curl function has loaded it yet,
// libcurl is opened for the call only and closed again. False when libcurl cannot be opened, with the
// loader's reason in *error.
bool ReadCurlRuntimeVersion(CurlRuntimeVersion* version, std::string* error);
