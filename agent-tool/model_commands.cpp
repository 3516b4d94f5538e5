#include "agent-bridge/bridge_error.h"
#include "agent-tool/commands.h"

namespace sonvella::commands {

void prepareModel(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }
void modelStatus(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }

}  // namespace sonvella::commands
