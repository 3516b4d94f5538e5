#pragma once
// The agent-facing operations for one client. Creating a service touches no file; every
// operation proves the client afresh from its credential file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent-bridge/access.h"
#include "agent-bridge/bridge_configuration.h"
#include "agent-bridge/export.h"
#include "agent-bridge/library.h"
#include "agent-bridge/recordings.h"

namespace sonvella {

class BridgeService {
 public:
  BridgeService(BridgeConfiguration configuration, std::string clientID, std::filesystem::path credentialURL)
      : configuration_(std::move(configuration)),
        clientID_(std::move(clientID)),
        credentialURL_(std::move(credentialURL)),
        library_(configuration_.libraryRoot),
        access_(configuration_.stateRoot) {}

  // Proves the client; with a recording ID also checks the scope and the library's tombstone.
  BridgeGrant authorizeRecording(std::optional<std::string_view> recordingID = std::nullopt) const;

  // One page of the granted recordings, optionally of one day ("YYYY-MM-DD"); the cursor is
  // bound to a digest of the whole filtered list. invalidArgument for a limit outside 1...100,
  // a malformed day or a stale, foreign or corrupt cursor.
  BridgeRecordingPage list(const std::optional<std::string>& day, long long limit,
                           const std::optional<std::string>& cursor) const;

  // One granted recording with verified audio and its day coverage (of `day` when given);
  // the grant is checked again after the read.
  BridgeRecording get(std::string_view recordingID, const std::optional<std::string>& day) const;

  // `get`, then the skill folder of assetsRoot, then the grant once more; the recording's errors
  // come first and keep the skill folder unread.
  BridgeRecordingExport exportRecording(std::string_view recordingID, const std::optional<std::string>& day) const;

  // Writes a new handoff folder at `destination` with every readable recording (of `day` when
  // given), assembled in a hidden staging folder beside it and moved into place only when
  // complete and still authorized. On failure nothing is left behind.
  void exportHandoff(const std::filesystem::path& destination, const std::optional<std::string>& day) const;

  const BridgeConfiguration& configuration() const { return configuration_; }
  const std::string& clientID() const { return clientID_; }
  const std::filesystem::path& credentialURL() const { return credentialURL_; }
  const AgentAccessController& access() const { return access_; }
  const BridgeLibrary& library() const { return library_; }

 private:
  BridgeConfiguration configuration_;
  std::string clientID_;
  std::filesystem::path credentialURL_;
  BridgeLibrary library_;
  AgentAccessController access_;
};

}  // namespace sonvella
