// Test helper program: delivers what an event store holds through the HTTP transport, then exits 0.
// Usage: cfapi_delivery_child STORE PORT. Run (and killed) by the transport's tests to check what a
// restarted agent sends again.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/cfapi/cfapi_transport.h"
#include "common/cfapi/testing/fake_agent.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/utils/pause_gate.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto stats = std::make_shared<EventStats>(60000, 5000);
  PauseGate gate;
  auto store = std::make_shared<DbStorage>(argv[1]);
  store->Init();
  EventQueue queue(store, stats, &gate);
  testing_util::FakeAgentServices agent;
  CFApiTransport transport(stats, std::string(argv[1]) + ".cert", true, nullptr, &agent);
  ConnectionOptions options;
  options.host_name = "127.0.0.1";
  options.port = std::atoi(argv[2]);
  options.ssl = false;
  transport.ConfigureOptions(options);
  transport.Start(&queue);
  for (;;) {
    Event::List left;
    store->GetEvents(0, 1, left);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  transport.Stop();
  return 0;
}
