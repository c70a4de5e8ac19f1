#include "common/transport/curl_ssl_verify.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/transport/curl_connection.h"
#include "common/transport/testing/cert_maker.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_util::CertMaker;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

const char* const kServerScript = R"(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = b'{"status":"ok"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
import threading
servers = []
for cert, key in zip(sys.argv[1::2], sys.argv[2::2]):
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    servers.append(server)
print(" ".join(str(server.server_address[1]) for server in servers), flush=True)
for server in servers:
    threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Event().wait()
)";

// Python HTTPS servers in one child process, one per (certificate, key) pair, each on its own port;
// stopped with the object.
class HttpsServers {
 public:
  HttpsServers(const fs::path& script, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> args = {"python3", script.string()};
    for (const auto& pair : pairs) {
      args.push_back(pair.first);
      args.push_back(pair.second);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    int port = 0;
    for (std::size_t i = 0; i < pairs.size() && fscanf(out, "%d", &port) == 1; ++i) ports_.push_back(port);
    fclose(out);
    if (ports_.size() != pairs.size()) throw std::runtime_error("the HTTPS test server did not start");
  }
  ~HttpsServers() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string Url(std::size_t index = 0) const {
    return "https://127.0.0.1:" + std::to_string(ports_.at(index)) + "/";
  }

 private:
  pid_t pid_ = -1;
  std::vector<int> ports_;
};

class CurlSSLVerifyTest : public testing::Test {
 protected:
  CurlSSLVerifyTest() : certs_(dir_.path()) {
    WriteFile(script_, kServerScript);
    options_.host_name = "127.0.0.1";
    options_.ssl = true;
  }
  ~CurlSSLVerifyTest() override { Logger::SetLevel(saved_level_); }

  // One GET over a new connection with a new binding; the failure text, empty on success.
  std::string Get(const std::string& url, CurlResponse* response, CurlException* failure = nullptr) {
    CurlData engine;
    engine.SetUserAgent("User-Agent: test");
    try {
      engine.Prepare(CurlData::kGet);
      engine.CreateSSLVerify(options_, pins_, SSLVerifyContext::RejectCallback());
      engine.PerformRequest(url, "", response, true);
      return "";
    } catch (const CurlException& e) {
      if (failure != nullptr) *failure = e;
      return e.what();
    }
  }

  TempDir dir_;
  CertMaker certs_;
  fs::path script_ = dir_ / "server.py";
  fs::path pins_ = dir_ / "pins";
  ConnectionOptions options_;
  unsigned saved_level_ = Logger::GetLevel();
};

TEST_F(CurlSSLVerifyTest, FirstUsePinsAndAChangedKeyIsRefused) {
  const std::string first = certs_.SelfSigned("first", "key1", SSLVerifyContext::kDefaultCommonName);
  const std::string other = certs_.SelfSigned("other", "key2", SSLVerifyContext::kDefaultCommonName);
  const fs::path pin_file = pins_ / "127.0.0.1.crt";
  HttpsServers servers(script_, {{first, certs_.KeyPath("key1")}, {other, certs_.KeyPath("key2")}});
  {
    CurlResponse response;
    ASSERT_EQ("", Get(servers.Url(0), &response));
    EXPECT_EQ(200, response.GetStatusCode());
    EXPECT_STREQ("{\"status\":\"ok\"}", response.GetBody());
    ASSERT_TRUE(fs::is_regular_file(pin_file));
    EXPECT_EQ(ReadFile(first), ReadFile(pin_file));
    // The pin holds on the next connection.
    CurlResponse again;
    EXPECT_EQ("", Get(servers.Url(0), &again));
  }
  LogCapture log;
  CurlResponse response;
  CurlException failure("", -1);
  EXPECT_NE("", Get(servers.Url(1), &response, &failure));
  EXPECT_NE(0, failure.GetCode());
  EXPECT_EQ(1, failure.GetTransportError());
  EXPECT_EQ(0, response.GetStatusCode());
  EXPECT_EQ(nullptr, response.GetBody());
  EXPECT_TRUE(log.Contains("Public key doesn't match previously stored certificate's key."));
  EXPECT_EQ(ReadFile(first), ReadFile(pin_file));
}

TEST_F(CurlSSLVerifyTest, HostNameMismatchSaysWhichName) {
  const std::string cert = certs_.SelfSigned("elsewhere", "key1", "other.example", "DNS:other.example");
  HttpsServers server(script_, {{cert, certs_.KeyPath("key1")}});
  CurlResponse response;
  CurlException failure("", -1);
  EXPECT_THAT(
      Get(server.Url(), &response, &failure),
      HasSubstr(std::string(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)) +
                ": SSL: no alternative certificate subject name matches target host name '127.0.0.1'"));
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, failure.GetCode());
}

TEST_F(CurlSSLVerifyTest, WithoutABindingLibcurlStillVerifies) {
  const std::string cert = certs_.SelfSigned("plain", "key1", SSLVerifyContext::kDefaultCommonName);
  HttpsServers server(script_, {{cert, certs_.KeyPath("key1")}});
  CurlData engine;
  engine.Prepare(CurlData::kGet);
  CurlResponse response;
  EXPECT_THROW(engine.PerformRequest(server.Url(), "", &response, true), CurlException);
  EXPECT_EQ(0, response.GetStatusCode());
}

TEST_F(CurlSSLVerifyTest, VerboseTraceHoldsNoSecrets) {
  const std::string cert = certs_.SelfSigned("trace", "key1", SSLVerifyContext::kDefaultCommonName);
  HttpsServers server(script_, {{cert, certs_.KeyPath("key1")}});
  Logger::SetLevel(1);
  LogCapture log;
  CurlResponse response;
  ASSERT_EQ("", Get(server.Url(), &response));
  EXPECT_TRUE(log.Contains("libcurl == Info: "));
  EXPECT_TRUE(log.Contains("libcurl <= Recv data, 15 bytes"));
  EXPECT_FALSE(log.Contains("status"));  // the body itself
  EXPECT_FALSE(log.Contains("User-Agent"));

  log.Clear();
  char proxy_text[] = "Uses proxy env variable https_proxy == 'http://bob:s3cret@proxy:3128'\n";
  CurlDebugCallback(nullptr, CURLINFO_TEXT, proxy_text, sizeof(proxy_text) - 1, nullptr);
  EXPECT_TRUE(
      log.Contains("libcurl == Info: Uses proxy env variable https_proxy == 'http://***@proxy:3128' "));
  EXPECT_FALSE(log.Contains("s3cret"));

  Logger::SetLevel(0);
  log.Clear();
  CurlDebugCallback(nullptr, CURLINFO_TEXT, proxy_text, sizeof(proxy_text) - 1, nullptr);
  CurlDebugCallback(nullptr, CURLINFO_DATA_IN, proxy_text, 512, nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(MaskUrlCredentialsTest, MasksOnlyTheUserPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@host:1/p?q=a@b", "http://***@host:1/p?q=a@b"},
      {"x https://tok@h y ftp://a:b@c/", "x https://***@h y ftp://***@c/"},
      {"https://host/path@x", "https://host/path@x"},
      {"no url here", "no url here"},
      {"trailing ://", "trailing ://"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, MaskUrlCredentials(c.first)) << c.first;
}

}  // namespace
