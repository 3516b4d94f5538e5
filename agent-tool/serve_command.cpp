#include <unistd.h>

#include "agent-tool/commands.h"
#include "agent-tool/mcp_server.h"
#include "foundation/process.h"

namespace sonvella::commands {

void serve(CommandContext& context) {
  // A client that goes away must end the server with an error, not a signal.
  ignoreBrokenPipes();
  BridgeMCPServer server(*context.service);
  server.run(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace sonvella::commands
