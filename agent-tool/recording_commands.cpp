#include "agent-bridge/bridge_error.h"
#include "agent-tool/commands.h"

namespace sonvella::commands {

void list(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }
void get(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }
void exportRecording(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }
void exportHandoff(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }

}  // namespace sonvella::commands
