#include "common/cfapi/cfapi_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cfapi/testing/api_test_server.h"
#include "common/cfapi/testing/fake_agent.h"
#include "common/core/config.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/transport/testing/cert_maker.h"
#include "common/utils/logger.h"
#include "common/utils/pause_gate.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using testing_util::ApiReply;
using testing_util::ApiRequest;
using testing_util::ApiTestServer;
using testing_util::FakeAgentServices;
using testing_util::FakeUpdateHandler;
using testing_util::LogCapture;
using testing_util::TempDir;

namespace {

typedef std::chrono::milliseconds Ms;

const EventBookmarkKey kKey{"filelog", "section", "source"};

// An event of a class without a JSON form.
class NoJsonEvent : public Event {
 public:
  void ConvertToJsonMsg(rapidjson::Document&) const override {}
};

// The texts of the events in the ingestion requests, in arrival order (refused batches included).
std::vector<std::string> DeliveredTexts(const std::vector<ApiRequest>& requests) {
  std::vector<std::string> texts;
  for (const ApiRequest& request : requests) {
    if (ApiTestServer::KindOf(request.path) != "ingest") continue;
    rapidjson::Document body;
    body.Parse(request.body.c_str());
    if (body.HasParseError() || !body.IsObject() || !body.HasMember("messages")) continue;
    for (const auto& message : body["messages"].GetArray()) {
      std::string text = message["text"].GetString();
      text.erase(text.find_last_not_of('.') + 1);  // the padding of AddEvents
      texts.push_back(text);
    }
  }
  return texts;
}

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> texts;
  for (int i = from; i <= to; ++i) texts.push_back("event-" + std::to_string(i));
  return texts;
}

// The number that pattern's first group finds in each captured message that matches it, in order.
std::vector<int> NumbersIn(const LogCapture& log, const std::regex& pattern) {
  std::vector<int> numbers;
  for (const auto& line : log.Lines()) {
    std::smatch match;
    if (std::regex_search(line.message, match, pattern)) numbers.push_back(std::stoi(match[1]));
  }
  return numbers;
}

// The delays of the "Postponing connection" messages, in protocol seconds.
std::vector<int> Postponements(const LogCapture& log) {
  static const std::regex pattern("Postponing connection to .* by (\\d+) sec\\.");
  return NumbersIn(log, pattern);
}

// The seconds after which the reconnection waits ended, as the transport counts them (a debug message).
std::vector<int> WakeUps(const LogCapture& log) {
  static const std::regex pattern("DoConnectJob \\[Woke up on (\\d+) second\\]");
  return NumbersIn(log, pattern);
}

template <typename Predicate>
bool WaitUntil(Predicate predicate, Ms deadline = Ms(60000)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(Ms(10));
  }
  return true;
}

// What the server took and refused of events 1..300 while it refuses every batch holding "event-150".
struct AroundARefusedEvent {
  std::vector<ApiRequest> refused, accepted;
  std::uint64_t sent = 0, dropped = 0;
};

class CFApiTransportTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_util::UnsetProxyVariables();
    shared_ = new ApiTestServer();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static ApiTestServer& Shared() {
    shared_->Reset();
    return *shared_;
  }

  CFApiTransportTest() {
    store_ = std::make_shared<DbStorage>(dir_ / "norvane.db");
    store_->Init();
    queue_.reset(new EventQueue(store_, stats_, &gate_));
  }
  ~CFApiTransportTest() override {
    transport_.reset();
    queue_.reset();
    Logger::SetLevel(saved_level_);
  }

  CFApiTransport& StartTransport(ApiTestServer& server, std::int64_t second_ms, bool main_destination = true,
                                 bool ssl = false, bool compress = true,
                                 std::shared_ptr<CFApiTransport::UpdateHandler> handler = nullptr,
                                 std::function<std::int64_t()> status_period_ms = nullptr) {
    ConnectionOptions options;
    options.host_name = "127.0.0.1";
    options.port = server.port();
    options.ssl = ssl;
    options.compress = compress;
    options.reconnect_minutes = reconnect_minutes_;
    transport_.reset(new CFApiTransport(stats_, (dir_ / "cert").string(), main_destination, handler, &agent_,
                                        CFApiTiming{second_ms, std::move(status_period_ms)}));
    transport_->ConfigureOptions(options);
    transport_->Start(queue_.get());
    return *transport_;
  }

  // Queues "event-<n>" texts (padded to text_size) for the numbers from..to, as one collector batch.
  void AddEvents(int from, int to, std::size_t text_size = 0) {
    Event::List events;
    for (int i = from; i <= to; ++i) {
      Event::Ptr event(new Event());
      std::string text = "event-" + std::to_string(i);
      if (text.size() < text_size) text += std::string(text_size - text.size(), '.');
      event->SetText(text);
      events.push_back(event);
    }
    EXPECT_TRUE(
        queue_->AddEvents(events, kKey, EventBookmark{"filelog", "section", "source", std::to_string(to)}));
  }

  std::size_t StoredEvents() {
    Event::List left;
    store_->GetEvents(0, std::size_t(1) << 40, left);
    return left.size();
  }

  // Sends events 1..300 (one protocol second is 2 ms) until none is left stored; all but event 150 must
  // arrive, in order, and only it be given up.
  AroundARefusedEvent DeliverAroundEvent150(ApiTestServer& server) {
    AroundARefusedEvent run;
    AddEvents(1, 300);
    StartTransport(server, 2);
    EXPECT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
    transport_->Stop();
    for (const ApiRequest& request : server.Requests("ingest")) {
      (request.body.find("\"event-150\"") != std::string::npos ? run.refused : run.accepted)
          .push_back(request);
    }
    std::vector<std::string> expected = Numbered(1, 300);
    expected.erase(expected.begin() + 149);
    EXPECT_EQ(expected, DeliveredTexts(run.accepted));
    boost::posix_time::ptime since;
    double rate = 0;
    stats_->GetStats(since, run.sent, run.dropped, rate);
    EXPECT_EQ(1u, run.dropped);
    EXPECT_EQ(299u, run.sent);
    return run;
  }

  static ApiTestServer* shared_;
  std::int32_t reconnect_minutes_ = 30;
  const unsigned saved_level_ = Logger::GetLevel();
  TempDir dir_;
  std::shared_ptr<EventStats> stats_ = std::make_shared<EventStats>(60000, 5000);
  PauseGate gate_;
  std::shared_ptr<DbStorage> store_;
  std::unique_ptr<EventQueue> queue_;
  FakeAgentServices agent_;
  std::unique_ptr<CFApiTransport> transport_;
};

