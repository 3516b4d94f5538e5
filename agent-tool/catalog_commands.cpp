#include "agent-bridge/bridge_error.h"
#include "agent-bridge/catalog.h"
#include "agent-tool/commands.h"

namespace sonvella::commands {

void catalog(CommandContext&) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& adapter : agentCatalog()) entries.push_back(adapter.toJson());
  printJson(entries);
}

void configure(CommandContext& context) {
  const BridgeConfiguration& configuration = *context.configuration;
  std::string clientID = context.options.required("--client");
  AgentAccessController access(configuration.stateRoot);
  std::optional<BridgeGrant> grant;
  for (auto& candidate : access.grants()) {
    if (candidate.clientID == clientID) {
      grant = std::move(candidate);
      break;
    }
  }
  if (!grant) throw BridgeError(BridgeError::Case::notAuthorized);
  std::string agentID = context.options.required("--agent");
  writeStdout(connectionInstructions(agentID, configuration, *grant) + "\n");
}

}  // namespace sonvella::commands
