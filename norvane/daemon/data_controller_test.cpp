/*
 * Exercises DataController against fake collectors and transports over a real DbStorage in a
 * temporary directory. Each test builds a controller through the fixture, writes an ini file with
 * LoadConfig and runs Configure. It then checks the filter grammar, the sinks that CreateEventSink
 * builds, whether the transport is kept or replaced across passes, the log lines and the
 * statistics. The two fake collector kinds, filelog and journaldlog, are the only valid collector
 * types in the filter texts used here.
 */
#include "norvane/daemon/data_controller.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <thread>

#include "common/core/config.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"
#include "norvane/daemon/testing/daemon_fakes.h"

namespace {

using daemon_test::FakeCollector;
using daemon_test::FakeCollectorFactory;
using daemon_test::NamedTransport;
using daemon_test::TransportRecorder;
using testing_util::LogCapture;
using testing_util::TempDir;
using testing_util::WriteFile;

// Polls the predicate every 2 ms and returns false once the deadline passes, so an ASSERT on it
// fails instead of hanging; the default deadline is 10 seconds.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Event::Ptr MakeEvent(const std::string& text, const Event::AttributeMap& fields = Event::AttributeMap()) {
  Event::Ptr event = boost::make_shared<Event>();
  event->SetText(text);
  for (const auto& field : fields) event->SetAttribute(field.first, field.second);
  return event;
}

class DataControllerTest : public ::testing::Test {
 protected:
  // The store is opened and initialized before any controller exists. The recorder registers its
  // transports into transports_, which every controller holds by reference.
  DataControllerTest() {
    store_ = std::make_shared<DbStorage>(dir_ / "store.db");
    store_->Init();
    recorder_.RegisterAll(transports_);
    factories_.push_back(filelog_);
    factories_.push_back(journal_);
  }

  // An empty name builds the main destination, which reads [server]; a name such as L"n" reads
  // [server|n].
  std::unique_ptr<DataController> MakeController(const std::wstring& name = L"") {
    return std::unique_ptr<DataController>(
        new DataController(dir_.str(), name, store_, factories_, transports_));
  }

  // Rewrites the same ini file on each call, so successive Configure passes in one test see the
  // new text.
  Config LoadConfig(const std::string& text) {
    WriteFile(dir_ / "norvane.ini", text);
    return Config(dir_ / "norvane.ini");
  }

  TempDir dir_;
  std::shared_ptr<DbStorage> store_;
  TransportRecorder recorder_;
  TransportFactory transports_;
  // Each factory keeps the collectors it created, which tests reach through Created().
  boost::shared_ptr<FakeCollectorFactory> filelog_ = boost::make_shared<FakeCollectorFactory>(L"filelog");
  boost::shared_ptr<FakeCollectorFactory> journal_ = boost::make_shared<FakeCollectorFactory>(L"journaldlog");
  std::vector<boost::shared_ptr<EventCollectorFactory>> factories_;
};

TEST_F(DataControllerTest, FilterTextGrammar) {
  // Each case gives a filter text, the expected error substring or none, and on success the tuple
  // count. L"{filelog, ;.*;}" is one type because a trailing empty item is skipped.
  // L"{filelog,,journaldlog;.*;}" fails on its empty middle item, and L"{Filelog;.*;}" fails on
  // case.
  struct Case {
    const wchar_t* text;
    const char* error;  // empty: parses
    std::size_t tuples;
  } cases[] = {
      {L"{;.*;}", "", 1},
      {L"", "", 0},
      {L" \t ", "", 0},
      {L"{filelog;.*;},", "", 1},
      {L"{ filelog , journaldlog ;.*;} , {;x;a > 1}", "", 2},
      {L"{filelog, ;.*;}", "", 1},
      {L"{filelog,,journaldlog;.*;}", "'' is not a valid collector type", 0},
      {L"{scriptlog;.*;}", "'scriptlog' is not a valid collector type", 0},
      {L"{Filelog;.*;}", "'Filelog' is not a valid collector type", 0},
      {L";.*;}", "'{' expected", 0},
      {L"{;.*;", "cannot find closing brace '}'", 0},
      {L"{.*}", "cannot find collectorTypeList terminating ';'", 0},
      {L"{;.*}", "cannot find sessionNamePattern terminating ';'", 0},
      {L"{;.*;} x {;.*;}", "',' expected as a filter tuples separator", 0},
      {L"{;.*;\"text\"}", "expected boolean type expression", 0},
      {L"{;.*;a ==}", "primary expression expected", 0},
      {L"{;(;}", "parenthes", 0},
  };
  auto controller = MakeController();
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    // Errors are matched as a substring of what(), so "parenthes" matches any message containing
    // it.
    if (*c.error == '\0') {
      EXPECT_EQ(c.tuples, controller->ParseFilters(c.text).size());
    } else {
      try {
        controller->ParseFilters(c.text);
        ADD_FAILURE() << "parsed";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error)) << e.what();
      }
    }
  }
}

