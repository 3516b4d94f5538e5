#pragma once
// The SonvellaAgent command line: option pairs, dispatch, JSON output, errors on stderr.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-bridge/bridge_configuration.h"
#include "agent-bridge/service.h"
#include "foundation/option_pairs.h"
#include "foundation/standard_output.h"

namespace sonvella {

extern const char* const kUsageText;

class CommandOptions {
 public:
  // Pairs of "--name value"; a name without "--", without a value, or given twice is
  // invalidArgument with that name.
  static CommandOptions parse(const std::vector<std::string>& pairs);

  // Present and non-empty, else invalidArgument with the option name.
  std::string required(std::string_view name) const;
  std::optional<std::string> optional(std::string_view name) const;

 private:
  OptionPairs pairs_;
};

// What every command handler gets. `configuration` and `service` exist for service commands.
struct CommandContext {
  CommandOptions options;
  std::string executablePath;  // argv[0] as received
  std::optional<BridgeConfiguration> configuration;
  std::optional<BridgeService> service;
  std::optional<BridgeGrant> grant;  // `configure`: the existing grant of --client
};

// Base-10 integer with optional sign; anything else (empty, trailing characters) is `fallback`.
long long parseLimit(const std::optional<std::string>& value, long long fallback);

// Runs one invocation; returns the exit status.
int runCommandLine(const std::vector<std::string>& arguments);

}  // namespace sonvella
