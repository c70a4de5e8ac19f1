/*
 * Tests CurlConnection against a local API test server whose replies are scripted per endpoint
 * ("ingest", "status", "info", "download") and which records each request with upper-cased header
 * names. Most tests share one server, reached through Shared; tests that kill, restart or need TLS
 * start their own. The fixture's Connect builds a connection whose callbacks append to states_ and
 * ingested_, so a test can compare state changes and ingest callbacks with expected vectors. Table
 * tests run every row on one connection and reconnect whenever an earlier row left it
 * disconnected, so the rows stay independent.
 */
#include "common/cfapi/curl_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/filesystem.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "common/cfapi/testing/api_test_server.h"
#include "common/transport/testing/cert_maker.h"
#include "common/utils/feature_flags.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using testing::HasSubstr;
using testing_util::ApiReply;
using testing_util::ApiRequest;
using testing_util::ApiTestServer;
using testing_util::LogCapture;
using testing_util::TempDir;

namespace {

// Mirrors the ingest callback's arguments (last id, events sent, events ingested), so recorded
// callbacks compare with EXPECT_EQ.
typedef std::tuple<std::int64_t, std::int64_t, std::int64_t> IngestCall;

// One API server for the tests that need neither TLS nor a restart (starting Python takes a while).
class CurlConnectionTest : public testing::Test {
 protected:
  // Creates the shared server once for the whole suite; TearDownTestSuite deletes it, and tests
  // reach it only through Shared.
  static void SetUpTestSuite() {
    testing_util::UnsetProxyVariables();
    shared_ = new ApiTestServer();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  // Resets the server before handing it out, so a test sees only its own scripted replies and
  // requests; BaseUrlAndUserAgent's count of exactly one request relies on this.
  static ApiTestServer& Shared() {
    shared_->Reset();
    return *shared_;
  }

  CurlConnectionTest() {
    testing_util::UnsetProxyVariables();
    // Level-1 messages are written, and no rate limiter holds a repeated message back.
    Logger::SetLevel(1);
  }
  // saved_level_ is a member, so it is initialized before the constructor body lowers the level;
  // this puts the original level back.
  ~CurlConnectionTest() override { Logger::SetLevel(saved_level_); }

  // Brings back a connection that an earlier reply disconnected. Unlike Connect, it does not check
  // the status code.
  static void Reconnect(CurlConnection& connection) {
    std::string error;
    std::int64_t status = 0;
    connection.Connect(error, status);
    EXPECT_EQ(CurlConnection::kReadyToSend, connection.GetState());
  }

  // Connects to the loopback address on the server's port. status starts at -1, so the expectation
  // of 0 shows that Connect wrote it.
  std::unique_ptr<CurlConnection> Connect(ApiTestServer& server, bool ssl = false, bool compress = true) {
    ConnectionOptions options;
    options.host_name = "127.0.0.1";
    options.port = server.port();
    options.ssl = ssl;
    options.compress = compress;
    // The callbacks capture this, so a connection must not outlive the fixture. Certificates go
    // under dir_/cert, where the TLS test looks for the pinned file.
    std::unique_ptr<CurlConnection> connection(new CurlConnection(
        options, [this] { return uid_; }, [this](CurlConnection::State state) { states_.push_back(state); },
        [this](std::int64_t last, std::int64_t sent, std::int64_t ingested) {
          ingested_.emplace_back(last, sent, ingested);
        },
        (dir_ / "cert").string(), SSLVerifyContext::RejectCallback()));
    std::string error;
    std::int64_t status = -1;
    connection->Connect(error, status);
    EXPECT_EQ(CurlConnection::kReadyToSend, connection->GetState());
    EXPECT_EQ(0, status);
    return connection;
  }

  // The value-initialization in Ingest keeps these defaults, so pause or code left unwritten shows
  // up as -1 in a failed expectation; accepted starts false.
  struct IngestResult {
    bool accepted;
    std::int64_t pause = -1;
    std::int64_t code = -1;
    std::string reply;
    bool dropped = false;
  };
  // Every call passes last id 7. The default count of 10 makes a refusal only mark the batch
  // refused; tests pass 1 to reach the give-up path.
  IngestResult Ingest(CurlConnection& connection, const std::string& body = "{\"messages\":[{\"id\":7}]}",
                      std::int64_t count = 10) {
    IngestResult result{};
    result.accepted =
        connection.Ingest(7, count, body, result.pause, result.code, result.reply, result.dropped);
    return result;
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
  static ApiTestServer* shared_;
  const unsigned saved_level_ = Logger::GetLevel();
  TempDir dir_;
  std::wstring uid_ = L"agent-1";
  std::vector<CurlConnection::State> states_;
  std::vector<IngestCall> ingested_;
};

ApiTestServer* CurlConnectionTest::shared_ = nullptr;

// Case rows: an IPv6 host gets brackets, ssl picks https or http, and the port is always appended,
// even port 1.
TEST_F(CurlConnectionTest, BaseUrlAndUserAgent) {
  struct Case {
    const char* host;
    bool ssl;
    int port;
    const char* url;
  } cases[] = {
      {"fe80::1", true, 9543, "https://[fe80::1]:9543"},
      {"10.0.0.1", false, 9000, "http://10.0.0.1:9000"},
      {"kelvane", true, 1, "https://kelvane:1"},
  };
  for (const Case& c : cases) {
    ConnectionOptions options;
    options.host_name = c.host;
    options.ssl = c.ssl;
    options.port = c.port;
    // Empty state and ingest callbacks are enough here because the connection only builds its URL
    // and makes no request.
    CurlConnection connection(options, [] { return std::wstring(L"x"); }, {}, {}, dir_.str(), {});
    EXPECT_EQ(c.url, connection.GetBaseUrl());
    EXPECT_EQ(GetVersionString(), connection.GetVersionText());
  }
  ApiTestServer& server = Shared();
  std::unique_ptr<CurlConnection> connection = Connect(server);
  Ingest(*connection);
  ASSERT_EQ(1u, server.Requests().size());
  // One ingestion is enough to read the User-Agent: the version string followed by " Beta".
  EXPECT_EQ("qn-agent-" + GetVersionString() + " Beta", server.Requests()[0].headers["USER-AGENT"]);
}

// Both compression settings run on the same server. The recorded body equals the JSON that was
// sent in both runs, and only the compressed run carries Content-Encoding gzip.
TEST_F(CurlConnectionTest, IngestPostsTheBatchCompressedToTheAgentPath) {
  ApiTestServer& server = Shared();
  for (bool compress : {true, false}) {
    std::unique_ptr<CurlConnection> connection = Connect(server, false, compress);
    const std::string body = "{\"messages\":[{\"id\":7,\"text\":\"h\\u00e9llo\"}]}";
    EXPECT_TRUE(Ingest(*connection, body).accepted);
    ApiRequest request = server.Requests().back();
    EXPECT_EQ("POST", request.method);
    EXPECT_EQ("/api/v1/messages/ingest/agent-1", request.path);
    EXPECT_EQ(body, request.body);
    EXPECT_EQ(compress ? "gzip" : "", request.headers["CONTENT-ENCODING"]);
    EXPECT_EQ("application/json; charset=utf-8", request.headers["CONTENT-TYPE"]);
    EXPECT_EQ("keep-alive", request.headers["CONNECTION"]);
  }
}

// Every reply row of the ingestion request: result, given-up flag, code, pause, callback, state.
TEST_F(CurlConnectionTest, IngestRepliesTable) {
  struct Case {
    const char* name;
    ApiReply reply;
    bool accepted;
    bool dropped;
    std::int64_t code;
    std::int64_t pause;
    std::vector<IngestCall> calls;
    CurlConnection::State state;
    const char* reply_text;
    const char* log;
  };
  auto with_header = [](ApiReply reply, const char* name, const char* value) {
    reply.headers[name] = value;
    return reply;
  };
  // The 503 rows derive from this reply, with with_header adding Retry-After variants.
  const ApiReply busy = ApiReply::Json(503, "busy");
  // Worked pauses in milliseconds: Retry-After 120 gives 120000; 3600 gives 3600000 at the cap;
  // 3601 and a number beyond 64 bits are clamped to 3600000 (only the first logs the clamp); a
  // missing header, 0 or an HTTP date gives 30000. Non-503 rows report pause 0. A 200 without
  // "ingested", or with it as text, reports all 10 events ingested. Empty or HTML 200s, 401, 403,
  // 404, 500 and 502 disconnect; a "status" other than ok, 400, 413, 503 and a closed socket keep
  // the connection ready.
  const Case cases[] = {
      {"ok with ingested",
       ApiReply::Json(200, "{\"status\":\"ok\",\"ingested\":7}"),
       true,
       false,
       200,
       0,
       {IngestCall(7, 10, 7)},
       CurlConnection::kReadyToSend,
       "",
       "Ingested: 7"},
      {"ok",
       ApiReply::Json(200, "{\"status\":\"ok\"}"),
       true,
       false,
       200,
       0,
       {IngestCall(7, 10, 10)},
       CurlConnection::kReadyToSend,
       "",
       "Ingest received response: 200 OK"},
      {"ingested as text",
       ApiReply::Json(200, "{\"status\":\"ok\",\"ingested\":\"7\"}"),
       true,
       false,
       200,
       0,
       {IngestCall(7, 10, 10)},
       CurlConnection::kReadyToSend,
       "",
       "200 OK"},
      {"empty 200",
       ApiReply::Json(200, ""),
       false,
       false,
       200,
       0,
       {},
       CurlConnection::kDisconnected,
       "",
       "Ingest request to 127.0.0.1 received a reply that is not the server API's (HTTP 200, Content-Type: "
       "application/json, empty body). The batch is kept and sent again."},
      {"not json",
       ApiReply::Html(200, "<html>"),
       false,
       false,
       200,
       0,
       {},
       CurlConnection::kDisconnected,
       "",
       "Ingest request to 127.0.0.1 received a reply that is not the server API's (HTTP 200, Content-Type: "
       "text/html; charset=utf-8, 6 bytes): <html>. The batch is kept and sent again."},
      {"bad status",
       ApiReply::Json(200, "{\"status\":\"error\",\"message\":\"m\"}"),
       false,
       false,
       200,
       0,
       {},
       CurlConnection::kReadyToSend,
       "",
       "Ingest error status: error Message:m"},
      // A batch of more than one event is never given up: the caller narrows it (LastBatchRefused).
      {"400",
       ApiReply::Json(400, "bad"),
       false,
       false,
       400,
       0,
       {},
       CurlConnection::kReadyToSend,
       "bad",
       "400 BAD REQUEST from 127.0.0.1. bad. Sending its 10 events again in smaller batches."},
      {"413",
       ApiReply::Json(413, "too big"),
       false,
       false,
       413,
       0,
       {},
       CurlConnection::kReadyToSend,
       "too big",
       "413 REQUEST ENTITY TOO LARGE"},
      {"503 retry 120",
       with_header(busy, "Retry-After", "120"),
       false,
       false,
       503,
       120000,
       {},
       CurlConnection::kReadyToSend,
       "busy",
       "503 SERVICE_UNAVAILABLE from 127.0.0.1"},
      {"503 retry at the cap",
       with_header(busy, "Retry-After", "3600"),
       false,
       false,
       503,
       3600000,
       {},
       CurlConnection::kReadyToSend,
       "busy",
       "503"},
      {"503 retry above the cap",
       with_header(busy, "Retry-After", "3601"),
       false,
       false,
       503,
       3600000,
       {},
       CurlConnection::kReadyToSend,
       "busy",
       "The Retry-After of the 503 reply from 127.0.0.1 exceeds 3600 seconds; pausing for 3600 seconds."},
      {"503 retry beyond 64 bits",
       with_header(busy, "Retry-After", "99999999999999999999999"),
       false,
       false,
       503,
       3600000,
       {},
       CurlConnection::kReadyToSend,
       "busy",
       "503"},
      {"503 without retry", busy, false, false, 503, 30000, {}, CurlConnection::kReadyToSend, "busy", "503"},
      {"503 retry 0",
       with_header(busy, "Retry-After", "0"),
       false,
       false,
       503,
       30000,
       {},
       CurlConnection::kReadyToSend,
       "busy",
       "503"},
      {"503 retry date",
       with_header(busy, "Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"),
       false,
       false,
       503,
       30000,
       {},
       CurlConnection::kReadyToSend,
       "busy",
       "503"},
      {"403",
       ApiReply::Json(403, "no"),
       false,
       false,
       403,
       0,
       {},
       CurlConnection::kDisconnected,
       "no",
       "Unexpected response code: 403 from 127.0.0.1. "},
      {"404",
       ApiReply::Json(404, "gone"),
       false,
       false,
       404,
       0,
       {},
       CurlConnection::kDisconnected,
       "gone",
       "Unexpected response code: 404"},
      {"401",
       ApiReply::Json(401, ""),
       false,
       false,
       401,
       0,
       {},
       CurlConnection::kDisconnected,
       "",
       "Unexpected response code: 401"},
      {"500",
       ApiReply::Json(500, "oops"),
       false,
       false,
       500,
       0,
       {},
       CurlConnection::kDisconnected,
       "oops",
       "Unexpected response code: 500"},
      {"502",
       ApiReply::Json(502, "bad gateway"),
       false,
       false,
       502,
       0,
       {},
       CurlConnection::kDisconnected,
       "bad gateway",
       "Unexpected response code: 502"},
      {"closed without reply",
       ApiReply::Closed(),
       false,
       false,
       0,
       0,
       {},
       CurlConnection::kReadyToSend,
       "",
       "Received empty response while trying to ingest to '127.0.0.1'"},
  };
  // One connection for every row; rows after a disconnecting row reconnect at the top of the loop.
  ApiTestServer& server = Shared();
  std::unique_ptr<CurlConnection> connection = Connect(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (connection->GetState() != CurlConnection::kReadyToSend) Reconnect(*connection);
    server.Script("ingest", {c.reply});
    // Cleared per row, so each row's calls are compared alone.
    ingested_.clear();
    LogCapture log;
    IngestResult result = Ingest(*connection);
    EXPECT_EQ(c.accepted, result.accepted);
    EXPECT_EQ(c.dropped, result.dropped);
    EXPECT_EQ(c.code, result.code);
    EXPECT_EQ(c.pause, result.pause);
    EXPECT_EQ(c.reply_text, result.reply);
    EXPECT_EQ(c.calls, ingested_);
    EXPECT_EQ(c.state, connection->GetState());
    // With count 10, only the 400 row refuses the batch outright; 413 and 503 leave
    // LastBatchRefused false.
    EXPECT_EQ(c.code == 400, connection->LastBatchRefused());
    // Contains matches a substring, so rows list only a distinctive part of the line.
    EXPECT_TRUE(log.Contains(c.log));
  }
}

// A JSON reply to ingestion whose "status" is not "ok" is the server's own refusal.
TEST_F(CurlConnectionTest, OnlyTheFourthRefusalInARowGivesTheBatchUp) {
  // The replies "{}" (no status), "[1]" (not an object) and status "no" each count as a refusal by
  // the server.
  ApiTestServer& server = Shared();
  std::unique_ptr<CurlConnection> connection = Connect(server);
  const ApiReply malformed[] = {ApiReply::Json(200, "{}"), ApiReply::Json(200, "[1]"),
                                ApiReply::Json(200, "{\"status\":\"no\"}")};
  server.Script("ingest",
                {malformed[0], malformed[1], malformed[2], ApiReply::Json(200, "{\"status\":\"ok\"}")});
  // Three refusals in a row give nothing up. The acceptance that follows resets the count, as the
  // next rounds' needing four more refusals shows.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Ingest(*connection).dropped);
  EXPECT_TRUE(Ingest(*connection).accepted);
  ingested_.clear();
  // The counter started again: three more do not give up, the fourth does, and disconnects.
  // The counter started again: three more do not give up; the fourth disconnects and gives a batch of one
  // event up, while a larger batch is only marked refused, for the caller to narrow.
  for (const std::int64_t count : {10, 1}) {
    SCOPED_TRACE(count);
    if (connection->GetState() != CurlConnection::kReadyToSend) Reconnect(*connection);
    ingested_.clear();
    server.Script("ingest", {malformed[2], malformed[1], malformed[0], malformed[2]});
    for (int i = 0; i < 3; ++i) {
      const IngestResult result = Ingest(*connection, "{}", count);
      EXPECT_FALSE(result.dropped);
      EXPECT_FALSE(connection->LastBatchRefused());
    }
    EXPECT_TRUE(ingested_.empty());
    IngestResult fourth = Ingest(*connection, "{}", count);
    EXPECT_FALSE(fourth.accepted);
    // Count 1: dropped, with callback (7, 1, 0). Count 10: kept and marked refused, with no
    // callback. Both disconnect.
    EXPECT_EQ(count == 1, fourth.dropped);
    EXPECT_EQ(count > 1, connection->LastBatchRefused());
    EXPECT_EQ(count == 1 ? std::vector<IngestCall>{IngestCall(7, 1, 0)} : std::vector<IngestCall>(),
              ingested_);
    EXPECT_EQ(CurlConnection::kDisconnected, connection->GetState());
  }
}

// A 400 gives a batch of one event up at once; a larger batch is kept for the caller to narrow.
TEST_F(CurlConnectionTest, BadRequestGivesUpABatchOfOneEventOnly) {
  // A 400 never disconnects. Count 2 keeps the batch and logs that its events go again in smaller
  // batches; count 1 drops at once, calling back (7, 1, 0).
  ApiTestServer& server = Shared();
  std::unique_ptr<CurlConnection> connection = Connect(server);
  for (const std::int64_t count : {2, 1}) {
    SCOPED_TRACE(count);
    ingested_.clear();
    server.Script("ingest", {ApiReply::Json(400, "bad")});
    LogCapture log;
    const IngestResult result = Ingest(*connection, "{}", count);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(count == 1, result.dropped);
    EXPECT_EQ(count > 1, connection->LastBatchRefused());
    EXPECT_EQ(count == 1 ? std::vector<IngestCall>{IngestCall(7, 1, 0)} : std::vector<IngestCall>(),
              ingested_);
    EXPECT_EQ(CurlConnection::kReadyToSend, connection->GetState());
    EXPECT_TRUE(log.Contains(count == 1 ? "400 BAD REQUEST from 127.0.0.1. bad. Dropping events."
                                        : "Sending its 2 events again in smaller batches."));
  }
}

// The network failing is never a reason to give stored events up.
TEST_F(CurlConnectionTest, TransportFailuresNeverGiveABatchUp) {
  // Its own server, because the test kills it and starts it again on the same port.
  ApiTestServer server;
  std::unique_ptr<CurlConnection> connection = Connect(server);
  server.Default("ingest", ApiReply::Closed());
  // Six closed connections, more than the four refusals that give a batch up, and none drops
  // anything; code stays 0 without a reply.
  for (int i = 0; i < 6; ++i) {
    IngestResult result = Ingest(*connection);
    EXPECT_FALSE(result.dropped);
    EXPECT_EQ(0, result.code);
  }
  // Nor do failures between malformed replies count toward giving up: three malformed replies, two
  // failures, then the server accepts.
  server.Default("ingest", ApiReply::Json(200, "{\"status\":\"ok\"}"));
  const ApiReply refusal = ApiReply::Json(200, "{\"status\":\"no\"}");
  server.Script("ingest", {refusal, refusal, refusal});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Ingest(*connection).dropped);
  // Restarting on the same port keeps the connection's base URL valid for Reconnect.
  const int port = server.port();
  server.Kill();
  // With the server gone, the request fails in transport, disconnects and reports code 0.
  for (int i = 0; i < 2; ++i) {
    IngestResult result = Ingest(*connection);
    EXPECT_FALSE(result.dropped);
    EXPECT_EQ(0, result.code);
    EXPECT_EQ(CurlConnection::kDisconnected, connection->GetState());
  }
  server.Start(port);
  Reconnect(*connection);
  // No callback fired through the refusals and failures; the accept then reports all 10 events,
  // since the reply has no "ingested".
  EXPECT_TRUE(ingested_.empty());
  EXPECT_TRUE(Ingest(*connection).accepted);
  EXPECT_EQ(std::vector<IngestCall>{IngestCall(7, 10, 10)}, ingested_);
}

// A 200 whose body is empty or not JSON comes from something other than the API (a proxy's maintenance
// page, say) and says nothing about the batch: it never counts toward giving the batch up, nor does it
// break a run of the server's own refusals. It closes the connection, so that the next attempt waits, and
// its log line shows the start of the reply, not all of it.
TEST_F(CurlConnectionTest, RepliesNotFromTheApiNeverGiveABatchUp) {
  ApiTestServer& server = Shared();
  std::unique_ptr<CurlConnection> connection = Connect(server);
  // The page is padded to exactly 20000 bytes: this prefix, 'x' filler, then tail. The tail never
  // reaching the log shows only the start of the reply is logged.
  std::string page = "<!DOCTYPE html>\n<title>Down for maintenance</title>\x01";
  const std::string tail = "END-OF-PAGE";
  page += std::string(20000 - page.size() - tail.size(), 'x') + tail;
  // A body that is not JSON, with its Content-Type removed; the log then reads "Content-Type:
  // none". The body is 24 bytes long.
  ApiReply plain = ApiReply::Json(200, "Service temporarily down");
  plain.headers.erase("Content-Type");
  // Foreign replies: an HTML page, an empty body, plain text, and a body of one space.
  const ApiReply foreign[] = {ApiReply::Html(200, page), ApiReply::Json(200, ""), plain,
                              ApiReply::Json(200, " ")};
  // Three rounds of four give twelve foreign replies in a row, far beyond four, and still nothing
  // is dropped or reported.
  for (int round = 0; round < 3; ++round) {
    for (const ApiReply& reply : foreign) {
      if (connection->GetState() != CurlConnection::kReadyToSend) Reconnect(*connection);
      server.Script("ingest", {reply});
      LogCapture log;
      IngestResult result = Ingest(*connection);
      EXPECT_FALSE(result.accepted);
      EXPECT_FALSE(result.dropped);
      EXPECT_EQ(200, result.code);
      EXPECT_EQ(0, result.pause);
      EXPECT_TRUE(connection->LastReplyNotFromApi());
      EXPECT_EQ(CurlConnection::kDisconnected, connection->GetState());
      EXPECT_TRUE(log.Contains("received a reply that is not the server API's")) << reply.body;
      EXPECT_FALSE(log.Contains(tail));
    }
  }
  EXPECT_TRUE(ingested_.empty());

  // The first bytes of a page, its length and its content type; control characters escaped.
  Reconnect(*connection);
  server.Script("ingest", {ApiReply::Html(200, page)});
  {
    LogCapture log;
    Ingest(*connection);
    EXPECT_TRUE(
        log.Contains("(HTTP 200, Content-Type: text/html; charset=utf-8, 20000 bytes): <!DOCTYPE html>"));
    EXPECT_TRUE(log.Contains("<title>Down for maintenance</title>"));
    // The control byte \x01 shows up escaped as the text "\x01", and the raw byte never does.
    EXPECT_TRUE(log.Contains("</title>\\x01xxx"));
    EXPECT_FALSE(log.Contains("\x01"));
    Reconnect(*connection);
    server.Script("ingest", {plain});
    Ingest(*connection);
    EXPECT_TRUE(log.Contains("(HTTP 200, Content-Type: none, 24 bytes): Service temporarily down."));
  }

  // Between the server's own refusals they neither count nor reset the count: the fourth refusal gives
  // the batch (of one event) up.
  const ApiReply refusal = ApiReply::Json(200, "{\"status\":\"error\"}");
  // Refusals at i = 0, 1, 4 and 6 and foreign replies at 2, 3 and 5. The refusal count reaches
  // four only at i = 6, so only the last call drops.
  server.Script("ingest", {refusal, refusal, foreign[0], foreign[1], refusal, foreign[2], refusal});
  std::vector<bool> dropped;
  for (int i = 0; i < 7; ++i) {
    if (connection->GetState() != CurlConnection::kReadyToSend) Reconnect(*connection);
    IngestResult result = Ingest(*connection, "{}", 1);
    dropped.push_back(result.dropped);
    EXPECT_EQ(i == 2 || i == 3 || i == 5, connection->LastReplyNotFromApi()) << i;
  }
  EXPECT_EQ((std::vector<bool>{false, false, false, false, false, false, true}), dropped);
  EXPECT_EQ(std::vector<IngestCall>{IngestCall(7, 1, 0)}, ingested_);
}

TEST_F(CurlConnectionTest, StatusReportBodyAndReply) {
  ApiTestServer& server = Shared();
  std::unique_ptr<CurlConnection> connection = Connect(server);
  AgentStatus status;
  // The expectations check stats_as_of only as an integer, sent_events, event_rate, ip and
  // packageType; dropped events are sent but not checked.
  status.statsTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 2));
  status.sentEvents = 5;
  status.droppedEvents = 2;
  status.eventRate = 1.5;
  status.includeConfig = true;
  status.configHash = "h0";
  status.packageType = "deb";
  // hint "reuid" sets newAgentId, and forced given as the string "true" reads as true.
  server.Script("status", {ApiReply::Json(200,
                                          "{\"hint\":\"reuid\",\"availableVersion\":\"2.8.0.1\","
                                          "\"forced\":\"true\",\"config_hash\":\"h1\",\"config\":\"[x]\"}")});
  StatusReply reply;
  ASSERT_TRUE(connection->PostStatus(status, reply));
  EXPECT_TRUE(reply.newAgentId);
  EXPECT_EQ("2.8.0.1", reply.availableVersion);
  EXPECT_TRUE(reply.forced);
  EXPECT_EQ("h1", reply.configHash);
  EXPECT_EQ("[x]", reply.config);

