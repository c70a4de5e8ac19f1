/*
 * Collects log records in memory for tests. The constructor attaches a synchronous sink whose
 * backend turns each record into a CapturedLine, and the destructor detaches it, so only records
 * logged while the object lives are kept. The backend owns both the lines and the mutex that
 * guards them. Lines, Count, Contains and Clear all lock that same mutex, so they can run while
 * other threads are still logging.
 */
#include "common/utils/testing/log_capture.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "common/utils/text_conv.h"

namespace testing_util {

class LogCapture::Backend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  void consume(const boost::log::record_view& rec) {
    // Level -1 stays when the record has no Severity attribute.
    CapturedLine line{-1, {}, {}};
    if (auto sev = boost::log::extract<Logger::SeverityLevel>("Severity", rec)) line.level = *sev;
    if (auto msg = boost::log::extract<std::wstring>("Message", rec)) {
      line.message = WideToUtf8(*msg);
      // The first kLocationWidth bytes of the UTF-8 text are removed only when the message is at
      // least that long; a shorter message is kept whole.
      if (line.message.size() >= static_cast<std::size_t>(Logger::kLocationWidth)) {
        line.message.erase(0, Logger::kLocationWidth);
      }
    }
    if (auto suffix = boost::log::extract<std::wstring>("Suffix", rec)) line.suffix = WideToUtf8(*suffix);
    // The line is built before locking, so the mutex is held only for the push.
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }

  mutable std::mutex mutex;  // guards lines
  std::vector<CapturedLine> lines;
};

LogCapture::LogCapture() : backend_(boost::make_shared<Backend>()) {
  auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend_);
  boost::log::core::get()->add_sink(sink);
  // sink_ is stored type-erased; the destructor casts it back to the same sink type to remove it.
  sink_ = sink;
}

LogCapture::~LogCapture() {
  boost::log::core::get()->remove_sink(
      boost::static_pointer_cast<boost::log::sinks::synchronous_sink<Backend>>(sink_));
}

std::vector<CapturedLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  // Returns a copy taken under the lock, so records logged later do not change it.
  return backend_->lines;
}

bool LogCapture::Contains(const std::string& text) const { return Count(text) > 0; }

std::size_t LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  std::size_t n = 0;
  for (const auto& line : backend_->lines) {
    if (line.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  backend_->lines.clear();
}

}  // namespace testing_util