ApiTestServer* CFApiTransportTest::shared_ = nullptr;

TEST_F(CFApiTransportTest, DeliversQueuedEventsOverTlsAndAcknowledgesThem) {
  testing_util::CertMaker certs(dir_.path());
  const std::string cert = certs.SelfSigned("server", "key", SSLVerifyContext::kDefaultCommonName);
  ApiTestServer server(cert, certs.KeyPath("key"));
  AddEvents(1, 40);
  StartTransport(server, 1000, true, true);
  AddEvents(41, 60);
  ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
  EXPECT_EQ(Numbered(1, 60), DeliveredTexts(server.Requests()));
  // The first request of a connection is the status report.
  const std::vector<ApiRequest> requests = server.Requests();
  EXPECT_EQ("status", ApiTestServer::KindOf(requests.front().path));
  EXPECT_EQ("/api/v1/agent/status/uid-1", requests.front().path);
  rapidjson::Document status;
  status.Parse(requests.front().body.c_str());
  EXPECT_EQ("", std::string(status["config_hash"].GetString()));
  EXPECT_FALSE(status.HasMember("packageType"));
  boost::posix_time::ptime since;
  std::uint64_t sent = 0, dropped = 0;
  double rate = 0;
  stats_->GetStats(since, sent, dropped, rate);
  EXPECT_EQ(60u, sent);
  EXPECT_EQ(0u, dropped);
  EXPECT_EQ(L"cfapi-ssl://127.0.0.1:" + std::to_wstring(server.port()), transport_->GetConnectionInfo());
}

TEST_F(CFApiTransportTest, BatchSizeGrowsWithFullBatchesAndShrinksOnFailures) {
  ApiTestServer& server = Shared();
  // About 2 KB of JSON per event: 165 fill the initial batch of 340650 bytes.
  AddEvents(1, 1500, 2000);
  CFApiTransport& transport = StartTransport(server, 1000, true, false, false);
  ASSERT_TRUE(server.WaitForCount("ingest", 8));
  std::vector<ApiRequest> ingests = server.Requests("ingest");
  for (int i = 0; i < 7; ++i) {
    EXPECT_LE(ingests[i].body.size(), 340650u);
    EXPECT_GE(ingests[i].body.size(), 340650u / 2);
  }
  // Seven well-filled batches grow the size by half.
  EXPECT_GT(ingests[7].body.size(), 340650u);
  EXPECT_LE(ingests[7].body.size(), 510975u);
  ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
  EXPECT_EQ(Numbered(1, 1500), DeliveredTexts(server.Requests()));

  // A batch without a reply (the connection closed twice: libcurl retries once on a reused connection)
  // shrinks the size to a third of that batch.
  server.Script("ingest", {ApiReply::Closed(), ApiReply::Closed()});
  AddEvents(1501, 2000, 2000);
  ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
  EXPECT_LT(transport.GetCurrentBatchSize(), 340650u);
  EXPECT_GE(transport.GetCurrentBatchSize(), 100352u);

  // 413: from then on no batch is above 100352 bytes.
  const std::size_t before = server.Requests("ingest").size();
  server.Script("ingest", {ApiReply::Json(413, "")});
  AddEvents(2001, 2300, 2000);
  ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
  EXPECT_EQ(100352u, transport.GetMaxBatchSize());
  ingests = server.Requests("ingest");
  for (std::size_t i = before + 1; i < ingests.size(); ++i) EXPECT_LE(ingests[i].body.size(), 100352u);
  std::vector<std::string> texts = DeliveredTexts(server.Requests());
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), 2300u);
}

TEST_F(CFApiTransportTest, ServiceUnavailablePausesBatchesWhileStatusReportsGoOn) {
  ApiTestServer& server = Shared();
  ApiReply busy = ApiReply::Json(503, "");
  busy.headers["Retry-After"] = "60";
  server.Script("ingest", {busy});
  AddEvents(1, 5);
  // One protocol second is 20 ms: status every 600 ms, the pause 1200 ms.
  StartTransport(server, 20);
  ASSERT_TRUE(server.WaitForCount("ingest", 2));
  ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
  const std::vector<ApiRequest> requests = server.Requests();
  std::vector<double> ingests, statuses;
  for (const ApiRequest& request : requests) {
    (ApiTestServer::KindOf(request.path) == "ingest" ? ingests : statuses).push_back(request.time);
  }
  EXPECT_GE(ingests[1] - ingests[0], 1.1);
  int between = 0;
  for (double t : statuses) between += t > ingests[0] && t < ingests[1];
  EXPECT_GE(between, 1);
  // The refused batch, then the same events again.
  const std::vector<std::string> once = Numbered(1, 5);
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(twice, DeliveredTexts(requests));
}