  ApiRequest request = server.Requests().back();
  EXPECT_EQ("PUT", request.method);
  EXPECT_EQ("/api/v1/agent/status/agent-1", request.path);
  rapidjson::Document body;
  body.Parse(request.body.c_str());
  ASSERT_FALSE(body.HasParseError()) << request.body;
  std::vector<std::string> names;
  for (const auto& member : body.GetObject()) names.push_back(member.name.GetString());
  // The member names must appear in exactly this order.
  EXPECT_EQ((std::vector<std::string>{"stats_as_of", "sent_events", "dropped_events", "event_rate", "os",
                                      "version", "ip", "fqdn", "config_hash", "packageType"}),
            names);
  EXPECT_EQ(1767312000000LL, body["stats_as_of"].GetInt64());
  EXPECT_EQ(5u, body["sent_events"].GetUint64());
  EXPECT_EQ(1.5, body["event_rate"].GetDouble());
  EXPECT_EQ("127.0.0.1", std::string(body["ip"].GetString()));
  EXPECT_EQ("deb", std::string(body["packageType"].GetString()));

  // Without the configuration flag neither hash nor package type is sent.
  status.includeConfig = false;
  ASSERT_TRUE(connection->PostStatus(status, reply));
  body.Parse(server.Requests().back().body.c_str());
  EXPECT_FALSE(body.HasMember("config_hash"));
  EXPECT_FALSE(body.HasMember("packageType"));
}

