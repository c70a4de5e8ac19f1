// A scripted updater for the update helper's tests: on the channel named by its argument it waits for the
// agent's package, asks the agent to stop, waits for the confirmation and reports the upgrade as
// completed. Prints each step; exits 0 when the exchange completed, 1 otherwise.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "common/ipc/message.h"
#include "common/ipc/update_channel.h"

namespace {

std::shared_ptr<IPC::Message> WaitFor(
    IPC::UpdateChannel& channel, const std::function<bool(const std::shared_ptr<IPC::Message>&)>& wanted) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::shared_ptr<IPC::Message> message;
    try {
      if (channel.Read(message) && message && wanted(message)) return message;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  IPC::UpdateChannel channel(IPC::UpdateChannelTiming{
      std::chrono::milliseconds(5000), std::chrono::milliseconds(0), std::chrono::milliseconds(0), nullptr});
  channel.Open(argv[1],
               IPC::UpdateChannel::kRead | IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);

  auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(WaitFor(channel, [](const auto& message) {
    auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(message);
    return update && update->GetStatus() == IPC::UpdateMessage::kDownloaded;
  }));
  if (!update) return 1;
  std::printf("package %s %s %d %s\n", update->GetVersion().c_str(), update->GetPath().c_str(),
              update->GetPackageType(), update->GetSender().c_str());
  channel.Remove();
  IPC::AgentStopMessage stop(boost::posix_time::second_clock::local_time() + boost::posix_time::seconds(10));
  stop.SetSender("updater");
  channel.Write(stop);

  if (!WaitFor(channel, [](const auto& message) {
        return std::dynamic_pointer_cast<IPC::AgentStoppedMessage>(message) != nullptr;
      })) {
    return 1;
  }
  std::printf("stopped\n");
  channel.Remove();
  IPC::UpdateMessage done(update->GetVersion(), update->GetPath(), update->GetPackageType(),
                          IPC::UpdateMessage::kCompleted);
  done.SetSender("updater");
  channel.Write(done);
  std::printf("completed\n");
  return 0;
}
