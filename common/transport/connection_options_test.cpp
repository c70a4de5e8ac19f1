/*
 * Tests ConnectionOptions built from in-memory INI text for three transport profiles, along with
 * IsIPv6Address and the equality operators. Read wraps the text in a Config and passes the
 * profile's plain and TLS default ports and whether "ipv" is read. Most tests hold a LogCapture
 * for their whole body. The central_config test also checks the captured text through Contains.
 */
#include "common/transport/connection_options.h"

#include <gtest/gtest.h>

#include "common/core/config.h"
#include "common/utils/testing/log_capture.h"

using testing_util::LogCapture;

namespace {

// One transport's inputs to the constructor: its default ports without and with ssl, and whether
// it reads "ipv".
struct Ports {
  const char* transport;
  int plain;
  int tls;
  bool read_ipv;
};
const Ports kCfapi{"cfapi", 9000, 9543, false};
const Ports kSyslog{"syslog", 514, 6514, false};
// This profile uses the same port for both modes, so its port cannot show the ssl switch. It is
// the only profile that reads "ipv".
const Ports kUdp{"syslog_udp", 514, 514, true};

// The empty section name stands for the unnamed [server] section.
ConnectionOptions Read(const std::string& ini, const Ports& ports, const std::wstring& section = L"") {
  return ConnectionOptions(Config(UTF8String(ini)), section, ports.plain, ports.tls, ports.read_ipv);
}

}  // namespace

TEST(ConnectionOptionsTest, DefaultsWithoutServerSection) {
  LogCapture quiet;
  // With no [server] section every field takes its default. The port is the TLS one because ssl
  // defaults to on.
  for (const Ports& ports : {kCfapi, kSyslog, kUdp}) {
    SCOPED_TRACE(ports.transport);
    ConnectionOptions o = Read("[logging]\ndebug_level=0\n", ports);
    EXPECT_EQ("kelvane", o.host_name);
    EXPECT_TRUE(o.ssl);
    EXPECT_EQ(ports.tls, o.port);
    EXPECT_EQ(30, o.reconnect_minutes);
    EXPECT_TRUE(o.compress);
    EXPECT_TRUE(o.central_config);
    EXPECT_EQ(ConnectionOptions::kIpAuto, o.ip_version);
    EXPECT_EQ(ConnectionOptions::kAcceptStrict, o.accept_level);
    EXPECT_FALSE(o.os_ca_fallback);
    EXPECT_TRUE(o.expected_common_name.empty());
    EXPECT_TRUE(o.ca_bundle_path.empty());
  }
}

TEST(ConnectionOptionsTest, PortFollowsSslAndRange) {
  LogCapture quiet;
  struct Case {
    const char* ini;
    int cfapi_port;
    int syslog_port;
  } cases[] = {
      {"[server]\nssl=no\n", 9000, 514},
      {"[server]\nssl=no\nport=9543\n", 9543, 9543},
      {"[server]\nport=0\n", 9543, 6514},
      {"[server]\nport=70000\n", 9543, 6514},
      {"[server]\nssl=no\nport=70000\n", 9000, 514},
      {"[server]\nport=abc\n", 9543, 6514},
      {"[server]\nport=65535\n", 65535, 65535},
  };
  // Trace of "port=0" with ssl on: 0 is below 1, so cfapi gets 9543 and syslog gets 6514. With
  // ssl=no, 70000 gives 9000 and 514. The non-number "abc" also falls back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    EXPECT_EQ(c.cfapi_port, Read(c.ini, kCfapi).port);
    EXPECT_EQ(c.syslog_port, Read(c.ini, kSyslog).port);
  }
}

TEST(ConnectionOptionsTest, ReadsEverySetting) {
  LogCapture quiet;
  // ssl_cn is given as UTF-8 bytes and must come back as the same bytes after Config decodes it
  // and WideToUtf8 encodes it again.
  ConnectionOptions o = Read(
      "[server]\nhostname=log.example.com\nssl=yes\nssl_cn=My \xC3\xA9 Server\nssl_ca_path=/etc/ca.pem\n"
      "ssl_fallback_to_os_ca_path=yes\nreconnect=5\ncompress=no\ncentral_config=no\n",
      kCfapi);
  EXPECT_EQ("log.example.com", o.host_name);
  EXPECT_EQ("My \xC3\xA9 Server", o.expected_common_name);
  EXPECT_EQ("/etc/ca.pem", o.ca_bundle_path);
  EXPECT_TRUE(o.os_ca_fallback);
  EXPECT_EQ(5, o.reconnect_minutes);
  EXPECT_FALSE(o.compress);
  EXPECT_FALSE(o.central_config);
  // 0 is below reconnect's minimum of 1, so the default of 30 is kept.
  EXPECT_EQ(30, Read("[server]\nreconnect=0\n", kCfapi).reconnect_minutes);
}

