#include "agent-bridge/service.h"

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "foundation/files.h"

namespace sonvella {

BridgeGrant BridgeService::authorizeRecording(std::optional<std::string_view> recordingID) const {
  BridgeGrant grant = access_.authorize(clientID_, credentialURL_);
  if (!recordingID) return grant;
  std::string id = normalizeRecordingOrJobID(*recordingID);
  if (!grant.scope.allows(id)) throw BridgeError(BridgeError::Case::notAuthorized);
  auto tombstone = containedFileURL("deletions/" + id + ".json", configuration_.libraryRoot, false);
  if (files::existsNoFollow(tombstone)) throw BridgeError(BridgeError::Case::missingRecording);
  return grant;
}

}  // namespace sonvella
