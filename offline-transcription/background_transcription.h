#pragma once
// Background transcription: fills the state folder's transcript store for every recording of the
// library whose audio is complete, newest first, so an agent's job later finds its text made.
//
// It runs at idle priority (the caller's choice), transcribes one file at a time under the same
// "transcription.lock" as the job worker, and gives way to any agent's job at once: a worker
// holds "transcription-queue.lock" shared while it waits for or has the engine, and this gives up
// the file it decodes as soon as that lock is taken (the engine asks between its windows). It
// pauses while the computer runs on battery and goes on when power returns.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "agent-bridge/bridge_configuration.h"
#include "offline-transcription/audio_transcribing.h"
#include "platform/power/power_source.h"

namespace sonvella {

class BackgroundTranscription {
 public:
  struct Options {
    // How often power is asked while decoding, and how often a paused run looks again.
    std::chrono::milliseconds powerInterval{2000};
    std::chrono::milliseconds waitInterval{250};
  };

  // `stopRequested` is polled between files and while decoding; `report` gets one JSON object per
  // event ("start", "recording", "progress", "paused", "resumed", "skipped", "done", "stopped",
  // "busy"), on this thread.
  BackgroundTranscription(BridgeConfiguration configuration, BridgeAudioTranscribing& transcriber,
                          std::unique_ptr<PowerSource> power, std::function<bool()> stopRequested,
                          std::function<void(const nlohmann::json&)> report, Options options);
  BackgroundTranscription(BridgeConfiguration configuration, BridgeAudioTranscribing& transcriber,
                          std::unique_ptr<PowerSource> power, std::function<bool()> stopRequested,
                          std::function<void(const nlohmann::json&)> report)
      : BackgroundTranscription(std::move(configuration), transcriber, std::move(power), std::move(stopRequested),
                                std::move(report), Options{}) {}

  // One walk over the library. Returns when every complete recording's audio is stored, or at a
  // stop request. A second run beside a running one reports "busy" and returns at once.
  // BridgeError modelNotReady when the transcriber has no fingerprint (no prepared model).
  void run();

 private:
  struct Work;
  // Waits until the engine is free for background work: not stopped, on mains, no job waiting.
  // False when a stop was requested.
  bool waitForTurn(Work& work);
  bool onBattery();

  BridgeConfiguration configuration_;
  BridgeAudioTranscribing& transcriber_;
  std::unique_ptr<PowerSource> power_;
  std::function<bool()> stopRequested_;
  std::function<void(const nlohmann::json&)> report_;
  Options options_;
  std::chrono::steady_clock::time_point powerAskedAt_{};
  bool lastOnBattery_ = false;
};

}  // namespace sonvella