TEST(ConnectionOptionsTest, BracketedHostNames) {
  LogCapture quiet;
  struct Case {
    const char* configured;
    const char* expected;
  } cases[] = {
      {"[::1]", "::1"}, {"[fe80::1%eth0]", "fe80::1%eth0"}, {"[abc]", "[abc]"},
      {"[]", "[]"},     {"[127.0.0.1]", "[127.0.0.1]"},     {"::1", "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(c.expected, Read(std::string("[server]\nhostname=") + c.configured + "\n", kCfapi).host_name);
  }
}

TEST(ConnectionOptionsTest, IsIPv6Address) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"::1", true},
      {"2001:db8::7", true},
      {"fe80::1%eth0", true},
      {"fe80::1%", true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"", false},
      {"[::1]", false},
      {std::string(64, ':'), false},
      {"0000:0000:0000:0000:0000:0000:0000:0000:1", false},
  };
  // IsIPv6Address itself does not strip brackets, so "[::1]" is false. The last case has nine
  // groups in 41 characters: it passes the length check and is refused by inet_pton.
  for (const Case& c : cases) EXPECT_EQ(c.expected, IsIPv6Address(c.text)) << c.text;
}

TEST(ConnectionOptionsTest, AcceptanceLevel) {
  LogCapture quiet;
  struct Case {
    const char* ini;
    int level;
  } cases[] = {
      {"[server]\n", ConnectionOptions::kAcceptStrict},
      {"[server]\nssl_accept_any_trusted=yes\n", ConnectionOptions::kAcceptAnyTrusted},
      {"[server]\nssl_accept_any=yes\n", ConnectionOptions::kAcceptAny},
      {"[server]\nssl_accept_any=yes\nssl_accept_any_trusted=yes\n", ConnectionOptions::kAcceptAny},
      {"[server]\nssl_accept_any=maybe\n", ConnectionOptions::kAcceptStrict},
  };
  // "maybe" is not read as true, so the level stays strict. The fourth case shows that
  // ssl_accept_any takes priority.
  for (const Case& c : cases) EXPECT_EQ(c.level, Read(c.ini, kCfapi).accept_level) << c.ini;
}

TEST(ConnectionOptionsTest, IpVersionOnlyWhenAsked) {
  LogCapture quiet;
  struct Case {
    const char* value;
    int level;
  } cases[] = {{"auto", 0}, {"4", 1}, {"6", 2}, {"AUTO", 0}, {"v6", 0}};
  for (const Case& c : cases) {
    std::string ini = std::string("[server]\nipv=") + c.value + "\n";
    // The raw numbers 0, 1 and 2 are kIpAuto, kIpV4 and kIpV6. Only the udp profile reads "ipv";
    // cfapi always gets 0.
    EXPECT_EQ(c.level, Read(ini, kUdp).ip_version) << c.value;
    EXPECT_EQ(0, Read(ini, kCfapi).ip_version) << c.value;
  }
}

TEST(ConnectionOptionsTest, CentralConfigOfNamedSectionIsIgnoredWithWarning) {
  LogCapture log;
  const std::string ini = "[server|backup]\nhostname=b\ncentral_config=no\n";
  ConnectionOptions named = Read(ini, kCfapi, L"backup");
  EXPECT_EQ("b", named.host_name);
  // The named section's "central_config=no" is ignored, so the field keeps its default true, and
  // the warning names the section.
  EXPECT_TRUE(named.central_config);
  EXPECT_TRUE(log.Contains("Option 'central_config' will be ignored for [server|backup] section."));

  // A second capture checks that no warning appears when the key is absent.
  LogCapture none;
  EXPECT_TRUE(Read("[server|backup]\nhostname=b\n", kCfapi, L"backup").central_config);
  EXPECT_FALSE(none.Contains("will be ignored"));
}

TEST(ConnectionOptionsTest, Equality) {
  LogCapture quiet;
  // Every case differs from this base in one way. The first two cases change only things the
  // comparison ignores: host name case, a doubled path separator and the OS CA fall-back. Each of
  // the rest changes one compared field.
  const ConnectionOptions base = Read(
      "[server]\nhostname=Log.Example\nssl_ca_path=/etc/ssl/ca.pem\nssl_fallback_to_os_ca_path=no\n", kCfapi);
  struct Case {
    const char* ini;
    bool equal;
  } cases[] = {
      {"[server]\nhostname=log.EXAMPLE\nssl_ca_path=/etc/ssl/ca.pem\n", true},
      {"[server]\nhostname=Log.Example\nssl_ca_path=/etc/ssl//ca.pem\nssl_fallback_to_os_ca_path=yes\n",
       true},
      {"[server]\nhostname=Log.Example2\nssl_ca_path=/etc/ssl/ca.pem\n", false},
      {"[server]\nhostname=Log.Example\nssl_ca_path=/etc/ssl/other.pem\n", false},
      {"[server]\nhostname=Log.Example\nssl_ca_path=/etc/ssl/ca.pem\nport=9544\n", false},
      {"[server]\nhostname=Log.Example\nssl_ca_path=/etc/ssl/ca.pem\nssl_cn=x\n", false},
      {"[server]\nhostname=Log.Example\nssl_ca_path=/etc/ssl/ca.pem\nssl_accept_any=yes\n", false},
      {"[server]\nhostname=Log.Example\nssl_ca_path=/etc/ssl/ca.pem\ncompress=no\n", false},
      {"[server]\nhostname=Log.Example\nssl_ca_path=/etc/ssl/ca.pem\nreconnect=31\n", false},
      {"[server]\nhostname=Log.Example\nssl_ca_path=/etc/ssl/ca.pem\ncentral_config=no\n", false},
  };
  for (const Case& c : cases) {
    ConnectionOptions other = Read(c.ini, kCfapi);
    EXPECT_EQ(c.equal, base == other) << c.ini;
    // Checks that != always gives the opposite of ==.
    EXPECT_EQ(!c.equal, base != other) << c.ini;
  }
}
