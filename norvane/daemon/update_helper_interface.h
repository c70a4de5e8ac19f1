// The agent's side of self-update as the daemon drives it: created while [update] auto_update is on,
// started and configured by every configuration pass, stopped with the agent. The program registers a
// creator; without one the daemon uses a helper that does nothing.
#pragma once

#include <boost/filesystem/path.hpp>
#include <functional>
#include <memory>

class Config;
class DbStorage;

// The handler through which the server API transport reports new versions and downloads to the update
// logic. Opaque to the daemon: it only passes it from the helper to the transport creators.
class TransportUpdateHandler;
typedef std::shared_ptr<TransportUpdateHandler> UpdateHandlerPtr;

// Called only from the daemon's configuration passes and its stop, one call at a time.
class UpdateHelperInterface {
 public:
  virtual ~UpdateHelperInterface() = default;

  // Called once, right after creation. `store` is the default store; it outlives the helper's run.
  virtual void Start(const std::shared_ptr<DbStorage>& store, const Config& config) = 0;
  // Called on every pass while auto update stays on, the first one included.
  virtual void Configure(const std::shared_ptr<DbStorage>& store, const Config& config) = 0;
  // Ends the helper's work; the object stays until the daemon goes.
  virtual void Stop() = 0;
  // The handler handed to new server API transports; may be empty.
  virtual UpdateHandlerPtr GetUpdateHandler() = 0;
};

// Makes a helper on the update channel file ("update.dat" in the data directory).
typedef std::function<std::shared_ptr<UpdateHelperInterface>(const boost::filesystem::path& channelFile)>
    UpdateHelperCreator;

// A helper that does nothing, for a program built without self-update.
class NoUpdateHelper : public UpdateHelperInterface {
 public:
  void Start(const std::shared_ptr<DbStorage>&, const Config&) override {}
  void Configure(const std::shared_ptr<DbStorage>&, const Config&) override {}
  void Stop() override {}
  UpdateHandlerPtr GetUpdateHandler() override { return UpdateHandlerPtr(); }
};
