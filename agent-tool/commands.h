/*
 * Declares the command handlers, which share one signature so that dispatch can keep them in
 * tables of function pointers; configure is the one it calls directly.
 */
#pragma once
// One handler per command; each prints its own output and throws on failure.
#include "agent-tool/command_line.h"

namespace sonvella::commands {

void catalog(CommandContext& context);
void renderBrief(CommandContext& context);
void prepareModel(CommandContext& context);
void modelStatus(CommandContext& context);
void transcribeLibrary(CommandContext& context);
void grant(CommandContext& context);
void revoke(CommandContext& context);
// Entered with configuration and grant set, but without a service.
void configure(CommandContext& context);

// From here on, dispatch enters the handlers with context.service already built.
void serve(CommandContext& context);
void list(CommandContext& context);
void get(CommandContext& context);
void exportRecording(CommandContext& context);
void transcribe(CommandContext& context);
void job(CommandContext& context);
void transcript(CommandContext& context);
void cancel(CommandContext& context);
void reconcile(CommandContext& context);
void exportHandoff(CommandContext& context);
void transcribeWorker(CommandContext& context);

}  // namespace sonvella::commands