TEST_F(CurlConnectionTest, StatusReplyTable) {
  struct Case {
    ApiReply reply;
    bool result;
    bool new_id;
    bool forced;
    const char* log;
  } cases[] = {
      {ApiReply::Json(200, "{\"forced\":true,\"hint\":\"REUID\"}"), true, false, false,
       "Status response code: 200"},
      {ApiReply::Json(302, "{\"hint\":\"reuid\"}"), true, true, false, "Status response code: 302"},
      {ApiReply::Json(200, "[1]"), true, false, false, ""},
      {ApiReply::Json(400, "no"), false, false, false, "Status response code from 127.0.0.1 : 400 no"},
      {ApiReply::Json(503, ""), false, false, false, "Status response code from 127.0.0.1 : 503"},
      {ApiReply::Json(200, ""), false, false, false, "Status empty response received from 127.0.0.1"},
      {ApiReply::Json(200, "nope"), false, false, false,
       "Status report to '127.0.0.1' received unexpected response: nope"},
  };
  ApiTestServer& server = Shared();
  std::unique_ptr<CurlConnection> connection = Connect(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server.Script("status", {c.reply});
    LogCapture log;
    StatusReply reply;
    EXPECT_EQ(c.result, connection->PostStatus(AgentStatus(), reply));
    EXPECT_EQ(c.new_id, reply.newAgentId);
    EXPECT_EQ(c.forced, reply.forced);
    // An empty log text means that row checks no log line.
    if (*c.log != '\0') {
      EXPECT_TRUE(log.Contains(c.log));
    }
    // No status reply, failing or not, disconnects, unlike ingestion.
    EXPECT_EQ(CurlConnection::kReadyToSend, connection->GetState());
  }
}

