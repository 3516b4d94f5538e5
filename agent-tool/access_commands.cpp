/*
 * Turns the grant and revoke options into calls on an access controller opened on --state. Grant
 * either covers the whole library or splits a comma-separated list into a set first, then prints
 * the result as JSON; revoke prints nothing.
 */
#include <set>

#include "agent-bridge/access.h"
#include "agent-bridge/bridge_error.h"
#include "agent-tool/commands.h"

namespace sonvella::commands {

void grant(CommandContext& context) {
  const auto& options = context.options;
  bool allRecordings = options.optional("--scope") == std::optional<std::string>("library");
  std::set<std::string> recordingIDs;
  if (!allRecordings) {
    std::string list = options.required("--recordings");
    size_t start = 0;
    // For "a,,b" the empty middle piece is dropped. After a trailing comma start equals
    // list.size(), where substr still returns an empty piece.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!piece.empty()) recordingIDs.insert(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  AgentAccessController controller(options.required("--state"));
  printJson(controller.grant(options.required("--client"), allRecordings, recordingIDs).toJson());
}

void revoke(CommandContext& context) {
  AgentAccessController controller(context.options.required("--state"));
  controller.revoke(context.options.required("--client"));
}

}  // namespace sonvella::commands
