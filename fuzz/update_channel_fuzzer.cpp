// The update-channel records: the bytes are the channel file; every record in it is read (each message
// type's payload reader included) until the channel is empty or refuses what it holds. Each payload is
// also handed to every message type directly.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/ipc/message.h"
#include "common/ipc/update_channel.h"

namespace {

const std::string& ChannelPath() {
  static const std::string path = "/tmp/norvane-fuzz-channel-" + std::to_string(::getpid()) + ".dat";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(ChannelPath(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static IPC::UpdateChannel* channel = [] {
    auto* opened = new IPC::UpdateChannel();
    opened->Open(ChannelPath(), IPC::UpdateChannel::kRead | IPC::UpdateChannel::kBlocking);
    // The channel file and its semaphore go with the run.
    std::atexit([] {
      std::remove(ChannelPath().c_str());
      IPC::UpdateChannel::RemoveSemaphore(ChannelPath());
    });
    return opened;
  }();
  for (int i = 0; i < 8; ++i) {
    try {
      std::shared_ptr<IPC::Message> message;
      if (!channel->Read(message) || !message) break;
    } catch (const std::exception&) {
      break;
    }
  }
  const std::shared_ptr<IPC::Message> messages[] = {UpdateMessageFactory().Create(),
                                                    AgentStopMessageFactory().Create(),
                                                    AgentStoppedMessageFactory().Create()};
  for (const auto& message : messages) {
    try {
      message->Deserialize(bytes);
      message->Serialize();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
