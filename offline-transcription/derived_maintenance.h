#pragma once
// What the state folder keeps only while its recordings exist: job folders and stored transcripts.
#include <optional>
#include <string>

#include "agent-bridge/bridge_configuration.h"

namespace sonvella {

// Removes the job folders of recordings whose deletion tombstone exists, and stored transcripts
// whose audio no recording of the library has, or that another fingerprint than `current`
// (when given) made. Runs under the state folder's maintenance lock.
void runDerivedMaintenance(const BridgeConfiguration& configuration,
                           const std::optional<std::string>& currentFingerprint = std::nullopt);

}  // namespace sonvella
