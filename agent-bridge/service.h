#pragma once
// The agent-facing operations for one client. Creating a service touches no file; every
// operation proves the client afresh from its credential file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent-bridge/access.h"
#include "agent-bridge/bridge_configuration.h"

namespace sonvella {

class BridgeService {
 public:
  BridgeService(BridgeConfiguration configuration, std::string clientID, std::filesystem::path credentialURL)
      : configuration_(std::move(configuration)),
        clientID_(std::move(clientID)),
        credentialURL_(std::move(credentialURL)),
        access_(configuration_.stateRoot) {}

  // Proves the client; with a recording ID also checks the scope and the library's tombstone.
  BridgeGrant authorizeRecording(std::optional<std::string_view> recordingID = std::nullopt) const;

  const BridgeConfiguration& configuration() const { return configuration_; }
  const std::string& clientID() const { return clientID_; }
  const std::filesystem::path& credentialURL() const { return credentialURL_; }
  const AgentAccessController& access() const { return access_; }

 private:
  BridgeConfiguration configuration_;
  std::string clientID_;
  std::filesystem::path credentialURL_;
  AgentAccessController access_;
};

}  // namespace sonvella
