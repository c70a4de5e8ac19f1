// The part of the HTTP transport ("cfapi") that does not depend on the agent: it holds the destination's
// ConnectionOptions, owns the server API client (CurlConnection), tracks whether the connection is
// established or was lost, and packs queued events into JSON batches that it posts to the ingestion API,
// adapting the batch size to what the server and the network accept. CFApiTransport derives from it and
// runs the control thread that calls DoSendJob.
//
// Configure and IsSameConfig run on the configuration thread; DoSendJob, the connection's callbacks and
// the batch-size operations run on the control thread only. The transport lock guards the options and the
// control thread's decisions.
#pragma once

#include <atomic>
#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/cfapi/api_records.h"
#include "common/cfapi/curl_connection.h"
#include "common/core/event.h"
#include "common/core/transport_base.h"
#include "common/transport/connection_options.h"

class EventQueueBase;

class CFApiTransportBase : public TransportBase, private boost::noncopyable {
 public:
  static constexpr std::uint64_t kMaxBatchSize = 1021952;
  static constexpr std::uint64_t kInitialBatchSize = kMaxBatchSize / 3;
  static constexpr std::uint64_t kMinBatchSize = 100352;
  static constexpr std::int32_t kPlainPort = 9000;
  static constexpr std::int32_t kTlsPort = 9543;

  CFApiTransportBase(const std::shared_ptr<EventStats>& stats, const std::string& cert_dir,
                     CFApiTiming timing = CFApiTiming());
  ~CFApiTransportBase() override;

  std::wstring GetName() const override { return L"cfapi"; }
  // Reads the destination's options (ports 9000 and 9543) and creates the connection. Must not run while
  // the control thread runs.
  void Configure(const Config& config, const std::wstring& server_section) override;
  // Configure with options already read, for a caller that holds a destination's ConnectionOptions.
  void ConfigureOptions(const ConnectionOptions& options);
  // Takes a changed "reconnect" over at once; true when the rest of the options is unchanged.
  bool IsSameConfig(const Config& config, const std::wstring& server_section) const override;
  std::string GetHostname() const override;

  // The agent id put into request paths; called on the control thread.
  virtual std::wstring GetAgentId() = 0;

  // The batch limits; readable from any thread.
  std::uint64_t GetCurrentBatchSize() const { return current_batch_size_.load(); }
  std::uint64_t GetMaxBatchSize() const { return max_batch_size_.load(); }

 protected:
  // Replaces the connection; reports a deprecated API seen by the old one.
  void CreateConnection();
  void OnConnectionStateChanged(CurlConnection::State state);
  void OnEventsIngested(std::int64_t last_id, std::int64_t sent, std::int64_t ingested);
  // Builds and posts one batch. Events taken but not delivered are always handed out again. Throws
  // std::runtime_error when the server refuses the batch with 403 or 404, and lets thread interruption
  // through.
  void DoSendJob();
  // A pass of the control loop ended in an exception: the reconnection waits as after a failed batch (at
  // least 5 seconds), and longer while passes keep failing.
  void BackOffForFailedPass();
  void DecreaseBatchSize(std::uint64_t bytes);
  void IncreaseBatchSize(std::uint64_t bytes);

  // Steady clock in milliseconds.
  static std::int64_t NowMs();
  // The file that pins the server's certificate; empty without TLS. Takes the transport lock.
  std::string PinFilePath() const;
  // What tells one state of a file from another: it changes when the file is created, removed, replaced
  // or written. Empty for an empty path.
  static std::string FileState(const std::string& path);

  const CFApiTiming timing_;
  std::unique_ptr<CurlConnection> connection_;
  const std::string cert_dir_;

  mutable boost::mutex mutex_;  // the transport lock
  // Guarded by mutex_; IsSameConfig writes the reconnection minutes into it.
  mutable ConnectionOptions options_;
  boost::condition_variable connect_signal_;

  // Control-thread state.
  std::int64_t backoff_multiplier_ = 1;
  // Set while the server keeps refusing batches (403, 404, other 4xx) or failing them (500 and above but
  // 503, replies not from the API): only a delivered batch resets the back-off then, so that the server is
  // not asked again at once after each status report, and the back-off grows while the failures go on.
  bool refusing_ = false;
  // Set when a pass of the control loop ended in an exception, until a later connection has lasted a status
  // period without one: neither a status report nor a delivered batch resets the back-off meanwhile, so
  // that it grows while passes keep failing.
  bool pass_failed_ = false;
  EventQueueBase* queue_ = nullptr;
  std::int64_t send_pause_ = 0;
  std::int64_t last_send_time_ = 0;
  std::int64_t last_status_time_ = 0;
  std::int64_t last_connect_time_ = 0;
  bool connection_lost_ = false;
  bool connection_established_ = false;
  std::atomic<std::uint64_t> max_batch_size_{kMaxBatchSize};
  std::atomic<std::uint64_t> current_batch_size_{kInitialBatchSize};
  std::int32_t growth_counter_ = 0;
  // After a reply not from the API, or a refusal by the server that would have given up a batch of one
  // event, batches hold at most event_cap_ events (0: no limit) until the event with id cap_until_id_ (the
  // last of the refused batch) is through: each such reply cuts the batch to a third of its events, so that
  // an event the server cannot take ends up alone.
  std::int64_t event_cap_ = 0;
  EventId cap_until_id_ = 0;
  // The event that such replies refuse while it travels alone: since when (steady clock, when its first
  // refused batch left) and how many times.
  EventId lone_id_ = 0;
  std::int64_t lone_since_ = 0;
  std::int32_t lone_attempts_ = 0;

 private:
  // Takes the next event for the batch, waiting up to 100 ms from the batch start for one to arrive.
  Event::Ptr NextEvent(std::int64_t batch_start);
  void LogLimits(std::int64_t count, std::uint64_t running_size, std::int64_t elapsed) const;
  // Gives up an event that can never be sent; only valid while it is the first unacknowledged event.
  void DropFirstEvent(const Event::Ptr& event);
  // A 500 and above but 503, or a reply not from the API: the reconnection waits at least 5 seconds, and
  // longer while such failures go on.
  void BackOffForServerError();
  // Batches hold at most a third of count events (at least one) until the event last_id is through.
  void LimitBatchEvents(EventId last_id, std::int64_t count);
  // A batch of count events up to last_id, sent at sent_at, drew a reply not from the API: limits the
  // events of the next batches. True when the batch is one event that has failed so for ten minutes and at
  // least four times: it is then given up (acknowledged and counted as dropped).
  bool OnReplyNotFromApi(EventId last_id, std::int64_t count, std::int64_t sent_at);
  // The events up to last_id are delivered or given up.
  void OnEventsThrough(EventId last_id);
};
