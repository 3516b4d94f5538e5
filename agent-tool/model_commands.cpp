#include <string>

#include "agent-tool/commands.h"
#include "agent-tool/worker_transcriber.h"
#include "foundation/json_writer.h"
#include "offline-transcription/speech_model.h"

namespace sonvella::commands {
namespace {

// One progress line: compact, keys in the record's declaration order (not sorted).
std::string progressLine(const SpeechModelStatus& status) {
  std::string line = "{";
  auto field = [&](const char* key, const nlohmann::json& value) {
    if (line.size() > 1) line += ",";
    line += writeJson(key, kCompactJson) + ":" + writeJson(value, kCompactJson);
  };
  field("modelID", status.modelID);
  field("ready", status.ready);
  field("verifiedFiles", status.verifiedFiles);
  field("totalFiles", status.totalFiles);
  field("verifiedBytes", status.verifiedBytes);
  field("totalBytes", status.totalBytes);
  if (status.deriving) field("deriving", status.deriving->toJson());
  return line + "}\n";
}

}  // namespace

void prepareModel(CommandContext& context) {
  LocalSpeechModel model(context.options.required("--state"));
  LocalSpeechModel::removePartialFilesOnInterrupt();
  model.prepare([](const SpeechModelStatus& status) {
    std::string line;
    try {
      line = progressLine(status);
    } catch (const std::exception&) {
      return;  // a report that cannot be encoded is skipped
    }
    writeStdout(line);
  });
}

void modelStatus(CommandContext& context) {
  BridgeConfiguration configuration;
  configuration.stateRoot = context.options.required("--state");
  LocalSpeechModel model(configuration.stateRoot);
  nlohmann::json status = model.status().toJson();
  // The transcript store grows with the library; say how big it is.
  auto fingerprint = workerFingerprint(configuration);
  status["transcripts"] =
      TranscriptStore::usage(configuration.stateRoot, fingerprint ? std::optional(fingerprint->digest()) : std::nullopt)
          .toJson();
  printJson(status);
}

}  // namespace sonvella::commands