// A 500 or 502 on ingest is a server error: the batch size shrinks to a third of the refused batch and the
// next connection waits at least 5 protocol seconds. A 503 does neither: the connection stays, and the
// batch size too.
TEST_F(CFApiTransportTest, ServerErrorsShrinkTheBatchAndDelayTheReconnection) {
  ApiTestServer& server = Shared();
  const struct {
    int code;
    bool server_error;
  } cases[] = {{500, true}, {502, true}, {503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    server.Reset();
    ApiReply reply = ApiReply::Json(c.code, "");
    reply.headers["Retry-After"] = "1";
    server.Script("ingest", {reply});
    LogCapture log;
    // About 2 KB of JSON per event: too few for seven well-filled batches, which would grow the size.
    AddEvents(1, 300, 2000);
    // One protocol second is 100 ms.
    CFApiTransport& transport = StartTransport(server, 100, true, false, false);
    ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
    transport.Stop();
    const std::vector<ApiRequest> ingests = server.Requests("ingest");
    ASSERT_GE(ingests.size(), 2u);
    const std::uint64_t refused = ingests[0].body.size();
    const std::vector<int> delays = Postponements(log);
    if (c.server_error) {
      EXPECT_EQ(std::max<std::uint64_t>(refused / 3, CFApiTransport::kMinBatchSize),
                transport.GetCurrentBatchSize());
      ASSERT_EQ(1u, delays.size());
      EXPECT_GE(delays[0], 5);
    } else {
      EXPECT_EQ(CFApiTransport::kInitialBatchSize, transport.GetCurrentBatchSize());
      EXPECT_TRUE(delays.empty());
    }
  }
}

// The number of events in each ingestion request, in arrival order.
std::vector<std::size_t> BatchCounts(const std::vector<ApiRequest>& ingests) {
  std::vector<std::size_t> counts;
  for (const ApiRequest& request : ingests) counts.push_back(DeliveredTexts({request}).size());
  return counts;
}

// A 200 whose body is empty or not JSON (a proxy's maintenance page) is a server error like 500 and 502:
// the batch is kept, the reconnection waits at least 5 protocol seconds and longer while such replies go
// on, and no event is lost however many there are. Those replies also cut the batch to a third of its
// events, so that one event the server cannot take ends up alone.
TEST_F(CFApiTransportTest, RepliesNotFromTheApiAreServerErrorsThatLoseNothing) {
  ApiTestServer& server = Shared();
  const struct {
    const char* name;
    ApiReply reply;
    bool from_api;
  } cases[] = {
      {"maintenance page", ApiReply::Html(200, "<html><body>Down for maintenance</body></html>"), false},
      {"empty 200", ApiReply::Json(200, ""), false},
      {"500", ApiReply::Json(500, "oops"), true},
      {"502", ApiReply::Html(502, "<html>Bad gateway</html>"), true},
  };
  // Four in a row, as many as gave a batch up before; level 1, so that no rate limiter holds a message back.
  const int refusals = 4;
  Logger::SetLevel(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reset();
    server.Script("ingest", std::vector<ApiReply>(refusals, c.reply));
    LogCapture log;
    AddEvents(1, 300);
    // One protocol second is 2 ms.
    StartTransport(server, 2);
    ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
    transport_->Stop();
    const std::vector<ApiRequest> ingests = server.Requests("ingest");
    ASSERT_GT(ingests.size(), static_cast<std::size_t>(refusals));
    // Every event once, in order, after the refusals.
    EXPECT_EQ(Numbered(1, 300),
              DeliveredTexts(std::vector<ApiRequest>(ingests.begin() + refusals, ingests.end())));
    boost::posix_time::ptime since;
    std::uint64_t sent = 0, dropped = 0;
    double rate = 0;
    stats_->GetStats(since, sent, dropped, rate);
    EXPECT_EQ(0u, dropped);
    EXPECT_FALSE(log.Contains("Dropping"));
    // The reconnection waits at least 5, 10, 20, 40 protocol seconds.
    const std::vector<int> delays = Postponements(log);
    ASSERT_EQ(static_cast<std::size_t>(refusals), delays.size());
    for (int i = 0; i < refusals; ++i) EXPECT_GE(delays[i], 5 << i) << i;
    if (!c.from_api) {
      // Each refused batch holds at most a third of the events of the one before.
      const std::vector<std::size_t> counts = BatchCounts(ingests);
      for (int i = 1; i < refusals; ++i)
        EXPECT_LE(counts[i], std::max<std::size_t>(1, counts[i - 1] / 3)) << i;
      EXPECT_TRUE(log.Contains("received a reply that is not the server API's"));
      EXPECT_TRUE(log.Contains("Batches are no longer limited in events"));
    }
    stats_ = std::make_shared<EventStats>(60000, 5000);
    queue_.reset(new EventQueue(store_, stats_, &gate_));
  }
}

// An event that draws a reply not from the API whenever it is sent, while the server answers the rest:
// the batches shrink until it travels alone, the events around it are delivered, and it is given up only
// after it has failed alone for ten minutes and at least four times.
TEST_F(CFApiTransportTest, AnEventTheServerCannotTakeEndsUpAloneAndIsGivenUpAfterMinutes) {
  ApiTestServer& server = Shared();
  server.Matching("ingest", "\"event-150\"", ApiReply::Html(200, "<html>Request rejected</html>"));
  LogCapture log;
  // One protocol second is 2 ms: ten minutes are 1.2 s.
  const AroundARefusedEvent run = DeliverAroundEvent150(server);
  const std::vector<ApiRequest>& refused = run.refused;
  // Each refused batch holds at most a third of the events of the one before, until it goes alone.
  const std::vector<std::size_t> counts = BatchCounts(refused);
  std::size_t alone = 0;
  while (alone < counts.size() && counts[alone] > 1) ++alone;
  for (std::size_t i = 1; i <= alone && i < counts.size(); ++i) {
    EXPECT_LE(counts[i], std::max<std::size_t>(1, counts[i - 1] / 3)) << i;
  }
  ASSERT_GE(counts.size(), alone + 4);
  for (std::size_t i = alone; i < counts.size(); ++i) EXPECT_EQ(1u, counts[i]) << i;
  EXPECT_GE(refused.back().time - refused[alone].time, 1.2);
  EXPECT_EQ(1, log.Count("Giving up event"));
  EXPECT_TRUE(log.Contains("Batches are no longer limited in events"));
}

// An event that the server API itself refuses whenever it is sent (a 400, or a status other than "ok" four
// times in a row), while it takes the rest: the batches shrink until it travels alone, only it is given up,
// with an error naming it, and the events around it are delivered.
TEST_F(CFApiTransportTest, AnEventTheServerRefusesIsGivenUpAloneAndTheOthersArrive) {
  ApiTestServer& server = Shared();
  const struct {
    const char* name;
    ApiReply reply;
  } cases[] = {
      {"400", ApiReply::Json(400, "{\"status\":\"error\",\"message\":\"body is not UTF-8\"}")},
      {"status not ok", ApiReply::Json(200, "{\"status\":\"error\",\"message\":\"bad event\"}")},
  };
  Logger::SetLevel(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reset();
    server.Matching("ingest", "\"event-150\"", c.reply);
    LogCapture log;
    const AroundARefusedEvent run = DeliverAroundEvent150(server);
    const std::vector<std::size_t> counts = BatchCounts(run.refused);
    ASSERT_FALSE(counts.empty());
    EXPECT_GT(counts.front(), 1u);
    EXPECT_EQ(1u, counts.back());
    EXPECT_EQ(1, log.Count("Giving up event"));
    EXPECT_EQ(1, log.Count("the server refused it on its own (HTTP " +
                           std::string(c.name[0] == '4' ? "400" : "200")));
    EXPECT_EQ(1, log.Count("Dropping 1 events"));
    EXPECT_EQ(0, log.Count("Dropping 3") + log.Count("Dropping 300"));
    EXPECT_TRUE(log.Contains("Batches are no longer limited in events"));
    stats_ = std::make_shared<EventStats>(60000, 5000);
    queue_.reset(new EventQueue(store_, stats_, &gate_));
  }
}

TEST_F(CFApiTransportTest, StatusReportsFollowThePeriodAndHandOverConfigAndNewId) {
  ApiTestServer& server = Shared();
  server.Script("status", {ApiReply::Json(200, "{\"config_hash\":\"h1\",\"config\":\"[server]\\nport=1\"}"),
                           ApiReply::Json(200, "{\"config_hash\":\"h1\",\"hint\":\"reuid\"}")});
  server.Default("status", ApiReply::Json(200, "{\"config_hash\":\"h1\"}"));
  StartTransport(server, 20);
  ASSERT_TRUE(server.WaitForCount("status", 4));
  transport_->Stop();
  const std::vector<ApiRequest> statuses = server.Requests("status");
  // The period (30 protocol seconds, here 600 ms) is kept between the reports as the transport composes
  // them; their arrival times would add the varying latency of each request.
  const auto composed = agent_.HashReads();
  ASSERT_GE(composed.size(), 4u);
  for (std::size_t i = 1; i < composed.size(); ++i) {
    EXPECT_GE(composed[i] - composed[i - 1], Ms(550)) << i;
  }
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"h1", "[server]\nport=1"}}), agent_.Configs());
  rapidjson::Document second;
  second.Parse(statuses[1].body.c_str());
  EXPECT_EQ("h1", std::string(second["config_hash"].GetString()));
  EXPECT_EQ(1, agent_.Resets());
  EXPECT_EQ("/api/v1/agent/status/uid-1", statuses[1].path);
  EXPECT_EQ("/api/v1/agent/status/uid-2", statuses[2].path);
}

