/*
 * Drives a collector through its configuration passes: a started collector is first offered
 * Reconfigure, and only when that declines or throws is it stopped, configured and started afresh.
 * The started flag is cleared only in StopLogged and set only after a Start that returned.
 */
#include "common/core/collector.h"

#include <exception>

#include "common/utils/logger.h"

void EventCollector::RemoveUnusedBookmarks(const Config&, DbStorage*) {}

bool EventCollector::Reconfigure(const Config&, const SinkFactory&) { return false; }

bool EventCollector::StopLogged() {
  const std::wstring name = GetName();
  // Cleared before Stop so that a throwing Stop still leaves the collector counted as stopped;
  // later calls then never stop it twice.
  started_ = false;
  LOG_TRACE(L"Stopping " << name);
  try {
    Stop();
  } catch (const std::exception& e) {
    LOG_ERROR(L"EXCEPTION on collector stop: " << e.what());
    return false;
  }
  LOG_TRACE(L"Stopped " << name);
  return true;
}

void EventCollector::ConfigureAndStart(const Config& config, const SinkFactory& sinkFactory,
                                       EventQueue* queue) {
  const std::wstring name = GetName();
  LOG_TRACE(L"ConfigureAndStart invoked for collector: " << name);

  if (started_) {
    LOG_TRACE(L"Collector " << name << L" already started, trying to reconfigure");
    // Stays false when Reconfigure throws, so an exception takes the same restart path as a
    // refusal.
    bool reconfigured = false;
    try {
      reconfigured = Reconfigure(config, sinkFactory);
    } catch (const std::exception& e) {
      LOG_ERROR(L"EXCEPTION on collector reconfigure: " << e.what() << L" Try to stop collector.");
    }
    if (reconfigured) {
      LOG_TRACE(L"Reconfiguration of " << name << L" is done");
      return;
    }
    // A failed Stop ends the pass without configuring; the next pass then begins at Configure.
    if (!StopLogged()) return;
  }

  LOG_TRACE(L"Configuring " << name);
  try {
    Configure(config, sinkFactory);
  } catch (const std::exception& e) {
    LOG_ERROR(L"EXCEPTION on collector configure: " << e.what());
    return;
  }
  LOG_TRACE(L"Configuration of " << name << L" is done");

  LOG_TRACE(L"Starting " << name);
  try {
    Start(queue);
  } catch (const std::exception& e) {
    LOG_ERROR(L"EXCEPTION on collector start: " << e.what());
    return;
  }
  // Reached only when Configure and Start both returned.
  started_ = true;
  LOG_TRACE(L"Started " << name);
}

void EventCollector::StopIfStarted() {
  if (!started_) return;
  StopLogged();
}
