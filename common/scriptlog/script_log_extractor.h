// Cutting the output of a running script into entries at an event marker.
//
// ScriptLogExtractor is the synchronous splitter: fed bytes, it hands every finished entry to its entries
// handler and holds an unfinished one (at most 16384 bytes) until more bytes or a flush arrive.
// AsyncLogExtractor reads one output stream on an I/O service, feeds the splitter and forces out an entry
// that stays unfinished longer than a deadline.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/regex.hpp>
#include <boost/thread/exceptions.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/utils/logger.h"

// Not thread-safe; one per stream.
class ScriptLogExtractor {
 public:
  typedef std::list<std::string> Entries;
  // Called with the entries of one Extract call, in output order; never with an empty list.
  typedef std::function<void(Entries&&)> EntriesHandler;

  static constexpr std::size_t kBufferSize = 16384;
  static constexpr std::size_t kMaxEntrySize = 16384;

  // Throws the regular-expression library's error for an invalid marker.
  ScriptLogExtractor(const std::string& marker, EntriesHandler handler);

  // Feeds size bytes (none for a null pointer or 0). With force, an open entry is emitted with what is held;
  // the bytes that follow continue it and become an entry of their own up to the next marker. A held partial
  // marker with no entry before it stays held for the next bytes to decide. Exceptions of the handler pass
  // out.
  void Extract(const char* data, std::size_t size, bool force);

  // Throws for an invalid marker and then changes nothing.
  void Reconfigure(const std::string& marker, EntriesHandler handler);

  // The entry of [begin, end): white space and control bytes trimmed at both ends, at most 16384 bytes, an
  // incomplete UTF-8 sequence at its end removed.
  static std::string MakeEntry(const char* begin, const char* end);

  std::size_t HeldCount() const { return held_; }

 private:
  // end, or the start of an incomplete UTF-8 sequence that ends [begin, end).
  static const char* CompleteUtf8End(const char* begin, const char* end);
  // The end of the longest piece from begin (which has at least 16384 bytes) that fits one entry, cut
  // between two UTF-8 characters.
  static const char* PieceEnd(const char* begin);
  // Appends [begin, end) as one entry, or as several when it is longer than one entry may be.
  static void Emit(const char* begin, const char* end, Entries& batch);

  void ExtractInto(const char* data, std::size_t size, bool force, Entries& batch);
  // Searches [search, begin + length) and moves begin, length and search past what it consumed.
  void Split(const char*& begin, std::size_t& length, const char*& search, Entries& batch);
  // Keeps the unconsumed bytes; an open entry that cannot grow (no room left) is emitted up to a held
  // partial marker, and bytes that still do not fit are dropped, so that every round makes progress.
  void Keep(const char* begin, std::size_t length, const char* search, Entries& batch);
  // Emits [begin, end) as an entry that the next bytes continue, and empties the buffer.
  void Flush(const char* begin, const char* end, Entries& batch);
  void Deliver(Entries& batch);

  boost::regex marker_;
  EntriesHandler handler_;
  char buffer_[kBufferSize];
  // The search copy of the text that Split searches, when that needs one (line_ends.h).
  std::string search_copy_;
  std::size_t held_ = 0;
  std::size_t search_ = 0;
  bool line_start_ = true;
  // The next unconsumed byte continues an entry already handed over (flushed, or cut at the size limit),
  // so the bytes up to the next marker form an entry of their own instead of being discarded.
  bool continued_ = false;
};

// Reads one stream (a boost::asio::posix::stream_descriptor) until it fails or ends; then flushes, posts
// the close handler once to the I/O service and stays idle. Completions run through a strand of its own.
// The owner may destroy it from any thread at any time: the destructor cancels the pending operations and
// does not wait; a handler that is still running finishes on state that it keeps alive and never touches
// the stream again. The stream must outlive the extractor object (not its handlers).
//
// A handler blocked in the entries handler on a boost::thread interruption point ends the reading of the
// stream when its thread is interrupted (the close handler is posted).
template <typename Stream>
class AsyncLogExtractor {
 public:
  typedef std::function<void()> CloseHandler;

  static constexpr std::chrono::microseconds kMinDeadline{100000};
  static constexpr std::chrono::microseconds kDefaultDeadline{300000};

  AsyncLogExtractor(boost::asio::io_service& service, Stream& stream, const std::string& marker,
                    ScriptLogExtractor::EntriesHandler entries, CloseHandler close,
                    std::chrono::microseconds deadline)
      : core_(std::make_shared<Core>(service, stream, marker, std::move(entries), std::move(close),
                                     std::max(deadline, kMinDeadline))) {
    StartRead(core_);
  }