TEST_F(CFApiTransportTest, SecondaryDestinationNeitherTakesConfigNorReplacesTheAgentId) {
  ApiTestServer& server = Shared();
  server.Default("status", ApiReply::Json(200,
                                          "{\"config_hash\":\"h1\",\"config\":\"x\",\"hint\":\"reuid\","
                                          "\"availableVersion\":\"2.8.0.1\"}"));
  auto handler = std::make_shared<FakeUpdateHandler>(dir_.str());
  StartTransport(server, 20, false, false, true, handler);
  ASSERT_TRUE(server.WaitForCount("status", 2));
  transport_->Stop();
  rapidjson::Document body;
  body.Parse(server.Requests("status")[0].body.c_str());
  EXPECT_FALSE(body.HasMember("config_hash"));
  EXPECT_FALSE(body.HasMember("packageType"));
  EXPECT_TRUE(agent_.Configs().empty());
  EXPECT_EQ(0, agent_.Resets());
  EXPECT_TRUE(handler->Offers().empty());
}

TEST_F(CFApiTransportTest, OfferedVersionLeadsToPackageInfoAndDownload) {
  ApiTestServer& server = Shared();
  server.Script("status", {ApiReply::Json(200,
                                          "{\"config_hash\":\"h0\",\"availableVersion\":\"2.8.0.1\","
                                          "\"forced\":\"true\"}")});
  server.Script("info", {ApiReply::Json(200,
                                        "{\"versionInfo\":{\"verMajor\":2,\"verMinor\":8,\"verRevision\":0,"
                                        "\"verBuildNumber\":1,\"fileName\":\"agent.deb\"},"
                                        "\"downloadPath\":\"/files/agent.deb\"}")});
  ApiReply file = ApiReply::Json(200, "package");
  file.headers["Content-Disposition"] = "attachment; filename=\"agent.deb\"";
  server.Script("download", {file});
  auto handler = std::make_shared<FakeUpdateHandler>(dir_.str());
  StartTransport(server, 20, true, false, true, handler);
  ASSERT_TRUE(WaitUntil([&] { return !handler->Downloads().empty(); }));
  EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"2.8.0.1", true}}), handler->Offers());
  EXPECT_EQ(200, handler->Downloads()[0].statusCode);
  EXPECT_EQ("package", testing_util::ReadFile(dir_ / "agent.deb"));
  EXPECT_EQ(0u, server.Requests("info")[0].path.find("/api/v1/agent/packages/info/deb?os="));
  rapidjson::Document status;
  status.Parse(server.Requests("status")[0].body.c_str());
  EXPECT_EQ("deb", std::string(status["packageType"].GetString()));
}