TEST_F(DataControllerTest, SinksFollowTheMatchingTuples) {
  const Event::Ptr a1 =
      MakeEvent("x", {{"a", Event::Attribute(Value(1))}, {"b", Event::Attribute(Value(0))}});
  const Event::Ptr b1 =
      MakeEvent("x", {{"a", Event::Attribute(Value(0))}, {"b", Event::Attribute(Value(1))}});
  const Event::Ptr none =
      MakeEvent("x", {{"a", Event::Attribute(Value(0))}, {"b", Event::Attribute(Value(0))}});
  // a1, b1 and none set fields a and b to 1/0, 0/1 and 0/0. Pattern L"app.*" matches session
  // L"apps" but not L"myapp", since the whole part must match. L"x.y.app" is matched on L"app" and
  // L"app.x" on L"x". Tuples with a == 1 and b == 1 are ORed in either order.
  struct Case {
    const char* filter;
    const wchar_t* collector;
    const wchar_t* session;
    bool sink;
    bool acceptsA, acceptsB, acceptsNone;
  } cases[] = {
      {"{;.*;}", L"filelog", L"s", true, true, true, true},
      {"{filelog;.*;}", L"journaldlog", L"s", false, false, false, false},
      {"{filelog,journaldlog;app.*;}", L"journaldlog", L"apps", true, true, true, true},
      {"{filelog,journaldlog;app.*;}", L"filelog", L"myapp", false, false, false, false},
      {"{;app;}", L"filelog", L"x.y.app", true, true, true, true},
      {"{;app;}", L"filelog", L"app.x", false, false, false, false},
      {"{;.*;a == 1},{;.*;b == 1}", L"filelog", L"s", true, true, true, false},
      {"{;.*;b == 1},{;.*;a == 1}", L"filelog", L"s", true, true, true, false},
      // A matching tuple without an expression adds no operand: it does not widen a sink that another
      // matching tuple restricts, and a sink takes every event only when no matching tuple has one.
      {"{;.*;}, {filelog;.*;a == 1}", L"filelog", L"s", true, true, false, false},
      {"{filelog;.*;a == 1}, {;.*;}", L"filelog", L"s", true, true, false, false},
      {"{;.*;}, {filelog;.*;a == 1}", L"journaldlog", L"s", true, true, true, true},
      {"{journaldlog;.*;}, {filelog;.*;a == 1}", L"filelog", L"s", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto controller = MakeController();
    // A fresh controller per case, so no filter stays in force from an earlier case; a null update
    // handler is passed.
    controller->Configure(LoadConfig(std::string("[server]\nhostname=h\nfilter=") + c.filter + "\n"), nullptr,
                          false);
    auto sink = controller->CreateEventSink(c.collector, c.session);
    // The case stops here when a sink was expected but none came, or the reverse.
    ASSERT_EQ(c.sink, sink != nullptr);
    if (!sink) continue;
    EXPECT_EQ(c.acceptsA, sink->IsEventAccepted(a1));
    EXPECT_EQ(c.acceptsB, sink->IsEventAccepted(b1));
    EXPECT_EQ(c.acceptsNone, sink->IsEventAccepted(none));
  }
}

TEST_F(DataControllerTest, FilterResultsAndFieldReads) {
  struct Case {
    const wchar_t* filter;
    bool accepted;
  } cases[] = {
      {L"missing", false},         // an absent field is the empty value
      {L"zero", false},            // signed 0
      {L"one", true},              // signed 1
      {L"empty", true},            // any string, even empty
      {L"real", true},             // any double, even 0.0
      {L"unsigned", true},         // any unsigned value
      {L"span == \"ell\"", true},  // a field without a value reads its text span
      {L"beyond", false},          // a span beyond the text is an evaluation error
  };
  // span has no value but covers "hello" from 1 for 3, i.e. "ell". beyond starts at 9, past the
  // 5-character text, so its evaluation throws and the event is rejected.
  Event::Ptr event = MakeEvent("hello", {{"zero", Event::Attribute(Value(0))},
                                         {"one", Event::Attribute(Value(1))},
                                         {"empty", Event::Attribute(Value(""))},
                                         {"real", Event::Attribute(Value(0.0))},
                                         {"unsigned", Event::Attribute(Value(std::uint64_t{0}))},
                                         {"span", Event::Attribute(Value(), 1, 3)},
                                         {"beyond", Event::Attribute(Value(), 9, 1)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.filter));
    auto tuples = MakeController()->ParseFilters(std::wstring(L"{;.*;") + c.filter + L"}");
    ASSERT_EQ(1u, tuples.size());
    // Null queue, store, stats and gate are enough, because IsEventAccepted only uses the
    // expression.
    DataController::EventSink sink(tuples[0]->GetFilter(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(c.accepted, sink.IsEventAccepted(event));
  }
  bool found = false;
  DataController::EventSink::EventContext context(event);
  // An absent field still reports found, with an empty value that IsAccepting rejects; an indexed
  // variable is never found.
  EXPECT_TRUE(context.GetVariable("missing", found).IsEmpty());
  EXPECT_TRUE(found);
  EXPECT_TRUE(context.GetIndexedVariable(1, found).IsEmpty());
  EXPECT_FALSE(found);
}

TEST_F(DataControllerTest, SinkDropsRefusedEventsAndStillStoresTheBookmark) {
  auto controller = MakeController();
  controller->Configure(LoadConfig("[server]\nhostname=h\nfilter={;.*;keep == 1}\n"), nullptr, false);
  recorder_.deliver = false;
  auto sink = controller->CreateEventSink(L"filelog", L"s");
  ASSERT_NE(nullptr, sink);
  // Two of the three events have keep == 1, so two are collected and the caller's list is emptied.
  std::list<Event::Ptr> events = {MakeEvent("a", {{"keep", Event::Attribute(Value(1))}}), MakeEvent("b"),
                                  MakeEvent("c", {{"keep", Event::Attribute(Value(1))}})};
  EXPECT_TRUE(
      sink->AddEvents(events, EventBookmarkKey{"filelog", "s", ""}, EventBookmark{"filelog", "s", "", "3"}));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(2u, controller->GetStats()->collected.load());
  // An event without keep is rejected, which leaves an empty accepted batch. AddEvents still
  // returns true, bookmark "4" is stored and collected stays at 2.
  std::list<Event::Ptr> refused = {MakeEvent("d")};
  EXPECT_TRUE(
      sink->AddEvents(refused, EventBookmarkKey{"filelog", "s", ""}, EventBookmark{"filelog", "s", "", "4"}));
  EXPECT_EQ("4", sink->GetBookmark(EventBookmarkKey{"filelog", "s", ""}));
  EXPECT_EQ(2u, controller->GetStats()->collected.load());
  EXPECT_EQ(controller->GetStats().get(), sink->GetEventStats());
}

TEST_F(DataControllerTest, BadFilterKeepsThePreviousOneOrAcceptsNothingAtFirst) {
  LogCapture log;
  // A named destination, so the messages name [server|n].
  auto controller = MakeController(L"n");
  // The first filter fails before any filter is in force, so no session gets a sink.
  controller->Configure(LoadConfig("[server|n]\nhostname=h\nfilter={scriptlog;.*;}\n"), nullptr, false);
  EXPECT_EQ(nullptr, controller->CreateEventSink(L"filelog", L"s"));
  EXPECT_TRUE(
      log.Contains("Cannot parse [server|n].filter value, 'scriptlog' is not a valid collector type"));

  // A valid filter now restricts the sinks to journaldlog.
  controller->Configure(LoadConfig("[server|n]\nhostname=h\nfilter={journaldlog;.*;}\n"), nullptr, false);
  EXPECT_EQ(nullptr, controller->CreateEventSink(L"filelog", L"s"));
  EXPECT_NE(nullptr, controller->CreateEventSink(L"journaldlog", L"s"));

  // A missing '}' now keeps the journaldlog-only filter instead of clearing it.
  controller->Configure(LoadConfig("[server|n]\nhostname=h\nfilter={journaldlog;.*;\n"), nullptr, false);
  EXPECT_EQ(nullptr, controller->CreateEventSink(L"filelog", L"s"));
  EXPECT_NE(nullptr, controller->CreateEventSink(L"journaldlog", L"s"));
  EXPECT_TRUE(log.Contains("keeping the previous one"));

  // A trailing comma is accepted, and the tuple with an empty type list opens every collector.
  controller->Configure(LoadConfig("[server|n]\nhostname=h\nfilter={;.*;},\n"), nullptr, false);
  EXPECT_NE(nullptr, controller->CreateEventSink(L"filelog", L"s"));
}

TEST_F(DataControllerTest, TransportIsKeptOrReplaced) {
  LogCapture log;
  auto controller = MakeController();
  controller->Configure(LoadConfig("[server]\nhostname=h1\nproto=syslog\n"), nullptr, false);
  TransportBase* first = controller->GetTransport();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(L"syslog", first->GetName());
  EXPECT_EQ(L"syslog://h1:", controller->GetConnectionInfo());

  // Same protocol and settings: the same transport object is kept and nothing restarts.
  controller->Configure(LoadConfig("[server]\nhostname=h1\nproto=syslog\n"), nullptr, false);
  EXPECT_EQ(first, controller->GetTransport());
  EXPECT_FALSE(log.Contains("Restarting transport..."));

  controller->GetStats()->collected = 5;
  // forceNewTransport rebuilds the transport (second creation), but the host is unchanged, so the
  // collected count survives.
  controller->Configure(LoadConfig("[server]\nhostname=h1\nproto=syslog\n"), nullptr, true);
  EXPECT_EQ(2, recorder_.created.load());
  EXPECT_TRUE(log.Contains("Restarting transport..."));
  EXPECT_EQ(5u, controller->GetStats()->collected.load());

  // Switching the protocol replaces the transport, yet the stats stay because the host is still
  // h1.
  controller->Configure(LoadConfig("[server]\nhostname=h1\nproto=syslog_udp\n"), nullptr, false);
  EXPECT_EQ(L"syslog_udp", controller->GetTransport()->GetName());
  EXPECT_EQ(5u, controller->GetStats()->collected.load());
  EXPECT_FALSE(log.Contains("Server changed"));

  // The unknown "Syslog" (case differs) falls back to cfapi with a warning; host h2 differs from
  // h1, so this pass resets the stats.
  controller->Configure(LoadConfig("[server]\nhostname=h2\nproto=Syslog\n"), nullptr, false);
  EXPECT_EQ(L"cfapi", controller->GetTransport()->GetName());
  EXPECT_TRUE(log.Contains("Config [server].proto has unknown value: Syslog"));
  TransportBase* fallback = controller->GetTransport();
  // The same unknown value again compares as cfapi, so the fallback transport is kept rather than
  // replaced on every pass.
  controller->Configure(LoadConfig("[server]\nhostname=h2\nproto=Syslog\n"), nullptr, false);
  EXPECT_EQ(fallback, controller->GetTransport());
  EXPECT_TRUE(log.Contains("Server changed. Resetting all stats..."));
  EXPECT_EQ(0u, controller->GetStats()->collected.load());
  // The unnamed destination is the main one, and its certificate directory is the data directory's
  // "cert".
  EXPECT_TRUE(static_cast<NamedTransport*>(controller->GetTransport())->Params().mainDestination);
  EXPECT_EQ((dir_ / "cert").string(),
            static_cast<NamedTransport*>(controller->GetTransport())->Params().certDir);
}

TEST_F(DataControllerTest, NamedDestinationMessagesAndMissingTransport) {
  LogCapture log;
  // A default-constructed factory replaces the one the recorder filled, so Configure throws after
  // the collectors step has already logged.
  transports_ = TransportFactory();
  auto controller = MakeController(L"b");
  EXPECT_THROW(controller->Configure(LoadConfig("[server|b]\nhostname=h\n"), nullptr, false),
               std::runtime_error);
  EXPECT_TRUE(log.Contains("Configuring collectors... for b."));
  // Stop with no transport skips it but still logs every step with the " for b." suffix.
  controller->Stop();
  EXPECT_TRUE(log.Contains("Stopping collectors... for b."));
  EXPECT_TRUE(log.Contains("All collectors stopped. Stopping transport... for b."));
  EXPECT_TRUE(log.Contains("Transport stopped. for b."));
  // With nothing collected, the stats text shows zeros, the Collecting state, a 0.00 rate and "no
  // connection".
  const std::wstring stats = controller->GetStatsText();
  EXPECT_NE(std::wstring::npos, stats.find(L"    Observed Events : 0\t"));
  EXPECT_NE(std::wstring::npos, stats.find(L"    Collection State: Collecting\n"));
  EXPECT_NE(std::wstring::npos, stats.find(L"    Sending Rate    : 0.00 EPS"));
  EXPECT_NE(std::wstring::npos, stats.find(L"    Connection      : no connection\n"));
}

TEST_F(DataControllerTest, DestructionStopsRunningCollectorsBeforeTheQueueGoes) {
  auto controller = MakeController();
  // Both collectors start. The test waits until the filelog one has added over 100 events, so the
  // destructor meets a collector that is producing.
  controller->Configure(LoadConfig("[server]\nhostname=h\n[filelog|a]\ncount=0\n[journaldlog|j]\ncount=0\n"),
                        nullptr, false);
  auto collectors = filelog_->Created();
  ASSERT_EQ(1u, collectors.size());
  EXPECT_TRUE(collectors[0]->running);
  ASSERT_TRUE(WaitFor([&] { return collectors[0]->Added("a") > 100; }));
  // Destroying the controller must leave every collector stopped.
  controller.reset();
  EXPECT_FALSE(collectors[0]->running);
  EXPECT_FALSE(journal_->Created()[0]->running);
}

TEST_F(DataControllerTest, EventsFlowFromCollectorsToTheTransport) {
  auto controller = MakeController();
  // Only filelog matches a tuple, and only its events with seq below 150 pass, so 150 of 300 are
  // collected and sent. journaldlog matches no tuple and gets no sink.
  controller->Configure(
      LoadConfig("[server]\nhostname=h\nfilter={filelog;.*;seq < 150}\n[filelog|a]\ncount=300\n"
                 "[journaldlog|j]\ncount=20\n"),
      nullptr, false);
  auto* transport = static_cast<NamedTransport*>(controller->GetTransport());
  ASSERT_TRUE(WaitFor([&] { return filelog_->Created()[0]->Added("a") == 300; }));
  ASSERT_TRUE(transport->WaitForDelivered(150));
  // Stopping first leaves the collectors and transport idle while the counts are read.
  controller->Stop();
  EXPECT_EQ(150u, controller->GetStats()->collected.load());
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  double rate = 0;
  boost::posix_time::ptime start;
  controller->GetStats()->GetStats(start, sent, dropped, rate);
  EXPECT_EQ(150u, sent);
  // The filelog bookmark reaches 300 although only 150 events were accepted, because bookmarks
  // travel with filtered batches; journaldlog has no stored position.
  EXPECT_EQ("300", store_->GetBookmark(EventBookmarkKey{"filelog", "a", ""}));
  EXPECT_EQ("", store_->GetBookmark(EventBookmarkKey{"journaldlog", "j", ""}));
}

}  // namespace
