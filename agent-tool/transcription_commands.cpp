#include <csignal>

#include "agent-tool/commands.h"
#include "agent-tool/worker_transcriber.h"
#include "offline-transcription/library_recordings.h"

namespace sonvella::commands {

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

std::shared_ptr<BridgeTranscriptionCoordinator> coordinatorOf(CommandContext& context) {
  return makeTranscriptionCoordinator(*context.service);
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
  long long limit = parseLimit(context.options.optional("--limit"), 100);
  printJson(coordinatorOf(context)->readTranscript(jobID, cursor, limit).toJson());
}

void cancel(CommandContext& context) {
  std::string id = context.options.required("--id");
  printJson(jobStatusDocument(coordinatorOf(context)->cancelJob(id)));
}

void reconcile(CommandContext& context) {
  context.service->authorizeRecording();
  BridgeTranscriptionCoordinator::runDerivedMaintenance(*context.configuration);
}

void transcribeWorker(CommandContext& context) {
  std::string jobID = context.options.required("--job");
  // A termination request ends the job as cancelled at the next check instead of leaving it
  // "running" for the stale detection to find.
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  auto coordinator = coordinatorOf(context);
  coordinator->setCancellationRequested([] { return stopRequested != 0; });
  auto transcriber = makeWorkerTranscriber(*context.configuration);
  coordinator->runWorker(jobID, *transcriber);
}

}  // namespace sonvella::commands
