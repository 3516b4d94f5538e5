// Transcription tools of the MCP server. Until transcription jobs exist in this build they answer
// with the `unsupported` tool error; each becomes one call into the transcription coordinator,
// returning the job status document (or the transcript page for transcript_read).
#include "agent-bridge/bridge_error.h"
#include "agent-tool/mcp_tools.h"

namespace sonvella::mcp {

nlohmann::json transcriptionStart(BridgeService&, const ToolArguments&) {
  throw BridgeError::unsupported(kNotYetAvailable);
}

nlohmann::json transcriptionStatus(BridgeService&, const ToolArguments&) {
  throw BridgeError::unsupported(kNotYetAvailable);
}

nlohmann::json transcriptRead(BridgeService&, const ToolArguments&) {
  throw BridgeError::unsupported(kNotYetAvailable);
}

nlohmann::json transcriptionCancel(BridgeService&, const ToolArguments&) {
  throw BridgeError::unsupported(kNotYetAvailable);
}

}  // namespace sonvella::mcp
