#pragma once
#include <filesystem>
#include <optional>

namespace sonvella {

// The folders and executable every agent-facing operation works with.
struct BridgeConfiguration {
  std::filesystem::path libraryRoot;  // read only by the bridge
  std::filesystem::path stateRoot;    // grants, credentials, jobs, locks, the speech model
  std::optional<std::filesystem::path> assetsRoot;     // holds skills/daily-audio-brief
  std::optional<std::filesystem::path> executableURL;  // SonvellaAgent itself
};

}  // namespace sonvella
