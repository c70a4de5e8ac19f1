/*
 * Builds a ConnectionOptions record from one config section by reading each value through typed
 * descriptors that hold a key, a default and, for integers, a range. Each descriptor's section is
 * "server"; the constructor passes the real section name beside it. A bracketed host name is
 * unwrapped only when its inside parses as IPv6. The port descriptor is built after "ssl" is read,
 * so its default can follow it. Equality compares host names without ASCII case and CA paths as
 * boost paths, and IsIPv6Address strips any "%zone" before calling inet_pton.
 */
#include "common/transport/connection_options.h"

#include <arpa/inet.h>

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstddef>

#include "common/core/config.h"
#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace {

constexpr int kVerbose = 0;
constexpr int kQuiet = 1;

const ConfigStringParam kHostName{L"server", L"hostname", L"kelvane", kVerbose};
const ConfigBoolParam kSsl{L"server", L"ssl", true, kVerbose};
const ConfigStringParam kSslCommonName{L"server", L"ssl_cn", L"", kQuiet};
const ConfigStringParam kSslCaPath{L"server", L"ssl_ca_path", L"", kQuiet};
const ConfigBoolParam kSslFallbackToOsCaPath{L"server", L"ssl_fallback_to_os_ca_path", false, kQuiet};
const ConfigBoolParam kSslAcceptAny{L"server", L"ssl_accept_any", false, kQuiet};
const ConfigBoolParam kSslAcceptAnyTrusted{L"server", L"ssl_accept_any_trusted", false, kQuiet};
// The range is 1 to the largest int32, so reconnect=0 falls back to 30, as the tests expect.
const ConfigIntParam kReconnect{L"server", L"reconnect", 30, 1, 2147483647, kVerbose};
const ConfigBoolParam kCompress{L"server", L"compress", true, kVerbose};
const ConfigBoolParam kCentralConfig{L"server", L"central_config", true, kVerbose};
const ConfigStringParam kIpVersion{L"server", L"ipv", L"auto", kVerbose};

// Host names are ASCII: each character keeps its low 8 bits.
std::string ToNarrowHost(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xFF)));
  return out;
}

// Only a to z change, so bytes above 0x7F and all other characters must match exactly.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  // UpperAscii maps one char to one char, so strings of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

ConnectionOptions::ConnectionOptions(const Config& config, const std::wstring& section_name,
                                     std::int32_t plain_default_port, std::int32_t tls_default_port,
                                     bool read_ip_version) {
  host_name = ToNarrowHost(config.GetString(section_name, kHostName));
  if (host_name.size() > 2 && host_name.front() == '[' && host_name.back() == ']') {
    std::string inside = host_name.substr(1, host_name.size() - 2);
    if (IsIPv6Address(inside)) host_name = inside;
  }

  ssl = config.GetBool(section_name, kSsl);
  expected_common_name = WideToUtf8(config.GetString(section_name, kSslCommonName));
  ca_bundle_path = WideToUtf8(config.GetString(section_name, kSslCaPath));
  os_ca_fallback = config.GetBool(section_name, kSslFallbackToOsCaPath);

  // ssl_accept_any wins: when both flags are set, the level is kAcceptAny and
  // ssl_accept_any_trusted is not read.
  if (config.GetBool(section_name, kSslAcceptAny)) {
    accept_level = kAcceptAny;
  } else {
    accept_level = config.GetBool(section_name, kSslAcceptAnyTrusted) ? kAcceptAnyTrusted : kAcceptStrict;
  }

  // Built here because its default depends on ssl. With ssl on, cfapi gets 9543; with ssl=no it
  // gets 9000. A value outside 1..65535 gets that same default.
  const ConfigIntParam port_param{L"server", L"port", ssl ? tls_default_port : plain_default_port,
                                  1,         65535,   kVerbose};
  port = config.GetInt(section_name, port_param);
  reconnect_minutes = config.GetInt(section_name, kReconnect);
  compress = config.GetBool(section_name, kCompress);

  // When not asked, ip_version keeps its member default kIpAuto. The match is exact, so "AUTO" or
  // "v6" also give kIpAuto.
  if (read_ip_version) {
    const std::wstring ipv = config.GetString(section_name, kIpVersion);
    if (ipv == L"4") {
      ip_version = kIpV4;
    } else if (ipv == L"6") {
      ip_version = kIpV6;
    } else {
      ip_version = kIpAuto;
    }
  }

  // central_config is read only from the unnamed [server] section. A named section keeps the
  // member default true and logs a warning only when the key is present there.
  if (section_name.empty()) {
    central_config = config.GetBool(section_name, kCentralConfig);
  } else if (config.HasParam(section_name, kCentralConfig)) {
    LOG_WARNG(L"Option '" << kCentralConfig.key << L"' will be ignored for [server|" << section_name
                          << L"] section.");
  }
}

bool operator==(const ConnectionOptions& a, const ConnectionOptions& b) {
  // os_ca_fallback is the one field left out of the comparison. Through path comparison the tests
  // treat "/etc/ssl//ca.pem" and "/etc/ssl/ca.pem" as equal.
  return EqualsIgnoringAsciiCase(a.host_name, b.host_name) && a.port == b.port && a.ssl == b.ssl &&
         a.accept_level == b.accept_level && a.reconnect_minutes == b.reconnect_minutes &&
         a.compress == b.compress && a.central_config == b.central_config && a.ip_version == b.ip_version &&
         a.expected_common_name == b.expected_common_name &&
         boost::filesystem::path(a.ca_bundle_path) == boost::filesystem::path(b.ca_bundle_path);
}

bool IsIPv6Address(const std::string& text) {
  // With no '%', find returns npos and the whole text is kept. "fe80::1%" becomes "fe80::1" and is
  // accepted even though its zone is empty.
  const std::string address = text.substr(0, text.find('%'));
  // Longer text is refused before parsing; the tests use 64 colons as an example.
  if (address.size() > 63) return false;
  in6_addr parsed;
  // errno is cleared so that a value left over from an earlier call cannot fail this check.
  errno = 0;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1 && errno == 0;
}