TEST_F(CurlConnectionTest, UpdateInfoRequestAndReplies) {
  // verMajor given as the string "8" still reads as the number 8.
  const std::string good =
      "{\"versionInfo\":{\"verMajor\":\"8\",\"verMinor\":1,\"verRevision\":2,\"verBuildNumber\":3,"
      "\"fileName\":\"agent.deb\"},\"downloadPath\":\"/files/agent.deb\"}";
  struct Case {
    std::string body;
    bool result;
    const char* log;
  } cases[] = {
      {good, true, ""},
      {"{\"versionInfo\":{\"verMajor\":\"8a\",\"verMinor\":1,\"verRevision\":2,\"verBuildNumber\":3}}", false,
       "UpdateInfo error: "},
      {"{\"versionInfo\":{\"verMinor\":1}}", false, "UpdateInfo error: 'verMajor is missed."},
      {"{\"versionInfo\":{\"verMajor\":[],\"verMinor\":1}}", false,
       "UpdateInfo error: 'verMajor must be numeric."},
      {"{\"versionInfo\":{\"verMajor\":1,\"verMinor\":1,\"verRevision\":2,\"verBuildNumber\":3,\"fileName\":"
       "\"a\","
       "\"downloadPath\":\"/x\"}}",
       false, "UpdateInfo received unexpected response: "},
  };
  ApiTestServer& server = Shared();
  std::unique_ptr<CurlConnection> connection = Connect(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server.Script("info", {ApiReply::Json(200, c.body)});
    LogCapture log;
    UpdateInfo info;
    EXPECT_EQ(c.result, connection->GetUpdateInfo("deb", "", info));
    if (*c.log != '\0') {
      EXPECT_TRUE(log.Contains(c.log));
    }
    if (c.result) {
      EXPECT_EQ(8, info.verMajor);
      EXPECT_EQ(3, info.verBuildNumber);
      EXPECT_EQ("agent.deb", info.fileName);
      EXPECT_EQ("/files/agent.deb", info.downloadPath);
    } else if (std::string(c.log).find("unexpected") != std::string::npos) {
      EXPECT_TRUE(log.Contains("UpdateInfo response code: 200. "));
    }
  }
  UpdateInfo info;
  // The query carries os, osVersion (empty here), osBitness, and version last. The path holds no
  // space, so the operating-system values reach the query encoded.
  EXPECT_FALSE(connection->GetUpdateInfo("rpm", "2.8.0.1", info));
  const std::string path = server.Requests().back().path;
  EXPECT_EQ(0u, path.find("/api/v1/agent/packages/info/rpm?os="));
  EXPECT_THAT(path, HasSubstr("&osVersion=&osBitness="));
  EXPECT_THAT(path, testing::EndsWith("&version=2.8.0.1"));
  EXPECT_EQ(std::string::npos, path.find(' '));
}