TEST(CFApiTransportBackoffTest, DelaysFollowTheMultiplier) {
  struct Case {
    std::int64_t multiplier;
    std::int64_t shortest;
    std::int64_t longest;
    std::int64_t next;
  } cases[] = {
      {1, 0, 0, 2},         {2, 1, 1, 4},         {4, 2, 3, 8},         {8, 4, 7, 16},
      {16, 8, 15, 32},      {32, 16, 31, 64},     {64, 32, 63, 128},    {128, 64, 127, 256},
      {256, 128, 255, 512}, {300, 150, 299, 600}, {301, 150, 300, 301}, {512, 150, 300, 512},
      {10, 5, 9, 20},       {15, 7, 14, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiplier);
    std::int64_t low = c.shortest, high = c.longest;
    std::int64_t seen_low = INT64_MAX, seen_high = -1;
    for (int random = 0; random < 1000; ++random) {
      std::int64_t multiplier = c.multiplier;
      const std::int64_t delay = CFApiTransport::NextConnectDelay(multiplier, random);
      EXPECT_EQ(c.next, multiplier);
      seen_low = std::min(seen_low, delay);
      seen_high = std::max(seen_high, delay);
    }
    EXPECT_EQ(low, seen_low);
    EXPECT_EQ(high, seen_high);
  }
}

TEST_F(CFApiTransportTest, UnreachableServerIsRetriedWithGrowingDelays) {
  ApiTestServer server;
  const int port = server.port();
  server.Kill();
  LogCapture log;
  AddEvents(1, 20);
  // One protocol second is 4 ms: the first six attempts take at most 1 + 3 + 7 + 15 + 31 units.
  StartTransport(server, 4);
  ASSERT_TRUE(WaitUntil([&] { return Postponements(log).size() >= 5; }));
  const std::vector<int> delays = Postponements(log);
  const int ranges[][2] = {{1, 1}, {2, 3}, {4, 7}, {8, 15}, {16, 31}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_GE(delays[i], ranges[i][0]);
    EXPECT_LE(delays[i], ranges[i][1]);
  }
  EXPECT_EQ(20u, StoredEvents());
  server.Start(port);
  ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
  EXPECT_EQ(Numbered(1, 20), DeliveredTexts(server.Requests()));
}

