#include "agent-bridge/bridge_error.h"
#include "agent-tool/commands.h"

namespace sonvella::commands {

void transcribe(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }
void job(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }
void transcript(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }
void cancel(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }
void reconcile(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }
void transcribeWorker(CommandContext&) { throw BridgeError::unsupported(kNotYetAvailable); }

}  // namespace sonvella::commands
