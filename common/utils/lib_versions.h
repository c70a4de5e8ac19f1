// The versions of the libraries the agent is built or runs with, logged once at start-up so that a support
// case shows them at once.
#pragma once

#include <string>
#include <vector>

// Logs each line of LibraryVersions() as a statement of its own at level 2.
void LogLibraryVersions();

// "<library> version: <version>" for Boost, Curl, libgcc, libstdc++, OpenSSL, RapidJSON, SQLite and zlib,
// in this order. Built at the first call, then unchanged for the life of the process. Curl's is that of the
// libcurl the process would load (it leaves libcurl unloaded when no HTTP request loaded it), or
// "unavailable (<reason>)" when libcurl cannot be loaded.
const std::vector<std::string>& LibraryVersions();

// libcurl's version text followed by " Supported features: " and those of IPv6, TLS, Unix domain sockets
// and Libz that the feature bits (curl_version_info_data::features) name, separated by ", ".
std::string CurlVersionText(const char* version, int features);
