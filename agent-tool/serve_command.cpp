#include "agent-bridge/bridge_error.h"
#include "agent-tool/commands.h"

namespace sonvella::commands {

void serve(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }

}  // namespace sonvella::commands
