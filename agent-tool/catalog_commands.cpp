#include "agent-bridge/bridge_error.h"
#include "agent-tool/commands.h"

namespace sonvella::commands {

void catalog(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }
void configure(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }

}  // namespace sonvella::commands
