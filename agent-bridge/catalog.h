#pragma once
// The fixed catalog of agent clients, the configuration snippet that connects a supported client
// to `SonvellaAgent serve`, and the brief task text handed to agents.
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-bridge/access.h"
#include "agent-bridge/bridge_configuration.h"

namespace sonvella {

struct AgentAdapter {
  std::string id;
  std::string name;
  std::string entry;
  std::string connection;  // "stdio", "local-project" or "attachment"
  bool firstRelease = false;
  std::string documentationURL;
  std::string verification;
  std::string caveat;

  bool operator==(const AgentAdapter&) const = default;
  nlohmann::json toJson() const;
};

// All 22 entries in catalog order.
std::span<const AgentAdapter> agentCatalog();

// The entry whose id equals `agentID` exactly; invalidArgument "unknown agent" otherwise.
const AgentAdapter& lookupAgentAdapter(std::string_view agentID);

// What each stdio client of the first release reads to start `serve` for the grant's client: the
// TOML block (codex), the `claude mcp add` command line (claude-code), the `mcp` object of
// opencode.json (opencode), and the `mcpServers` JSON for the others. Other clients fail with
// the catalog's fixed errors.
std::string connectionInstructions(std::string_view agentID, const BridgeConfiguration& configuration,
                                   const BridgeGrant& grant);

// The prompt asking an agent for a daily brief of these recordings (or of `day`).
std::string briefTaskText(const std::vector<std::string>& recordingIDs, const std::optional<std::string>& day);

}  // namespace sonvella