TEST_F(CurlConnectionTest, DownloadWritesTheAnnouncedFile) {
  ApiTestServer& server = Shared();
  std::unique_ptr<CurlConnection> connection = Connect(server);
  ApiReply file = ApiReply::Json(200, "package bytes");
  file.headers["Content-Disposition"] = "attachment; filename=agent.deb";
  file.headers["Retry-After"] = "5";
  // A 200 with the file, then a 404 for the second download.
  server.Script("download", {file, ApiReply::Json(404, "")});
  CurlConnection::DownloadResponse response;
  ASSERT_TRUE(connection->DownloadFile("/files/agent.deb", dir_.str(), "agent.deb", response));
  EXPECT_EQ(200, response.statusCode);
  EXPECT_EQ((dir_ / "agent.deb").string(), response.filePath);
  // Reply headers come back keyed in upper case.
  EXPECT_EQ("5", response.headers["RETRY-AFTER"]);
  EXPECT_EQ("package bytes", testing_util::ReadFile(dir_ / "agent.deb"));
  EXPECT_EQ("/files/agent.deb", server.Requests().back().path);

  LogCapture log;
  EXPECT_FALSE(connection->DownloadFile("/files/agent.deb", dir_.str(), "other.deb", response));
  EXPECT_EQ(404, response.statusCode);
  EXPECT_TRUE(log.Contains("Download response code: 404. "));
  const std::size_t requests = server.Requests().size();
  // An empty file name is refused before any request, so the request count stays the same.
  EXPECT_FALSE(connection->DownloadFile("/files/agent.deb", dir_.str(), "", response));
  EXPECT_TRUE(log.Contains("CurlConnection::DownloadFile - download filename is required."));
  EXPECT_EQ(requests, server.Requests().size());
}

