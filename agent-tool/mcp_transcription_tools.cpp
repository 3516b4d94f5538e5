// Transcription tools of the MCP server: each is one call into the transcription coordinator,
// returning the job status document (or the transcript page for transcript_read).
#include "agent-tool/mcp_tools.h"
#include "agent-tool/worker_transcriber.h"

namespace sonvella::mcp {

nlohmann::json transcriptionStart(BridgeService& service, const ToolArguments& arguments) {
  std::string recordingID = arguments.requiredString("recordingID");
  return jobStatusDocument(makeAgentCoordinator(service)->startJob(recordingID));
}

nlohmann::json transcriptionStatus(BridgeService& service, const ToolArguments& arguments) {
  std::string jobID = arguments.requiredString("jobID");
  return jobStatusDocument(makeAgentCoordinator(service)->jobStatus(jobID));
}

nlohmann::json transcriptRead(BridgeService& service, const ToolArguments& arguments) {
  std::string jobID = arguments.requiredString("jobID");
  auto cursor = arguments.optionalString("cursor");
  long long limit = arguments.limit(100);
  return makeAgentCoordinator(service)->readTranscript(jobID, cursor, limit).toJson();
}

nlohmann::json transcriptionCancel(BridgeService& service, const ToolArguments& arguments) {
  std::string jobID = arguments.requiredString("jobID");
  return jobStatusDocument(makeAgentCoordinator(service)->cancelJob(jobID));
}

}  // namespace sonvella::mcp
