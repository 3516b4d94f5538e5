/*
 * Prints the agent catalog as one JSON array, or the connection instructions for one agent.
 */
#include "agent-bridge/catalog.h"
#include "agent-tool/commands.h"

namespace sonvella::commands {

void catalog(CommandContext&) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& adapter : agentCatalog()) entries.push_back(adapter.toJson());
  printJson(entries);
}

// Relies on dispatch having filled configuration and grant, since both are dereferenced here.
void configure(CommandContext& context) {
  std::string agentID = context.options.required("--agent");
  writeStdout(connectionInstructions(agentID, *context.configuration, *context.grant) + "\n");
}

}  // namespace sonvella::commands
