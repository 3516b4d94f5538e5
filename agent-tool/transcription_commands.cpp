/*
 * Turns command-line options into transcription work and prints results as JSON. The job commands
 * read their required options first, so a missing one fails before a coordinator is built, then
 * make one coordinator call each. The worker command runs a single job in this process, while the
 * library command builds its own configuration from two folders and uses no client service. Both
 * long-running commands share the termination flag as their stop signal.
 */
#include "agent-tool/commands.h"
#include "agent-tool/worker_transcriber.h"
#include "foundation/json_writer.h"
#include "foundation/process.h"
#include "foundation/standard_output.h"
#include "offline-transcription/background_transcription.h"
#include "offline-transcription/derived_maintenance.h"
#include "platform/power/power_source.h"

namespace sonvella::commands {

namespace {

std::shared_ptr<BridgeTranscriptionCoordinator> coordinatorOf(CommandContext& context) {
  return makeAgentCoordinator(*context.service);
}

}  // namespace

void transcribe(CommandContext& context) {
  std::string id = context.options.required("--id");
  printJson(jobStatusDocument(coordinatorOf(context)->startJob(id)));
}

void job(CommandContext& context) {
  std::string id = context.options.required("--id");
  printJson(jobStatusDocument(coordinatorOf(context)->jobStatus(id)));
}

void transcript(CommandContext& context) {
  std::string jobID = context.options.required("--job");
  auto cursor = context.options.optional("--cursor");
  // Text that is not an integer falls back to 100, so "abc" reads as 100, but "0" parses and is
  // passed on as 0.
  long long limit = parseLimit(context.options.optional("--limit"), 100);
  printJson(coordinatorOf(context)->readTranscript(jobID, cursor, limit).toJson());
}

void cancel(CommandContext& context) {
  std::string id = context.options.required("--id");
  printJson(jobStatusDocument(coordinatorOf(context)->cancelJob(id)));
}

void reconcile(CommandContext& context) {
  // Called without a recording ID, this proves only the client; the grant is dropped because a
  // refusal throws before maintenance starts.
  context.service->authorizeRecording();
  auto fingerprint = workerFingerprint(*context.configuration);
  runDerivedMaintenance(
      *context.configuration, fingerprint ? std::optional<std::string>(fingerprint->digest()) : std::nullopt);
}

void transcribeWorker(CommandContext& context) {
  std::string jobID = context.options.required("--job");
  // A termination request ends the job as cancelled at the next check instead of leaving it
  // "running" for the stale detection to find.
  stopOnTerminationSignals();
  auto coordinator = coordinatorOf(context);
  // Must be set before runWorker, which blocks this thread while the job runs.
  coordinator->setCancellationRequested(terminationRequested);
  auto transcriber = makeWorkerTranscriber(*context.configuration);
  coordinator->runWorker(jobID, *transcriber);
}

void transcribeLibrary(CommandContext& context) {
  BridgeConfiguration configuration;
  configuration.libraryRoot = context.options.required("--library");
  configuration.stateRoot = context.options.required("--state");
  // Before any thread starts, so the engine's threads inherit it.
  runAtIdlePriority();
  stopOnTerminationSignals();
  // Declared before `background`, which receives it by reference, so it is destroyed after it.
  auto transcriber = makeWorkerTranscriber(configuration);
  BackgroundTranscription background(configuration, *transcriber, makeUPowerSource(), terminationRequested,
                                     [](const nlohmann::json& line) { writeStdout(writeJson(line, kCompactJson) + "\n"); });
  background.run();
}

}  // namespace sonvella::commands
