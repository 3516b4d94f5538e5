/*
 * Runs the recording commands: each reads its options, makes one call on context.service and
 * prints the result as JSON, except exportHandoff, which passes --output to the service and prints
 * nothing itself.
 */
#include "agent-tool/commands.h"

namespace sonvella::commands {

void list(CommandContext& context) {
  const auto& options = context.options;
  // The default of 25 equals the fallback in recordingsList, which keeps both front ends paging
  // alike.
  auto page = context.service->list(options.optional("--date"), parseLimit(options.optional("--limit"), 25),
                                    options.optional("--cursor"));
  printJson(page.toJson());
}

void get(CommandContext& context) {
  const auto& options = context.options;
  printJson(context.service->get(options.required("--id"), options.optional("--date")).toJson());
}

void exportRecording(CommandContext& context) {
  const auto& options = context.options;
  printJson(context.service->exportRecording(options.required("--id"), options.optional("--date")).toJson());
}

void exportHandoff(CommandContext& context) {
  const auto& options = context.options;
  context.service->exportHandoff(options.required("--output"), options.optional("--date"));
}

}  // namespace sonvella::commands
