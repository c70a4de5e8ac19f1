/*
 * Checks the base lifecycle driver with FakeCollector, which records each overridden step in calls
 * and throws on request, and PlainCollector, which keeps the base Reconfigure and
 * RemoveUnusedBookmarks. Tests compare both the step sequence and the captured log messages, so
 * the exact log texts of collector.cpp are part of what is checked. Pass clears calls and captures
 * the log of just one ConfigureAndStart, which lets a test look at a single pass after earlier
 * ones.
 */
#include "common/core/collector.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/core/config.h"
#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::LogCapture;

// A collector whose steps record themselves and fail on request.
class FakeCollector : public EventCollector {
 public:
  std::wstring GetName() const override { return L"fakelog"; }
  void Start(EventQueue* queue) override {
    calls.push_back("Start");
    started_on = queue;
    if (fail_start) throw std::runtime_error("no thread");
  }
  void Stop() override {
    calls.push_back("Stop");
    if (fail_stop) throw std::runtime_error("stuck");
  }
  void Configure(const Config&, const SinkFactory& factory) override {
    calls.push_back("Configure");
    // The factory is called only when non-empty because most tests pass a default-constructed
    // SinkFactory, and calling an empty std::function throws std::bad_function_call.
    if (factory) sink = factory(L"apache");
    if (fail_configure) throw std::runtime_error("bad section");
  }
  bool Reconfigure(const Config&, const SinkFactory&) override {
    calls.push_back("Reconfigure");
    if (fail_reconfigure) throw std::runtime_error("half done");
    // The step is recorded before it throws, so calls shows the attempt even when it fails.
    return reconfigure_in_place;
  }

  std::vector<std::string> calls;
  EventQueue* started_on = nullptr;
  std::shared_ptr<EventSink> sink;
  bool fail_start = false;
  bool fail_stop = false;
  bool fail_configure = false;
  bool fail_reconfigure = false;
  bool reconfigure_in_place = false;
};

// A collector that keeps the base defaults.
class PlainCollector : public EventCollector {
 public:
  std::wstring GetName() const override { return L"plain"; }
  void Start(EventQueue*) override {}
  void Stop() override {}
  void Configure(const Config&, const SinkFactory&) override {}
};

std::vector<std::string> Messages(const LogCapture& log) {
  std::vector<std::string> messages;
  for (const auto& line : log.Lines()) messages.push_back(line.message);
  return messages;
}

class CollectorTest : public ::testing::Test {
 protected:
  // The LogCapture lives only for this call and calls is cleared first, so both results cover this
  // one pass.
  std::vector<std::string> Pass(FakeCollector& collector) {
    LogCapture log;
    collector.calls.clear();
    collector.ConfigureAndStart(config_, SinkFactory(), queue_);
    return Messages(log);
  }

  Config config_{UTF8String()};
  // An address that is never dereferenced: the driver only hands it to Start, and the tests check
  // it arrives unchanged.
  EventQueue* queue_ = reinterpret_cast<EventQueue*>(0x1000);
  boost::shared_ptr<FakeCollector> collector_{new FakeCollector};
};

TEST_F(CollectorTest, FirstPassConfiguresAndStartsWithoutStop) {
  EXPECT_EQ(Pass(*collector_), (std::vector<std::string>{
                                   "ConfigureAndStart invoked for collector: fakelog",
                                   "Configuring fakelog",
                                   "Configuration of fakelog is done",
                                   "Starting fakelog",
                                   "Started fakelog",
                               }));
  EXPECT_EQ(collector_->calls, (std::vector<std::string>{"Configure", "Start"}));
  EXPECT_EQ(collector_->started_on, queue_);
  EXPECT_TRUE(collector_->IsStarted());
}

TEST_F(CollectorTest, InPlaceReconfigurationLeavesTheCollectorRunning) {
  Pass(*collector_);
  collector_->reconfigure_in_place = true;
  EXPECT_EQ(Pass(*collector_), (std::vector<std::string>{
                                   "ConfigureAndStart invoked for collector: fakelog",
                                   "Collector fakelog already started, trying to reconfigure",
                                   "Reconfiguration of fakelog is done",
                               }));
  EXPECT_EQ(collector_->calls, (std::vector<std::string>{"Reconfigure"}));
  EXPECT_TRUE(collector_->IsStarted());
}

TEST_F(CollectorTest, RefusedOrFailedReconfigurationRestartsTheCollector) {
  // Both iterations share one collector: the leading Pass starts it or restarts it, so each
  // checked pass finds it started and goes through Reconfigure before the restart.
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    collector_->fail_reconfigure = throws;
    Pass(*collector_);
    std::vector<std::string> expected = {
        "ConfigureAndStart invoked for collector: fakelog",
        "Collector fakelog already started, trying to reconfigure",
    };
    // Only the throwing case logs the exception, between the reconfigure attempt and the Stopping
    // line.
    if (throws) expected.push_back("EXCEPTION on collector reconfigure: half done Try to stop collector.");
    for (const char* line : {"Stopping fakelog", "Stopped fakelog", "Configuring fakelog",
                             "Configuration of fakelog is done", "Starting fakelog", "Started fakelog"}) {
      expected.push_back(line);
    }
    EXPECT_EQ(Pass(*collector_), expected);
    EXPECT_EQ(collector_->calls, (std::vector<std::string>{"Reconfigure", "Stop", "Configure", "Start"}));
    EXPECT_TRUE(collector_->IsStarted());
  }
}

