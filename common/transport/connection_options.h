// The network settings of one destination, read from its [server] or [server|<name>] section. A plain
// value record: every transport builds one when it is configured, keeps its own copy and hands copies to
// its connection objects.
#pragma once

#include <cstdint>
#include <string>

class Config;

struct ConnectionOptions {
  // Acceptance levels of server certificates.
  static constexpr std::int32_t kAcceptStrict = 0;
  static constexpr std::int32_t kAcceptAnyTrusted = 1;
  static constexpr std::int32_t kAcceptAny = 2;

  // IP versions.
  static constexpr std::int32_t kIpAuto = 0;
  static constexpr std::int32_t kIpV4 = 1;
  static constexpr std::int32_t kIpV6 = 2;

  ConnectionOptions() = default;
  // section_name is empty for [server] and the name part of [server|<name>]. The port defaults to
  // tls_default_port when "ssl" is on, else to plain_default_port. "ipv" is read only when read_ip_version
  // is set. Never throws for bad values: each one falls back to its default with a logged explanation.
  ConnectionOptions(const Config& config, const std::wstring& section_name, std::int32_t plain_default_port,
                    std::int32_t tls_default_port, bool read_ip_version);

  std::string host_name;
  std::int32_t port = 0;
  bool ssl = true;
  std::int32_t accept_level = kAcceptStrict;
  std::string expected_common_name;  // UTF-8
  std::string ca_bundle_path;
  bool os_ca_fallback = false;
  std::int32_t reconnect_minutes = 30;
  bool compress = true;
  bool central_config = true;
  std::int32_t ip_version = kIpAuto;
};

// Whether two records ask for the same connection: host names compare without ASCII letter case, CA
// bundle paths as file-system paths, and the OS CA fall-back is left out.
bool operator==(const ConnectionOptions& a, const ConnectionOptions& b);
inline bool operator!=(const ConnectionOptions& a, const ConnectionOptions& b) { return !(a == b); }

// True when text is a numeric IPv6 address, optionally followed by "%" and a zone. Resolves nothing.
bool IsIPv6Address(const std::string& text);
