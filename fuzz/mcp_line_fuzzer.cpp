// One line from a client through the MCP server's message handler, over an empty library the
// client may read. Every answer is one line of valid JSON.
#include "agent-tool/mcp_server.h"
#include "foundation/json_decode.h"
#include "fuzz/fuzz_support.h"

using namespace sonvella;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::grantLibrary("fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BridgeMCPServer server(BridgeService(
      BridgeConfiguration{fuzzing::libraryFolder(), fuzzing::stateFolder(), std::nullopt, std::nullopt}, "fuzz",
      fuzzing::credentialOf("fuzz")));
  std::string_view line = fuzzing::bytesOf(data, size);
  if (line.find('\n') != std::string_view::npos) return -1;  // the server splits lines first
  auto answer = server.handleMessage(line);
  if (!answer) return 0;
  if (answer->find('\n') != std::string::npos) fuzzing::propertyBroken("answer spans lines");
  try {
    parseJson(*answer);
  } catch (const JsonDecodingError&) {
    fuzzing::propertyBroken("answer is not JSON");
  }
  return 0;
}
