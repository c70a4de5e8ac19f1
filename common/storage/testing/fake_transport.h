// Test helper: a transport that drains an EventQueue on its own thread the way the real transports do.
// Start installs the wake-up callback and starts the thread; the thread takes batches (giving back the
// one event that does not fit), hands each to a sender and acknowledges it, or rewinds after a failed
// send; Stop ends the thread and then clears the callback.
#pragma once

#include <boost/noncopyable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/transport_base.h"
#include "common/storage/event_queue.h"

namespace storage_test {

class FakeTransport : public TransportBase, private boost::noncopyable {
 public:
  // Called on the transport's thread with each batch: true delivers it, false fails it (resent later).
  typedef std::function<bool(const Event::List&)> Sender;

  FakeTransport(const std::shared_ptr<EventStats>& stats, std::size_t batchSize, Sender sender = Sender())
      : TransportBase(stats), batchSize_(batchSize), sender_(std::move(sender)) {}
  ~FakeTransport() override { Stop(); }

  std::wstring GetName() const override { return L"fake"; }
  void Configure(const Config&, const std::wstring&) override {}

  void Start(EventQueue* queue) override {
    queue_ = queue;
    stop_ = false;
    woken_ = true;  // a queue left over from an earlier run may hold events already
    queue_->SetNewEventsCallback([this] { Wake(); });
    thread_ = std::thread(&FakeTransport::Run, this);
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (queue_ != nullptr) queue_->ResetNewEventsCallback();
    queue_ = nullptr;
  }

  // Waits until at least count events have been delivered; false when the deadline passes first.
  bool WaitForDelivered(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return delivered_changed_.wait_for(lock, deadline, [&] { return delivered_.size() >= count; });
  }

  // The delivered events in delivery order.
  Event::List Delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }

  int Wakeups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakeups_;
  }

 private:
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
      ++wakeups_;
    }
    wake_.notify_all();
  }

  void Run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || woken_; });
        if (stop_) return;
        woken_ = false;
      }
      while (!Stopping() && queue_->HasEvents()) SendOneBatch();
    }
  }

  void SendOneBatch() {
    Event::List batch;
    while (Event::Ptr event = queue_->GetEvent()) {
      if (batch.size() == batchSize_) {
        queue_->UngetLastEvent();
        break;
      }
      batch.push_back(event);
    }
    if (batch.empty()) return;
    if (sender_ && !sender_(batch)) {
      queue_->Rewind();
      return;
    }
    queue_->RemoveOldEvents(batch.back()->GetId());
    stats_->AddSent(static_cast<std::uint32_t>(batch.size()));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_.insert(delivered_.end(), batch.begin(), batch.end());
    }
    delivered_changed_.notify_all();
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  const std::size_t batchSize_;
  const Sender sender_;
  EventQueue* queue_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable delivered_changed_;
  bool stop_ = false;
  bool woken_ = false;
  int wakeups_ = 0;
  Event::List delivered_;
};

}  // namespace storage_test
