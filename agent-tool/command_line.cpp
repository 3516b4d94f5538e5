/*
 * Takes the argument vector to one command handler and turns the outcome into an exit status.
 * Control runs from runCommandLine to dispatch, which parses the options and then tries help, the
 * local table, configure and the service table in that order. Each stage asks for more options and
 * fills more of the shared CommandContext, so a handler's place in this order decides what it may
 * use. A standard exception from any stage ends as one line on stderr and status 1.
 */
#include "agent-tool/command_line.h"

#include <charconv>
#include <exception>

#include "agent-bridge/bridge_error.h"
#include "agent-tool/commands.h"
#include "foundation/files.h"
#include "foundation/json_writer.h"
#include "foundation/text.h"

namespace sonvella {
namespace fs = std::filesystem;

const char* const kUsageText =
    "SonvellaAgent — native local audio tools\n"
    "serve | list | get | export | transcribe | job | transcript | cancel\n"
    "  --library PATH --state PATH --client ID --credential PATH\n"
    "get/export/transcribe --id RECORDING_UUID; job/cancel --id JOB_UUID\n"
    "list/get/export --date YYYY-MM-DD; transcript --job UUID [--cursor VALUE] [--limit N]\n"
    "grant --state PATH --client ID --recordings UUID,UUID (or --scope library)\n"
    "revoke --state PATH --client ID\n"
    "configure --library PATH --state PATH --client ID --agent ID\n"
    "prepare-model/model-status --state PATH\n"
    "transcribe-library --library PATH --state PATH (at idle priority, JSON lines)\n"
    "catalog\n"
    "export-handoff --output NEW_FOLDER --assets PATH (plus service options)\n"
    "render-brief --input JSON --output HTML";

CommandOptions CommandOptions::parse(const std::vector<std::string>& pairs) {
  CommandOptions options;
  // Option errors become BridgeError here and in required, so callers see one error type that
  // names the offending option.
  try {
    options.pairs_ = OptionPairs::parse(pairs);
  } catch (const OptionError& error) {
    throw BridgeError::invalidArgument(error.name());
  }
  // Values end up in JSON output and stored files, which cannot carry other bytes exactly.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    // The error carries the option's name, not its value, which keeps the rejected bytes out of
    // the message.
    if (!text::isValidUTF8(pairs[i + 1])) throw BridgeError::invalidArgument(pairs[i]);
  }
  return options;
}

std::string CommandOptions::required(std::string_view name) const {
  try {
    return pairs_.required(name);
  } catch (const OptionError& error) {
    throw BridgeError::invalidArgument(error.name());
  }
}

std::optional<std::string> CommandOptions::optional(std::string_view name) const { return pairs_.optional(name); }

long long parseLimit(const std::optional<std::string>& value, long long fallback) {
  if (!value) return fallback;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') {
    // from_chars accepts a leading '-' but not '+', so the plus is removed by hand. "+-5" has to
    // be refused here, or the rest would be read as -5.
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return fallback;
  }
  long long result = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  // Parsing must reach the end of the text: "12x" stops after "12" and gives the fallback, as does
  // a number too large for long long. "+20" gives 20 and "-3" gives -3, so range checks are left
  // to the caller.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return result;
}

namespace {

using Handler = void (*)(CommandContext&);

struct Command {
  const char* name;
  Handler run;
};

// These handlers run with only the options filled in; configuration, service and grant are still
// empty.
constexpr Command kLocalCommands[] = {
    {"catalog", commands::catalog},          {"render-brief", commands::renderBrief},
    {"prepare-model", commands::prepareModel}, {"model-status", commands::modelStatus},
    {"grant", commands::grant},              {"revoke", commands::revoke},
    {"transcribe-library", commands::transcribeLibrary},
};

// Searched only after context.service has been built, so these handlers can count on it.
constexpr Command kServiceCommands[] = {
    {"serve", commands::serve},           {"list", commands::list},
    {"get", commands::get},               {"export", commands::exportRecording},
    {"transcribe", commands::transcribe}, {"job", commands::job},
    {"transcript", commands::transcript}, {"cancel", commands::cancel},
    {"reconcile", commands::reconcile},   {"export-handoff", commands::exportHandoff},
    {"transcribe-worker", commands::transcribeWorker},
};

// "Resources" beside the executable's folder, then the working directory; the first that holds
// the brief skill wins.
std::optional<fs::path> defaultAssetsRoot(const fs::path& executable) {
  const char* marker = "skills/daily-audio-brief/SKILL.md";
  std::error_code ec;
  // For /a/bin/tool this gives /a/Resources. The error_code overload below makes a failed lookup
  // count as absent instead of throwing.
  fs::path bundled = executable.parent_path().parent_path() / "Resources";
  if (fs::exists(bundled / marker, ec)) return bundled;
  fs::path cwd = fs::current_path(ec);
  if (!ec && fs::exists(cwd / marker, ec)) return cwd;
  return std::nullopt;
}

void dispatch(const std::vector<std::string>& arguments) {
  // Element 0 is the program path, so the command sits at 1 and its option pairs start at 2.
  std::string command = arguments.size() > 1 ? arguments[1] : "help";
  std::vector<std::string> pairs;
  if (arguments.size() > 2) pairs.assign(arguments.begin() + 2, arguments.end());
  CommandContext context{CommandOptions::parse(pairs), {}, {}, {}};

  if (command == "help") {
    writeStdout(std::string(kUsageText) + "\n");
    return;
  }
  for (const auto& c : kLocalCommands) {
    if (command == c.name) return c.run(context);
  }

  fs::path executable = files::currentExecutable();
  BridgeConfiguration configuration;
  configuration.executableURL = executable;
  auto defaultAssets = defaultAssetsRoot(executable);
  configuration.libraryRoot = context.options.required("--library");
  configuration.stateRoot = context.options.required("--state");
  auto assets = context.options.optional("--assets");
  // An explicit --assets is taken as given, without the marker file test that the default had to
  // pass.
  configuration.assetsRoot = assets ? std::optional<fs::path>(*assets) : defaultAssets;
  std::string clientID = context.options.required("--client");
  context.configuration = configuration;

  // Handled before --credential is required: configure needs the client's existing grant, but
  // neither a credential nor a service.
  if (command == "configure") {
    AgentAccessController access(configuration.stateRoot);
    for (auto& grant : access.grants()) {
      if (grant.clientID == clientID) {
        context.grant = std::move(grant);
        break;
      }
    }
    if (!context.grant) throw BridgeError(BridgeError::Case::notAuthorized);
    return commands::configure(context);
  }

  fs::path credential = context.options.required("--credential");
  context.service.emplace(configuration, clientID, credential);
  for (const auto& c : kServiceCommands) {
    if (command == c.name) return c.run(context);
  }
  throw BridgeError::invalidArgument("unknown command");
}

}  // namespace

int runCommandLine(const std::vector<std::string>& arguments) {
  try {
    dispatch(arguments);
    return 0;
  } catch (const std::exception& error) {
    writeStderrLine(error.what());
    return 1;
  }
}

}  // namespace sonvella
