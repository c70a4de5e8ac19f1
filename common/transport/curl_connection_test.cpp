/*
 * Tests the request engine against a local HTTP server and raw sockets: what goes out on the wire
 * for each method, how reply headers and bodies are collected, how failures turn into
 * CurlException and release the handles, how the watchdog ends a held transfer, that GzipBody
 * round-trips, and how downloads are named, protected and size-limited. Each test builds its own
 * server and engine, and a failed request is always followed by a fresh Prepare, because a failure
 * leaves the engine without handles.
 */
#include "common/transport/curl_connection.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/transport/testing/http_test_server.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using testing::HasSubstr;
using testing_util::HttpRequest;
using testing_util::HttpTestServer;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::TempDir;

namespace {

// The whole header line is passed to SetUserAgent, yet the server receives only the value
// "test-agent-1.2" under User-Agent.
const char* const kUserAgent = "User-Agent: test-agent-1.2";

// Returns a marker text instead of throwing, so a bad stream shows up as a readable mismatch in
// EXPECT_EQ.
std::string Gunzip(const std::string& data) {
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  // With zlib, window bits 31 (15 plus 16) accept only a gzip wrapper, so a raw deflate or zlib
  // stream is rejected here.
  if (inflateInit2(&stream, 31) != Z_OK) return "<inflateInit2 failed>";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    rc = inflate(&stream, Z_NO_FLUSH);
    // Keeps whatever inflate produced in this round, even when it returns Z_STREAM_END or an
    // error.
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&stream);
  // Both conditions are needed: a truncated stream never reaches Z_STREAM_END, and bytes left
  // after the end would mean extra data followed the gzip stream.
  return rc == Z_STREAM_END && stream.avail_in == 0 ? out : "<not a complete gzip stream>";
}

// Text that compresses but is not trivial, larger than one compression piece.
std::string SampleBody(std::size_t size) {
  std::string body;
  // The loop may overshoot the target, so resize cuts the text to exactly size bytes, which can
  // split the last item.
  for (std::size_t i = 0; body.size() < size; ++i) body += "{\"n\":" + std::to_string(i * 7919 % 1000) + "},";
  body.resize(size);
  return body;
}

// An engine with the test's User-Agent line.
struct Engine : CurlData {
  explicit Engine(bool compress) {
    SetUserAgent(kUserAgent);
    SetCompress(compress);
  }
};

// Runs one request and returns the failure, or an empty text when it succeeded.
std::string Perform(CurlData& engine, CurlData::CurlMethod method, const std::string& url,
                    const std::string& body, CurlResponse* response, CurlException* failure = nullptr) {
  // Prepare sits inside the try because it throws too, for example for kHeader.
  try {
    engine.Prepare(method);
    engine.PerformRequest(url, body, response, true);
    return "";
  } catch (const CurlException& e) {
    // Copies the exception so the caller can check its code and transport flag after it has been
    // caught.
    if (failure != nullptr) *failure = e;
    return e.what();
  }
}