TEST_F(CollectorTest, FailedConfigureLeavesTheCollectorStopped) {
  collector_->fail_configure = true;
  LogCapture log;
  collector_->ConfigureAndStart(config_, SinkFactory(), queue_);
  EXPECT_TRUE(log.Contains("EXCEPTION on collector configure: bad section"));
  EXPECT_FALSE(log.Contains("Starting"));
  EXPECT_FALSE(collector_->IsStarted());

  log.Clear();
  // The flag is clear, so StopIfStarted neither calls Stop nor logs anything.
  collector_->StopIfStarted();
  EXPECT_TRUE(log.Lines().empty());

  collector_->fail_configure = false;
  Pass(*collector_);
  EXPECT_EQ(collector_->calls, (std::vector<std::string>{"Configure", "Start"}));
  EXPECT_TRUE(collector_->IsStarted());
}

TEST_F(CollectorTest, FailedStartLeavesTheFlagClearSoTheNextPassDoesNotStop) {
  collector_->fail_start = true;
  const auto lines = Pass(*collector_);
  // The exception is the last message: no Started line follows the failed Start.
  EXPECT_EQ(lines.back(), "EXCEPTION on collector start: no thread");
  EXPECT_FALSE(collector_->IsStarted());

  collector_->fail_start = false;
  // No Stop precedes Configure because the flag stayed clear after the failed Start.
  Pass(*collector_);
  EXPECT_EQ(collector_->calls, (std::vector<std::string>{"Configure", "Start"}));
  EXPECT_TRUE(collector_->IsStarted());
}

TEST_F(CollectorTest, FailedStopEndsThePassWithTheCollectorStopped) {
  Pass(*collector_);
  collector_->fail_stop = true;
  const auto lines = Pass(*collector_);
  EXPECT_EQ(lines.back(), "EXCEPTION on collector stop: stuck");
  // The pass ends after Stop: a throwing Stop is followed by neither Configure nor Start.
  EXPECT_EQ(collector_->calls, (std::vector<std::string>{"Reconfigure", "Stop"}));
  EXPECT_FALSE(collector_->IsStarted());

  collector_->fail_stop = false;
  Pass(*collector_);
  // The flag was cleared before the throwing Stop, so this pass skips Reconfigure and Stop.
  EXPECT_EQ(collector_->calls, (std::vector<std::string>{"Configure", "Start"}));
}

TEST_F(CollectorTest, StopIfStartedStopsOnceAndSwallowsStopErrors) {
  Pass(*collector_);
  collector_->fail_stop = true;
  collector_->calls.clear();
  {
    LogCapture log;
    // The stop exception is logged, not thrown, and no Stopped line follows it.
    EXPECT_NO_THROW(collector_->StopIfStarted());
    EXPECT_EQ(Messages(log),
              (std::vector<std::string>{"Stopping fakelog", "EXCEPTION on collector stop: stuck"}));
  }
  EXPECT_FALSE(collector_->IsStarted());
  // Does nothing, since the first call cleared the flag even though Stop threw; calls keeps a
  // single Stop.
  collector_->StopIfStarted();
  EXPECT_EQ(collector_->calls, (std::vector<std::string>{"Stop"}));
}

TEST_F(CollectorTest, ExceptionsOutsideStdPassThrough) {
  class Throwing : public PlainCollector {
    // An int is not a std::exception, so none of the driver's catch blocks take it.
    void Configure(const Config&, const SinkFactory&) override { throw 7; }
  };
  boost::shared_ptr<EventCollector> collector(new Throwing);
  EXPECT_THROW(collector->ConfigureAndStart(config_, SinkFactory(), queue_), int);
  EXPECT_FALSE(collector->IsStarted());
}

TEST_F(CollectorTest, BaseDefaultsRestartOnEveryPassAndKeepBookmarks) {
  boost::shared_ptr<EventCollector> collector(new PlainCollector);
  // The base RemoveUnusedBookmarks ignores both arguments, so a null storage is accepted.
  collector->RemoveUnusedBookmarks(config_, nullptr);
  collector->ConfigureAndStart(config_, SinkFactory(), queue_);
  LogCapture log;
  // Second pass on a started collector: the base Reconfigure returns false, which forces Stop,
  // Configure and Start.
  collector->ConfigureAndStart(config_, SinkFactory(), queue_);
  EXPECT_TRUE(log.Contains("Stopping plain"));
  EXPECT_TRUE(log.Contains("Started plain"));
  EXPECT_TRUE(collector->IsStarted());
  // The collector is owned by a boost::shared_ptr, so shared_from_this yields a pointer to the
  // same owner.
  EXPECT_EQ(collector->shared_from_this(), collector);
}

TEST_F(CollectorTest, SinkFactoryIsHandedToConfigure) {
  std::vector<std::wstring> asked;
  SinkFactory factory = [&asked](const std::wstring& session) {
    asked.push_back(session);
    return std::shared_ptr<EventCollector::EventSink>();
  };
  collector_->ConfigureAndStart(config_, factory, queue_);
  // The driver hands Configure the factory as given, and FakeCollector asks it for the one session
  // it names.
  EXPECT_EQ(asked, (std::vector<std::wstring>{L"apache"}));
  // The factory returned an empty pointer, which FakeCollector keeps as it is.
  EXPECT_FALSE(collector_->sink);
}

}  // namespace