TEST_F(CurlConnectionTest, DeprecatedApiHeaderIsKeptWithItsWarning) {
  ApiTestServer& server = Shared();
  std::unique_ptr<CurlConnection> connection = Connect(server);
  ApiReply deprecated = ApiReply::Json(200, "{\"status\":\"ok\"}");
  // The value is capitalized here while the header comment gives it in lower case, so the match
  // ignores case.
  deprecated.headers["Dravik-QN-API-Status"] = "Deprecated";
  ApiReply with_warning = deprecated;
  with_warning.headers["Warning"] = "W";
  ApiReply later = deprecated;
  later.headers["Warning"] = "later";
  server.Script("ingest", {deprecated, with_warning, later});
  // The flag is set, but a reply without a Warning header leaves the text empty.
  Ingest(*connection);
  EXPECT_TRUE(connection->IsApiDeprecated());
  EXPECT_EQ("", connection->GetDeprecationText());
  Ingest(*connection);
  // The third reply's Warning "later" does not replace "W": the first warning text is kept.
  Ingest(*connection);
  EXPECT_EQ("W", connection->GetDeprecationText());
}

TEST_F(CurlConnectionTest, TlsConnectionPinsTheServerAndStatesFollow) {
  testing_util::CertMaker certs(dir_.path());
  // The server's self-signed certificate uses SSLVerifyContext's default common name.
  const std::string cert = certs.SelfSigned("server", "key", SSLVerifyContext::kDefaultCommonName);
  ApiTestServer server(cert, certs.KeyPath("key"));
  std::unique_ptr<CurlConnection> connection = Connect(server, true);
  // With TLS, Connect reports Sending, then Verifying server certificate, then Ready to send.
  EXPECT_EQ((std::vector<CurlConnection::State>{CurlConnection::kSending,
                                                CurlConnection::kVerifyingServerCertificate,
                                                CurlConnection::kReadyToSend}),
            states_);
  EXPECT_TRUE(Ingest(*connection).accepted);
  // Pinned on the first reply.
  EXPECT_TRUE(fs::exists(dir_ / "cert" / "127.0.0.1.crt"));
  // Disconnect reports Disconnected through the state callback.
  connection->Disconnect();
  EXPECT_EQ(CurlConnection::kDisconnected, states_.back());
  // State 5 is past the last enumerator, so StateName returns its fallback text.
  EXPECT_STREQ("INCORRECT STATE VALUE!", CurlConnection::StateName(5));
}

}  // namespace
