/*
 * Checks that --input and --output are both present, then leaves the whole rendering to
 * BriefRenderer::renderBriefFile.
 */
#include "agent-tool/commands.h"
#include "brief-renderer/brief_page.h"

namespace sonvella::commands {

void renderBrief(CommandContext& context) {
  std::string input = context.options.required("--input");
  std::string output = context.options.required("--output");
  BriefRenderer::renderBriefFile(input, output);
}

}  // namespace sonvella::commands
