// What the HTTP transport needs of the agent daemon: the agent id, the hash of the server-pushed
// configuration in force, the hand-over of new server configuration and a new agent id on the server's
// request. The agent daemon implements it; it must outlive every transport it is given to.
#pragma once

#include <string>

class AgentServices {
 public:
  virtual ~AgentServices() = default;

  // The agent id (part of every request path). Thread-safe.
  virtual std::wstring GetAgentUid() = 0;
  // The hash of the server-pushed configuration currently applied; empty when there is none. Thread-safe.
  virtual std::string GetConfigHash() = 0;
  // Stores configuration the server sent and has it applied; called on the transport's thread.
  virtual void OnServerConfig(const std::string& hash, const std::string& config) = 0;
  // Replaces the agent id with a new random one; later requests use it. Thread-safe.
  virtual void ResetAgentUid() = 0;
};