// A TCP peer on 127.0.0.1 that answers the first bytes of each connection with a fixed HTTP reply, as a
// plain HTTP server does to a TLS handshake, or resets the connection.
class RawPeer {
 public:
  explicit RawPeer(bool reset) : reset_(reset) {
    // The port is filled in by the listening helper, and the URL is built from it.
    listen_fd_ = testing_util::ListenOnLoopback(&port_, "raw peer cannot listen");
    thread_ = std::thread([this] { Run(); });
  }
  ~RawPeer() {
    // Shutting down the listening socket makes the blocked accept fail, which ends Run; without it
    // join would wait forever.
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Run() {
    // close(fd) is in the loop's step, so every accepted socket is closed, including on the
    // continue paths.
    for (int fd; (fd = accept(listen_fd_, nullptr, nullptr)) >= 0; close(fd)) {
      char hello[4096];
      // Waits for the client's first bytes, the start of the TLS handshake, before answering or
      // resetting.
      if (recv(fd, hello, sizeof(hello), 0) <= 0) continue;
      if (reset_) {
        // A linger time of zero makes the close in the loop step send a reset instead of an
        // orderly shutdown.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        continue;
      }
      // sizeof(reply) - 1 leaves out the terminating NUL of the literal.
      const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
    }
  }

  const bool reset_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

// Runs every case over one engine, so each request also checks that the handles left by the
// previous one can be reused.
TEST(CurlDataTest, SendsMethodHeadersAndBodyAsAsked) {
  HttpTestServer server([](const HttpRequest&) { return HttpTestServer::Reply("200 OK", "", "{}"); });
  const std::string large = SampleBody(100000);
  struct Case {
    CurlData::CurlMethod method;
    bool compress;
    std::string body;
    const char* wire_method;
  };
  const Case cases[] = {
      {CurlData::kGet, true, "", "GET"},
      {CurlData::kPost, false, "{\"a\":1}", "POST"},
      {CurlData::kPost, true, "{\"a\":1}", "POST"},
      {CurlData::kPost, true, large, "POST"},
      {CurlData::kPut, true, "{\"s\":2}", "PUT"},
      {CurlData::kPost, true, "", "POST"},
  };
  CurlData engine;
  engine.SetUserAgent(kUserAgent);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wire_method) + " compress=" + std::to_string(c.compress) +
                 " size=" + std::to_string(c.body.size()));
    engine.SetCompress(c.compress);
    CurlResponse response;
    ASSERT_EQ("", Perform(engine, c.method, server.Url("/api/x"), c.body, &response));
    EXPECT_EQ(200, response.GetStatusCode());
    EXPECT_STREQ("{}", response.GetBody());

    HttpRequest request = server.Requests().back();
    EXPECT_EQ(c.wire_method, request.method);
    EXPECT_EQ("/api/x", request.target);
    EXPECT_EQ("test-agent-1.2", request.headers["USER-AGENT"]);
    EXPECT_EQ("application/json", request.headers["ACCEPT"]);
    EXPECT_EQ(0u, request.headers.count("EXPECT"));
    // Every method except GET sends a body, even an empty one, so only GET lacks Content-Type.
    bool has_body = c.method != CurlData::kGet;
    EXPECT_EQ(has_body ? "application/json; charset=utf-8" : "", request.headers["CONTENT-TYPE"]);
    // An empty POST with compression on still carries Content-Encoding gzip, but its body arrives
    // empty and uncompressed, which is why the else branch compares it raw.
    EXPECT_EQ(has_body && c.compress ? "gzip" : "", request.headers["CONTENT-ENCODING"]);
    if (has_body && c.compress && !c.body.empty()) {
      // Checking that the bytes differ rules out a body that was sent uncompressed under a gzip
      // label.
      EXPECT_NE(c.body, request.body);
      EXPECT_EQ(c.body, Gunzip(request.body));
    } else {
      EXPECT_EQ(c.body, request.body);
    }
  }
  // One connection served every request.
  EXPECT_EQ(std::size(cases), server.Requests().size());
}

// A 503 reply still counts as a successful transfer: only transport problems throw, and the status
// code is left for the caller.
TEST(CurlDataTest, CollectsResponseHeadersByUpperCaseName) {
  HttpTestServer server([](const HttpRequest&) {
    return HttpTestServer::Reply("503 Service Unavailable",
                                 "Retry-After: 7\r\nretry-after: 9\r\nx-a:  b c  \r\nEmpty:\r\n", "");
  });
  Engine engine(false);
  CurlResponse response;
  ASSERT_EQ("", Perform(engine, CurlData::kPost, server.Url(), "{}", &response));
  EXPECT_EQ(503, response.GetStatusCode());
  ASSERT_NE(nullptr, response.GetHeader("retry-after"));
  // Two headers with the same name, in different letter case, share one entry, and the later value
  // wins.
  EXPECT_STREQ("9", response.GetHeader("retry-after"));
  EXPECT_STREQ("9", response.GetHeaders().at("RETRY-AFTER").c_str());
  // Spaces around a value are trimmed, while spaces inside it are kept.
  EXPECT_STREQ("b c", response.GetHeader("X-A"));
  // A header with an empty value is present: an empty string, not null.
  EXPECT_STREQ("", response.GetHeader("empty"));
  EXPECT_EQ(nullptr, response.GetHeader("Warning"));
  // No body: the buffer stays null rather than empty.
  EXPECT_EQ(nullptr, response.GetBody());
  EXPECT_EQ(0u, response.GetBodySize());
}