  virtual ~AsyncLogExtractor() {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->stopped = true;
    boost::system::error_code ignored;
    core_->timer.cancel(ignored);
    core_->stream.cancel(ignored);
  }

  AsyncLogExtractor(const AsyncLogExtractor&) = delete;
  AsyncLogExtractor& operator=(const AsyncLogExtractor&) = delete;

  // Takes effect through the strand, between two completions; returns at once.
  void Reconfigure(const std::string& marker, ScriptLogExtractor::EntriesHandler entries) {
    std::shared_ptr<Core> core = core_;
    core->strand.post([core, marker, entries]() mutable {
      try {
        core->extractor.Reconfigure(marker, std::move(entries));
      } catch (const std::exception& e) {
        LOG_ERROR(L"Cannot apply the new event marker: " << e.what());
      }
    });
  }

 private:
  struct Core {
    Core(boost::asio::io_service& service, Stream& stream, const std::string& marker,
         ScriptLogExtractor::EntriesHandler entries, CloseHandler close, std::chrono::microseconds deadline)
        : service(service),
          strand(service),
          stream(stream),
          extractor(marker, std::move(entries)),
          close(std::move(close)),
          deadline(deadline),
          timer(service) {}

    boost::asio::io_service& service;
    boost::asio::io_service::strand strand;
    Stream& stream;
    ScriptLogExtractor extractor;  // used only through the strand
    CloseHandler close;
    const std::chrono::microseconds deadline;
    std::mutex mutex;  // guards stopped and every use of stream and timer
    bool stopped = false;
    std::uint64_t deadline_generation = 0;  // used only through the strand
    boost::asio::steady_timer timer;
    char buffer[ScriptLogExtractor::kBufferSize];
  };

  static bool IsStopped(Core& core) {
    std::lock_guard<std::mutex> lock(core.mutex);
    return core.stopped;
  }

  static void StartRead(const std::shared_ptr<Core>& core) {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->stopped) return;
    core->stream.async_read_some(
        boost::asio::buffer(core->buffer, sizeof(core->buffer)),
        core->strand.wrap([core](const boost::system::error_code& error, std::size_t bytes) {
          OnRead(core, error, bytes);
        }));
  }

  static void OnRead(const std::shared_ptr<Core>& core, const boost::system::error_code& error,
                     std::size_t bytes) {
    if (error == boost::asio::error::operation_aborted) {
      LOG_DEBG2(L"Pipe read error: boost::asio::error::operation_aborted");
      return;
    }
    if (IsStopped(*core)) return;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      boost::system::error_code ignored;
      core->timer.cancel(ignored);
    }
    if (error) {
      LOG_DEBG2(L"Pipe read error: " << error.message());
      Feed(core, bytes, true);
      PostClose(core);
      return;
    }
    LOG_DEBG2(L"Async read completed with " << bytes << L" bytes of read data");
    if (!Feed(core, bytes, false)) {
      PostClose(core);
      return;
    }
    StartRead(core);
    if (core->extractor.HeldCount() == 0) return;
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->stopped) return;
    const std::uint64_t generation = ++core->deadline_generation;
    core->timer.expires_after(core->deadline);
    core->timer.async_wait(core->strand.wrap(
        [core, generation](const boost::system::error_code& error) { OnDeadline(core, generation, error); }));
  }

  static void OnDeadline(const std::shared_ptr<Core>& core, std::uint64_t generation,
                         const boost::system::error_code& error) {
    if (error || IsStopped(*core)) return;
    // A wait that expired just before a read completed is already queued and cannot be cancelled.
    if (generation != core->deadline_generation) return;
    LOG_DEBG2(L"Deadline timeout expired. Forcing log extraction for " << core->extractor.HeldCount()
                                                                       << L" bytes");
    if (!Feed(core, 0, true)) PostClose(core);
  }

  // False when the thread was interrupted inside the entries handler: reading ends.
  static bool Feed(const std::shared_ptr<Core>& core, std::size_t bytes, bool force) {
    try {
      core->extractor.Extract(bytes > 0 ? core->buffer : nullptr, bytes, force);
    } catch (const boost::thread_interrupted&) {
      LOG_WARNG(L"Reading of script output interrupted");
      return false;
    } catch (const std::exception& e) {
      LOG_ERROR(L"Reading of script output failed: " << e.what());
      return false;
    }
    return true;
  }

  static void PostClose(const std::shared_ptr<Core>& core) {
    if (core->close) core->service.post(core->close);
  }

  std::shared_ptr<Core> core_;
};

template <typename Stream>
constexpr std::chrono::microseconds AsyncLogExtractor<Stream>::kMinDeadline;
template <typename Stream>
constexpr std::chrono::microseconds AsyncLogExtractor<Stream>::kDefaultDeadline;