// A refused server certificate is tried again after the back-off, unless the pin file is removed or
// replaced meanwhile: the wait ends within about a second then, however long it was to last. At the
// production second the fourth wait lasts 8 to 15 s; the pin changes as it begins.
TEST_F(CFApiTransportTest, ChangedPinFileEndsTheReconnectionWait) {
  Logger::SetLevel(1);  // for the debug message that tells when the wait ended
  testing_util::CertMaker certs(dir_.path());
  const std::string pinned = certs.SelfSigned("pinned", "key1", SSLVerifyContext::kDefaultCommonName);
  const std::string presented = certs.SelfSigned("presented", "key2", SSLVerifyContext::kDefaultCommonName);
  ApiTestServer server(presented, certs.KeyPath("key2"));
  const fs::path pin = dir_ / "cert" / "127.0.0.1.crt";
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    fs::create_directories(pin.parent_path());
    fs::copy_file(pinned, pin, fs::copy_options::overwrite_existing);
    LogCapture log;
    AddEvents(1, 5);
    StartTransport(server, 1000, true, true);
    ASSERT_TRUE(WaitUntil([&] { return Postponements(log).size() >= 4; }));
    ASSERT_EQ(4u, Postponements(log).size());
    EXPECT_GE(Postponements(log)[3], 8);
    EXPECT_EQ(5u, StoredEvents());
    if (replace) {
      fs::copy_file(presented, dir_ / "new.crt", fs::copy_options::overwrite_existing);
      fs::rename(dir_ / "new.crt", pin);
    } else {
      fs::remove(pin);
    }
    const std::string line = "The stored certificate " + pin.string() +
                             " has changed: connecting to 127.0.0.1:" + std::to_string(server.port()) +
                             " now.";
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(line); }));
    // The wait ended before its time, which the transport counts from its start rather than from here, so
    // that a loaded machine cannot stretch it: it looks each second, and had at least 8 s to go.
    ASSERT_TRUE(WaitUntil([&] { return WakeUps(log).size() >= 4; }));
    EXPECT_LT(WakeUps(log)[3], Postponements(log)[3]);
    EXPECT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
    transport_->Stop();
  }
}

// A server that keeps refusing batches is asked less and less often, even though it answers status
// reports; a delivered batch ends the back-off. A 403 or 404 also ends the pass with an exception, which
// makes the first reconnection wait as after a failed batch.
TEST_F(CFApiTransportTest, RepeatedRefusalsBackOffUntilABatchIsDelivered) {
  ApiTestServer& server = Shared();
  const struct {
    int code;
    int first_delay_min, first_delay_max, fourth_delay_min;
  } cases[] = {{403, 5, 14, 40}, {404, 5, 14, 40}, {401, 1, 1, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    server.Reset();
    server.Default("ingest", ApiReply::Json(c.code, "no"));
    LogCapture log;
    AddEvents(1, 3);
    StartTransport(server, 4);
    ASSERT_TRUE(WaitUntil([&] { return Postponements(log).size() >= 4; }));
    const std::vector<int> delays = Postponements(log);
    EXPECT_GE(delays[0], c.first_delay_min);
    EXPECT_LE(delays[0], c.first_delay_max);
    EXPECT_GE(delays[3], c.fourth_delay_min);
    server.Default("ingest", ApiReply::Json(200, "{\"status\":\"ok\"}"));
    ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
    transport_->Stop();
    // Refused batches were kept and sent again.
    std::vector<std::string> texts = DeliveredTexts(server.Requests());
    EXPECT_EQ(Numbered(1, 3), std::vector<std::string>(texts.end() - 3, texts.end()));
  }
}

// Wants every offered version and makes a pass of the transport's loop fail, as the update logic did when it
// could not make its download directory: on the package information, or at the end of the package's
// download (after on_download). The call numbered spared (from 1; 0 for none) goes through.
class FailingUpdateHandler : public CFApiTransport::UpdateHandler {
 public:
  FailingUpdateHandler(bool in_download, int spared, std::string download_dir,
                       std::function<void()> on_download)
      : in_download_(in_download),
        spared_(spared),
        download_dir_(std::move(download_dir)),
        on_download_(std::move(on_download)) {}

  std::string GetPackageType() override { return "deb"; }
  bool OnNewVersionAvailable(const std::string&, bool) override { return true; }
  void OnUpdateInfo(const UpdateInfo& info, CFApiTransport* transport) override {
    if (!in_download_) return Fail();
    transport->AddDownloadJob(info.downloadPath, download_dir_, info.fileName,
                              [this](const CurlConnection::DownloadResponse&) {
                                on_download_();
                                Fail();
                              });
  }
  int Throws() const { return throws_.load(); }
  bool Spared() const { return spared_ != 0 && calls_.load() >= spared_; }

 private:
  void Fail() {
    if (++calls_ == spared_) return;
    ++throws_;
    throw std::runtime_error("no room for the download");
  }

  const bool in_download_;
  const int spared_;
  const std::string download_dir_;
  const std::function<void()> on_download_;
  std::atomic<int> calls_{0};
  std::atomic<int> throws_{0};
};

// A pass that ends in an exception, the same at every connection, must not make the loop spin: the
// exception is logged as an error, through a rate limiter, and each reconnection waits as after a failed
// batch, longer while the passes keep failing, although every status report succeeds and batches are
// delivered in between. Once a connection has lasted a status period, the back-off starts again.
TEST_F(CFApiTransportTest, APassThatThrowsBacksOffAndIsLoggedAsAnError) {
  ApiTestServer& server = Shared();
  const std::string message = "CFApiTransport unexpected exception: no room for the download...Ignoring";
  const struct {
    const char* name;
    bool in_download;
    int spared;
    unsigned level;  // at 1 the rate limiters let every message through
  } cases[] = {
      {"package information, the fifth spared", false, 5, 1},
      {"download after a batch, rate-limited", true, 0, 0},
  };
  int events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reset();
    server.Default("status",
                   ApiReply::Json(200, "{\"config_hash\":\"h0\",\"availableVersion\":\"2.8.0.1\"}"));
    server.Default("info", ApiReply::Json(200,
                                          "{\"versionInfo\":{\"verMajor\":2,\"verMinor\":8,\"verRevision\":0,"
                                          "\"verBuildNumber\":1,\"fileName\":\"agent.deb\"},"
                                          "\"downloadPath\":\"/files/agent.deb\"}"));
    Logger::SetLevel(c.level);
    LogCapture log;
    // With a failed download comes an event, delivered in the next connection before its download.
    auto handler = std::make_shared<FailingUpdateHandler>(c.in_download, c.spared, dir_.str(), [&] {
      ++events;
      AddEvents(events, events);
    });
    // The status period is the test's: it never passes on a failing connection, however long its requests
    // take on a loaded machine, and passes once, at the pass after the spared one. One protocol second is
    // 10 ms.
    auto period_passed = std::make_shared<std::atomic<bool>>(false);
    StartTransport(server, 10, true, false, true, handler, [handler, period_passed]() -> std::int64_t {
      return handler->Spared() && !period_passed->exchange(true) ? 0 : 3600000;
    });
    const std::size_t postponed = c.spared != 0 ? 5 : 4;
    ASSERT_TRUE(WaitUntil([&] { return handler->Throws() >= 5 && Postponements(log).size() >= postponed; }));
    transport_->Stop();
    const std::vector<int> delays = Postponements(log);
    // Beyond the fourth the delays would reach the cap of 150 to 300 seconds.
    for (int i = 0; i < 4; ++i) EXPECT_GE(delays[i], 5 << i) << i;
    if (c.spared != 0) {
      // The fifth connection lasted a status period, whose report set the back-off back; the failure
      // that followed waits as the first did.
      EXPECT_LE(delays[4], 14);
    } else {
      EXPECT_GE(server.Requests("ingest").size(), 4u);
    }
    // One status report per connection, and a periodic one for the spared pass.
    EXPECT_LE(server.Requests("status").size(), delays.size() + (c.spared != 0 ? 2 : 1));
    std::size_t logged = 0;
    for (const auto& line : log.Lines()) {
      if (line.message.find(message) == std::string::npos) continue;
      EXPECT_EQ(Logger::kError, line.level);
      ++logged;
    }
    if (c.level == 1) {
      EXPECT_EQ(static_cast<std::size_t>(handler->Throws()), logged);
    } else {
      EXPECT_LE(logged, 2u);
    }
  }
}

