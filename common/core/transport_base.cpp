/*
 * Default members shared by transports: configuration always counts as changed, there is no
 * hostname, and connection info sits behind a mutex.
 */
#include "common/core/transport_base.h"

#include <boost/thread/lock_guard.hpp>

TransportBase::TransportBase(const std::shared_ptr<EventStats>& stats) : stats_(stats) {}

// Transports that do not override this are always reconfigured.
bool TransportBase::IsSameConfig(const Config&, const std::wstring&) const { return false; }

std::string TransportBase::GetHostname() const { return std::string(); }

void TransportBase::SetConnectionInfo(const std::wstring& info) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  connection_info_ = info;
}

std::wstring TransportBase::GetConnectionInfo() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return connection_info_;
}