// Each case fails in a different way: /close drops the connection without a reply, /big sends 5000
// bytes against a body limit of 4096, and /headers sends 400 headers of about 1,000 bytes each,
// roughly 400 KB, well over kMaxHeaderBytes (256 KiB). When OnData or OnHeader returns 0, libcurl
// reports CURLE_WRITE_ERROR.
TEST(CurlDataTest, FailuresAreCurlExceptionsAndReleaseTheHandles) {
  HttpTestServer server([](const HttpRequest& request) -> std::string {
    if (request.target == "/close") return HttpTestServer::kCloseReply;
    if (request.target == "/big") return HttpTestServer::Reply("200 OK", "", std::string(5000, 'x'));
    if (request.target == "/headers") {
      std::string headers;
      for (int i = 0; i < 400; ++i)
        headers += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
      return HttpTestServer::Reply("200 OK", headers, "{}");
    }
    return HttpTestServer::Reply("200 OK", "", "{}");
  });
  struct Case {
    const char* path;
    std::uint64_t body_limit;
    int code;
  };
  const Case cases[] = {
      {"/close", CurlResponse::kDefaultMaxBodySize, CURLE_GOT_NOTHING},
      {"/big", 4096, CURLE_WRITE_ERROR},
      {"/headers", CurlResponse::kDefaultMaxBodySize, CURLE_WRITE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Engine engine(true);
    CurlResponse response(c.body_limit);
    CurlException failure("", -1);
    EXPECT_NE("", Perform(engine, CurlData::kGet, server.Url(c.path), "", &response, &failure));
    EXPECT_EQ(c.code, failure.GetCode());
    EXPECT_EQ(1, failure.GetTransportError());
    // The status code is never copied into a response whose transfer failed.
    EXPECT_EQ(0, response.GetStatusCode());
    // The handles are gone: a request without a new Prepare cannot run.
    EXPECT_THROW(
        {
          try {
            engine.PerformRequest(server.Url(), "", &response, true);
          } catch (const CurlException& e) {
            EXPECT_STREQ("Cannot perform request. Curl Data was cleaned up!", e.what());
            throw;
          }
        },
        CurlException);
    // And the next request opens a new connection that works.
    CurlResponse next;
    EXPECT_EQ("", Perform(engine, CurlData::kGet, server.Url(), "", &next));
    EXPECT_EQ(200, next.GetStatusCode());
  }
  // kHeader is a member of CurlMethod, but Prepare rejects it; a null response is enough because
  // no transfer starts.
  Engine engine(true);
  CurlException failure("", -1);
  EXPECT_EQ("HTTP method not supported",
            Perform(engine, CurlData::kHeader, server.Url(), "", nullptr, &failure));
  EXPECT_EQ(1, failure.GetTransportError());
}

// A failed transfer's text holds libcurl's own account of it after the text of its code.
TEST(CurlDataTest, FailureTextCarriesLibcurlsDetail) {
  RawPeer http_reply(false);
  RawPeer reset(true);
  // Bound but not listening: connections to it are refused.
  const int refusing = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, bind(refusing, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, getsockname(refusing, reinterpret_cast<sockaddr*>(&addr), &len));
  struct Case {
    const char* name;
    std::string url;
    CURLcode code;
    const char* detail;
  } cases[] = {
      {"plain HTTP on the port", http_reply.Url(), CURLE_SSL_CONNECT_ERROR, "wrong version number"},
      {"reset during the handshake", reset.Url(), CURLE_SSL_CONNECT_ERROR, "Connection reset by peer"},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/",
       CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each failure is checked for both CONNECT and GET, so both method setups must report
    // libcurl's detail text.
    for (CurlData::CurlMethod method : {CurlData::kConnect, CurlData::kGet}) {
      Engine engine(true);
      CurlResponse response;
      CurlException failure("", -1);
      const std::string text = Perform(engine, method, c.url, "", &response, &failure);
      EXPECT_EQ(c.code, failure.GetCode());
      EXPECT_EQ(1, failure.GetTransportError());
      // find must return 0: the text of the code starts the message, followed by ": " and
      // libcurl's detail.
      EXPECT_EQ(0u, text.find(std::string(curl_easy_strerror(c.code)) + ": ")) << text;
      EXPECT_THAT(text, HasSubstr(c.detail));
    }
  }
  close(refusing);
}

// The server keeps each request open without replying, so only the watchdog can end the transfer.
TEST(CurlDataTest, WatchdogEndsAHeldTransferOnAbortOrInterruption) {
  HttpTestServer server([](const HttpRequest&) { return HttpTestServer::kHoldReply; });
  {
    Engine engine(false);
    CurlException failure("", -1);
    std::thread requester([&] { Perform(engine, CurlData::kGet, server.Url(), "", nullptr, &failure); });
    ASSERT_TRUE(server.WaitForRequests(1));
    engine.Abort();
    requester.join();
    EXPECT_STREQ("Operation has been aborted.", failure.what());
    // An abort is not counted as a transport error, while an interruption below is reported as a
    // time-out and counted as one.
    EXPECT_EQ(0, failure.GetTransportError());
  }
  {
    Engine engine(false);
    CurlException failure("", -1);
    // A boost::thread is needed because only it can be asked to interrupt; Perform runs the
    // transfer as interruptible.
    boost::thread requester([&] { Perform(engine, CurlData::kGet, server.Url(), "", nullptr, &failure); });
    // The server counts requests across both blocks, so the second request is number 2.
    ASSERT_TRUE(server.WaitForRequests(2));
    requester.interrupt();
    requester.join();
    EXPECT_STREQ("Timeout period expired.", failure.what());
    EXPECT_EQ(1, failure.GetTransportError());
  }
}

TEST(CurlDataTest, GzipBodyIsAGzipStreamOfTheText) {
  // Sizes from 1 byte to 300000, including both sides of 32768, must each come back unchanged
  // through Gunzip.
  for (std::size_t size : {std::size_t{1}, std::size_t{32768}, std::size_t{32769}, std::size_t{300000}}) {
    std::string text = SampleBody(size);
    EXPECT_EQ(text, Gunzip(CurlData::GzipBody(text))) << size;
  }
}

class CurlDownloadTest : public testing::Test {
 protected:
  // Serves body with the given Content-disposition value (none when empty) and downloads it into the
  // temporary directory as expected; returns the failure text, empty on success.
  std::string Download(const std::string& disposition, const std::string& expected, const std::string& body,
                       std::uint64_t limit = CurlDownloadResponse::kDefaultSizeLimit) {
    // The server lives only inside this call, and its handler refers to the arguments, which
    // remain valid until it is destroyed.
    HttpTestServer server([&](const HttpRequest&) {
      std::string header = disposition.empty() ? "" : "Content-disposition: " + disposition + "\r\n";
      return HttpTestServer::Reply("200 OK", header, body);
    });
    Engine engine(false);
    CurlDownloadResponse response(root_.str(), expected, limit);
    std::string failure = Perform(engine, CurlData::kGet, server.Url(), "", &response);
    // Read before the collector is destroyed, since the path belongs to it.
    file_path_ = response.GetFilePath();
    return failure;
  }

  TempDir root_;
  std::string file_path_;
};

TEST_F(CurlDownloadTest, WritesTheAnnouncedFileWithOwnerWriteOnly) {
  const std::string body = SampleBody(200000);
  ASSERT_EQ("", Download("attachment; filename=\"pkg.rpm\"", "pkg.rpm", body));
  EXPECT_EQ((root_ / "pkg.rpm").string(), file_path_);
  // Exactly owner-write, the 0200 the collector promises; the test then adds owner-read, because
  // the file could not be read back otherwise.
  EXPECT_EQ(fs::owner_write, fs::status(file_path_).permissions());
  fs::permissions(file_path_, fs::owner_read | fs::owner_write);
  EXPECT_EQ(body, ReadFile(file_path_));
}

TEST_F(CurlDownloadTest, RefusesMissingWrongAndEscapingNames) {
  struct Case {
    const char* disposition;
    const char* expected;
    const char* logged;
  };
  const Case cases[] = {
      {"", "pkg.rpm", "Download response doesn't contain 'Content-disposition' header. Download aborted."},
      {"attachment; filename=other.rpm", "pkg.rpm",
       "Download response headers doesn't contain required file name 'pkg.rpm'. Header "
       "'Content-disposition'=other.rpm"},
      {"attachment; filename=\"../escaped.rpm\"", "../escaped.rpm", "Cannot create the file: ../escaped.rpm"},
      {"attachment; filename=/tmp/abs.rpm", "/tmp/abs.rpm", "Cannot create the file: /tmp/abs.rpm"},
      {"attachment; filename=..", "..", "Cannot create the file: .."},
  };
  fs::create_directories(root_ / "inner");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    LogCapture log;
    // "Failed writing" comes from libcurl's write-error text, because OnData refuses the first
    // piece of the body; the actual reason only reaches the log.
    EXPECT_THAT(Download(c.disposition, c.expected, "payload"), HasSubstr("Failed writing"));
    EXPECT_TRUE(log.Contains(c.logged));
    // No file path is recorded when the name is refused before the file is created.
    EXPECT_EQ("", file_path_);
  }
  // Checks outside the target directory, where each escaping name would have pointed.
  EXPECT_FALSE(fs::exists(root_.path().parent_path() / "escaped.rpm"));
  EXPECT_FALSE(fs::exists("/tmp/abs.rpm"));
}