TEST_F(CFApiTransportTest, StopReturnsPromptlyWhileARequestHangs) {
  ApiTestServer& server = Shared();
  server.Default("status", ApiReply::Held());
  StartTransport(server, 50);
  ASSERT_TRUE(server.WaitForCount("status", 1));
  // Without the stop, a held request ends only at its time-out of 120 s; a stop takes about a second (the
  // transfer is looked at once a second), and far less than the bound even on a loaded machine.
  auto start = std::chrono::steady_clock::now();
  transport_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(30000));

  // A batch in flight gets the grace period (10 protocol seconds, here 500 ms) and stays unacknowledged.
  server.Reset();
  server.Default("ingest", ApiReply::Held());
  AddEvents(1, 5);
  StartTransport(server, 50);
  ASSERT_TRUE(server.WaitForCount("ingest", 1));
  start = std::chrono::steady_clock::now();
  transport_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(30000));
  EXPECT_EQ(5u, StoredEvents());
}

TEST_F(CFApiTransportTest, EveryEventArrivesAcrossServerRestarts) {
  ApiTestServer server;
  const int port = server.port();
  StartTransport(server, 5);
  int added = 0;
  for (int round = 0; round < 2; ++round) {
    AddEvents(added + 1, added + 100);
    added += 100;
    ASSERT_TRUE(server.WaitForCount("ingest", static_cast<std::size_t>(round + 1)));
    server.Kill();
    AddEvents(added + 1, added + 50);
    added += 50;
    std::this_thread::sleep_for(Ms(50));  // let the transport fail against the closed port
    server.Start(port);
  }
  ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
  const std::vector<std::string> texts = DeliveredTexts(server.Requests());
  const std::set<std::string> unique(texts.begin(), texts.end());
  const std::vector<std::string> expected = Numbered(1, added);
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()), unique);
}

TEST_F(CFApiTransportTest, GivenUpEventIsCountedOnceAndUnrenderableEventAloneIsDropped) {
  ApiTestServer& server = Shared();
  server.Script("ingest", {ApiReply::Json(400, "bad")});
  AddEvents(1, 1);
  StartTransport(server, 1000);
  ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
  boost::posix_time::ptime since;
  std::uint64_t sent = 0, dropped = 0;
  double rate = 0;
  stats_->GetStats(since, sent, dropped, rate);
  EXPECT_EQ(1u, dropped);
  EXPECT_EQ(0u, sent);

  // An event without a JSON form between others: the batch before it goes, it alone is dropped, the rest
  // follows.
  Event::List events;
  for (int i = 1; i <= 5; ++i) {
    Event::Ptr event(i == 3 ? static_cast<Event*>(new NoJsonEvent()) : new Event());
    event->SetText("more-" + std::to_string(i));
    events.push_back(event);
  }
  LogCapture log;
  EXPECT_TRUE(queue_->AddEvents(events, kKey, EventBookmark{"filelog", "section", "source", "x"}));
  ASSERT_TRUE(WaitUntil([&] { return StoredEvents() == 0; }));
  stats_->GetStats(since, sent, dropped, rate);
  EXPECT_EQ(2u, dropped);
  EXPECT_EQ(4u, sent);
  // The refused event was not sent again.
  std::vector<std::string> expected = Numbered(1, 1);
  expected.insert(expected.end(), {"more-1", "more-2", "more-4", "more-5"});
  EXPECT_EQ(expected, DeliveredTexts(server.Requests()));
  EXPECT_TRUE(log.Contains("ConvertToJsonMsg was not overridden for this type of event!"));
}

