#pragma once
// The transcriber the worker process runs with. Kept in a file of its own so that a test build
// of the tool can link a scripted transcriber in its place.
#include <memory>

#include "agent-tool/command_line.h"
#include "offline-transcription/audio_transcribing.h"

namespace sonvella {

std::unique_ptr<BridgeAudioTranscribing> makeWorkerTranscriber(const BridgeConfiguration& configuration);

}  // namespace sonvella
