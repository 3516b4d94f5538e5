// Commands whose operations this build does not provide yet; each fails with `unsupported`.
#include "agent-bridge/bridge_error.h"
#include "agent-tool/commands.h"

namespace sonvella::commands {
namespace {
// Throws before any command touches its context, so these commands need neither a service nor
// valid options.
[[noreturn]] void notYetAvailable() { throw BridgeError::unsupported(kNotYetAvailable); }
}  // namespace

// The parameter stays unnamed because nothing is read from it: a missing option is not reported,
// and the caller gets the unsupported error instead.
void catalog(CommandContext&) { notYetAvailable(); }
void renderBrief(CommandContext&) { notYetAvailable(); }
// Commands such as prepareModel, serve and list also have working definitions with the same
// signature, so a program can link only one of the two.
void prepareModel(CommandContext&) { notYetAvailable(); }
void modelStatus(CommandContext&) { notYetAvailable(); }
void configure(CommandContext&) { notYetAvailable(); }
void serve(CommandContext&) { notYetAvailable(); }
void list(CommandContext&) { notYetAvailable(); }
void get(CommandContext&) { notYetAvailable(); }
void exportRecording(CommandContext&) { notYetAvailable(); }
void transcribe(CommandContext&) { notYetAvailable(); }
void job(CommandContext&) { notYetAvailable(); }
void transcript(CommandContext&) { notYetAvailable(); }
void cancel(CommandContext&) { notYetAvailable(); }
void reconcile(CommandContext&) { notYetAvailable(); }
void exportHandoff(CommandContext&) { notYetAvailable(); }
void transcribeWorker(CommandContext&) { notYetAvailable(); }

}  // namespace sonvella::commands