TEST_F(CFApiTransportTest, ReconnectsEveryReconnectMinutesWithoutReportingALoss) {
  ApiTestServer& server = Shared();
  LogCapture log;
  reconnect_minutes_ = 1;
  // One protocol second is 5 ms: a minute is 300 ms.
  StartTransport(server, 5);
  ASSERT_TRUE(WaitUntil([&] { return log.Count(" successfully restored") >= 2; }));
  EXPECT_FALSE(log.Contains("Connection was lost"));
  transport_->Stop();
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(log.Contains("Connecting to server " + host_port));
  EXPECT_TRUE(log.Contains("Re-connecting to server " + host_port));
  EXPECT_TRUE(log.Contains("Connection to " + host_port + " successfully established"));
}

TEST_F(CFApiTransportTest, ConfigurationDecidesWhetherTheTransportStays) {
  CFApiTransport transport(stats_, dir_.str(), true, nullptr, &agent_);
  transport.Configure(Config(UTF8String("[server]\nhostname=collector.example\nreconnect=30\n")), L"");
  EXPECT_EQ("collector.example", transport.GetHostname());
  EXPECT_EQ(L"cfapi-ssl://collector.example:9543", transport.GetConnectionInfo());
  struct Case {
    const char* ini;
    bool same;
  } cases[] = {
      {"[server]\nhostname=COLLECTOR.example\nreconnect=30\n", true},
      {"[server]\nhostname=collector.example\nreconnect=5\n", true},
      {"[server]\nhostname=collector.example\nssl_fallback_to_os_ca_path=yes\n", true},
      {"[server]\nhostname=other.example\n", false},
      {"[server]\nhostname=collector.example\nport=9000\n", false},
      {"[server]\nhostname=collector.example\ncompress=no\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    EXPECT_EQ(c.same, transport.IsSameConfig(Config(UTF8String(c.ini)), L""));
  }
  transport.Configure(Config(UTF8String("[server|second]\nhostname=h\nssl=no\n")), L"second");
  EXPECT_EQ(L"cfapi://h:9000", transport.GetConnectionInfo());
}

TEST_F(CFApiTransportTest, StartBeforeConfigureIsRefused) {
  CFApiTransport transport(stats_, dir_.str(), true, nullptr, &agent_);
  LogCapture log;
  transport.Start(queue_.get());
  EXPECT_TRUE(log.Contains(
      "Start [Error: _cfapiConnection not initialized. Call CFApiTransportBase::Configure first!]"));
  transport.Stop();
  EXPECT_EQ(L"cfapi", transport.GetName());
}

}  // namespace

namespace {

// Kills and reaps a child process that is still running when the test ends.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Runs the delivery program on a store; returns its pid.
pid_t SpawnDeliveryChild(const fs::path& store, int port) {
  std::vector<std::string> args = {CFAPI_DELIVERY_CHILD, store.string(), std::to_string(port)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// A process killed while a batch is in flight sends again, after its restart, only what was not
// acknowledged: the unanswered batch and what followed it.
TEST_F(CFApiTransportTest, KilledDuringDeliveryResendsOnlyTheUnacknowledgedBatch) {
  const fs::path child_store = dir_ / "child.db";
  {
    auto store = std::make_shared<DbStorage>(child_store);
    store->Init();
    EventQueue queue(store, stats_, &gate_);
    Event::List events;
    for (int i = 1; i <= 400; ++i) {
      Event::Ptr event(new Event());
      event->SetText("event-" + std::to_string(i) + std::string(2000, '.'));
      events.push_back(event);
    }
    EXPECT_TRUE(queue.AddEvents(events, kKey, EventBookmark{"filelog", "section", "source", "400"}));
  }
  ApiTestServer server;
  server.Script("ingest", {ApiReply::Json(200, "{\"status\":\"ok\"}"), ApiReply::Held()});
  ChildGuard first_run{SpawnDeliveryChild(child_store, server.port())};
  ASSERT_GT(first_run.pid, 0);
  ASSERT_TRUE(server.WaitForCount("ingest", 2));
  const std::vector<ApiRequest> before = server.Requests("ingest");
  const std::vector<std::string> first = DeliveredTexts({before[0]});
  // The acknowledgement of the first batch was committed before the second batch left.
  kill(first_run.pid, SIGKILL);
  waitpid(first_run.pid, nullptr, 0);
  first_run.pid = -1;
  const std::vector<std::string> held = DeliveredTexts({before[1]});
  ASSERT_FALSE(first.empty());

  server.Reset();
  ChildGuard second_run{SpawnDeliveryChild(child_store, server.port())};
  ASSERT_GT(second_run.pid, 0);
  int status = -1;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(second_run.pid, &status, WNOHANG) == second_run.pid; }));
  second_run.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::string> after = DeliveredTexts(server.Requests());
  // Everything from the held batch on, once, in order; nothing of the acknowledged batch.
  EXPECT_EQ(Numbered(static_cast<int>(first.size()) + 1, 400), after);
  EXPECT_EQ(held, std::vector<std::string>(after.begin(), after.begin() + static_cast<long>(held.size())));
}

}  // namespace