TEST_F(CurlDownloadTest, DoesNotWriteThroughASymbolicLink) {
  TempDir elsewhere;
  // The link points to a file that does not yet exist, so following it would create a file in the
  // other directory.
  fs::create_symlink(elsewhere / "victim", root_ / "pkg.rpm");
  EXPECT_NE("", Download("attachment; filename=pkg.rpm", "pkg.rpm", "payload"));
  EXPECT_FALSE(fs::exists(elsewhere / "victim"));
}

TEST_F(CurlDownloadTest, SizeLimitAcceptsExactlyTheLimit) {
  ASSERT_EQ("", Download("attachment; filename=a.bin", "a.bin", std::string(70000, 'a'), 70000));
  fs::permissions(file_path_, fs::owner_read | fs::owner_write);
  EXPECT_EQ(70000u, fs::file_size(file_path_));

  LogCapture log;
  // One byte over the limit fails the transfer.
  EXPECT_NE("", Download("attachment; filename=b.bin", "b.bin", std::string(70001, 'b'), 70000));
  EXPECT_TRUE(log.Contains(
      "The downloading file \"b.bin\" size exceeds the maximum allowed 70000 bytes. Aborting..."));
  // Bytes may already have been written when the limit is hit, but never more than the limit.
  EXPECT_LE(fs::file_size(root_ / "b.bin"), 70000u);
}
