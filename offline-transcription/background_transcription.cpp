/*
 * Transcribes ahead of need the library audio that has no stored transcript yet, one file at a
 * time, giving way to jobs, battery power and stop requests. run first counts the work from the
 * manifests, then walks the recordings. For each file, waitForTurn obtains the engine lock, the
 * transcriber decodes while calling back a check, and the result goes into the store before the
 * lock is released. Other processes are seen only through lock files in the state folder: one
 * keeps a second background run out, one shows waiting workers, one guards the engine. Events go
 * out through the report callback.
 */
#include "offline-transcription/background_transcription.h"

#include <optional>
#include <thread>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/library.h"
#include "foundation/file_lock.h"
#include "offline-transcription/job_files.h"
#include "offline-transcription/transcript_store.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Thrown from the engine's progress check when a job or the battery needs the run to stop the
// file it decodes; the file is taken again later.
struct GiveWay {};

// For the reports only; sums are kept in seconds. 5400 seconds are reported as 1.5.
double hours(double seconds) { return seconds / 3600.0; }

}  // namespace

// The two locks shared with the job workers. The queue lock is only probed and let go at once; the
// engine lock is held while one file is decoded.
struct BackgroundTranscription::Work {
  FileLock queue;
  FileLock engine;
  std::optional<std::string> pausedFor;  // "battery" or "job" while a pause was reported
};

BackgroundTranscription::BackgroundTranscription(BridgeConfiguration configuration, BridgeAudioTranscribing& transcriber,
                                                 std::unique_ptr<PowerSource> power,
                                                 std::function<bool()> stopRequested,
                                                 std::function<void(const nlohmann::json&)> report, Options options)
    : configuration_(std::move(configuration)),
      transcriber_(transcriber),
      power_(std::move(power)),
      stopRequested_(std::move(stopRequested)),
      report_(std::move(report)),
      options_(options) {}

bool BackgroundTranscription::onBattery() {
  // Asked at most once per interval: the engine checks many times a second.
  auto now = Clock::now();
  // The zero time point means not asked yet, so the first call asks at once. A source that cannot
  // tell counts as mains power.
  if (power_ && (powerAskedAt_ == Clock::time_point{} || now - powerAskedAt_ >= options_.powerInterval)) {
    lastOnBattery_ = power_->onBattery().value_or(false);
    powerAskedAt_ = now;
  }
  return lastOnBattery_;
}

// Returns true with the engine lock held, and the caller must then release it on every path.
// Returns false, without the lock, when a stop was requested.
bool BackgroundTranscription::waitForTurn(Work& work) {
  auto pause = [&](const char* reason) {
    // Reported only when the reason changes: a long wait on battery gives one event, and a job
    // found after it gives a second.
    if (work.pausedFor != reason) report_({{"event", "paused"}, {"reason", reason}});
    work.pausedFor = reason;
    std::this_thread::sleep_for(options_.waitInterval);
  };
  // Whether a worker holds the queue lock shared: it wants or has the engine.
  auto jobWaiting = [&] {
    // Taking the lock fails while a worker shares it. On success it must be released at once, or
    // this run would itself keep workers out.
    if (!work.queue.tryLock()) return true;
    work.queue.unlock();
    return false;
  };
  for (;;) {
    if (stopRequested_()) return false;
    if (onBattery()) {
      pause("battery");
      continue;
    }
    if (jobWaiting()) {
      pause("job");
      continue;
    }
    // The engine can be taken although no worker shows in the queue; this wait is not reported as
    // a pause.
    if (!work.engine.tryLock()) {
      std::this_thread::sleep_for(options_.waitInterval);
      continue;
    }
    if (jobWaiting()) {  // a worker arrived between the two tests
      work.engine.unlock();
      continue;
    }
    if (work.pausedFor) report_({{"event", "resumed"}});
    work.pausedFor.reset();
    return true;
  }
}

void BackgroundTranscription::run() {
  // Asked before any lock or file is touched: without a fingerprint, the results could not be
  // stored for others.
  auto fingerprint = transcriber_.fingerprint();
  if (!fingerprint) throw BridgeError(BridgeError::Case::modelNotReady);
  const fs::path& stateRoot = configuration_.stateRoot;
  job_files::checkStateRoot(stateRoot);
  TranscriptStore store(stateRoot, *fingerprint);

  // A local variable, so the lock stays with the run until it returns or throws. A second run
  // reports "busy" and ends without waiting.
  FileLock runLock = job_files::openLock(stateRoot, "background-transcription.lock");
  if (!runLock.tryLock()) {
    report_({{"event", "busy"}});
    return;
  }
  Work work{job_files::openLock(stateRoot, "transcription-queue.lock"),
            job_files::openLock(stateRoot, "transcription.lock"), std::nullopt};

  // What is left to do, from the manifests alone: nothing is hashed for audio already stored.
  BridgeLibrary library(configuration_.libraryRoot);
  struct Pending {
    std::string recordingID;
    std::int64_t files = 0;
  };
  std::vector<Pending> pending;
  std::int64_t filesTotal = 0;
  double secondsTotal = 0;
  // A snapshot from before the run. It decides what filesTotal counts, and later which finds in
  // the store count as done, so it must not be refreshed in between.
  const std::set<std::string> stored = store.keys();
  for (const auto& summary : library.summaries(BridgeAccessScope{true, {}})) {
    if (!summary.complete) continue;
    LocalPhoneRecording entry;
    try {
      entry = library.entry(summary.id);
    } catch (const std::exception&) {
      continue;  // deleted or damaged since the listing
    }
    Pending p{summary.id, 0};
    for (const auto& segment : entry.manifest->segments) {
      // The key is made of digest and length, so the same audio in two recordings is looked up
      // under one key. If it is not stored yet, both copies are counted.
      if (stored.count(storedAudioKey(segment.sha256, segment.byteCount))) continue;
      ++p.files;
      secondsTotal += segment.durationSeconds;
    }
    if (p.files == 0) continue;
    filesTotal += p.files;
    pending.push_back(std::move(p));
  }
  report_({{"event", "start"},
           {"recordings", pending.size()},
           {"filesTotal", filesTotal},
           {"audioHoursTotal", hours(secondsTotal)}});

  std::int64_t filesDone = 0;
  double secondsDone = 0;
  Clock::duration decoding{};
  auto progress = [&] {
    nlohmann::json line = {{"event", "progress"},
                           {"filesDone", filesDone},
                           {"filesTotal", filesTotal},
                           {"audioHoursDone", hours(secondsDone)},
                           {"audioHoursTotal", hours(secondsTotal)}};
    if (secondsDone > 0) {
      // Decoding time per second of audio so far, applied to the rest. With 1800 of 7200 seconds
      // done in 90 seconds of decoding, the rate is 0.05 and the remaining 5400 seconds give 270.
      // Pauses and abandoned attempts are not in it.
      double perAudioSecond = std::chrono::duration<double>(decoding).count() / secondsDone;
      line["estimatedSecondsRemaining"] = std::max(0.0, (secondsTotal - secondsDone) * perAudioSecond);
    }
    report_(line);
  };
  auto stopped = [&] {
    report_({{"event", "stopped"}, {"filesDone", filesDone}, {"filesTotal", filesTotal}});
  };

  for (const auto& p : pending) {
    if (stopRequested_()) return stopped();
    BridgeRecording recording;
    try {
      recording = library.record(p.recordingID);  // proves every file by size and digest
    } catch (const std::exception& error) {
      report_({{"event", "skipped"}, {"recordingID", p.recordingID}, {"reason", error.what()}});
      continue;
    }
    if (!recording.complete) {
      report_({{"event", "skipped"}, {"recordingID", p.recordingID}, {"reason", BridgeError(BridgeError::Case::incompleteRecording).what()}});
      continue;
    }
    report_({{"event", "recording"}, {"recordingID", p.recordingID}, {"files", recording.audio.size()}});
    for (const auto& file : recording.audio) {
      if (store.find(file)) {
        // Made meanwhile, by a job or for the same audio earlier in the walk.
        if (!stored.count(storedAudioKey(file.sha256, file.byteCount))) {
          // Counted only if the file was in filesTotal. Audio stored before the run was left out
          // of the total, and adding it here could push filesDone past filesTotal.
          ++filesDone;
          secondsDone += file.durationSeconds;
        }
        continue;
      }
      // Each turn is one attempt at the same file. Giving way comes round again and decodes it
      // from the start; success or a reported skip breaks out to the next file.
      for (;;) {
        if (!waitForTurn(work)) return stopped();
        bool givingWay = false;
        // Called by the engine while it decodes. Returning lets it go on; a throw ends the
        // attempt, for good on a stop request, for now on battery or a waiting worker.
        auto check = [&] {
          if (stopRequested_()) throw TaskCancellation();
          // Once decided, the file is given up even if the reason passes meanwhile.
          if (!givingWay && !onBattery()) {
            if (work.queue.tryLock()) {
              work.queue.unlock();
              return;
            }
          }
          // Set before the throw, because the engine may turn GiveWay into an error of its own;
          // the last catch below then still knows to retry.
          givingWay = true;
          throw GiveWay{};
        };
        auto started = Clock::now();
        try {
          const BridgeAudioFile own = fileTimeCopy(file);
          auto segments = transcriber_.transcribeAudioFile(own, check);
          job_files::checkSegments(segments, own);
          store.put(file, segments);
          // Reached only after the result is stored, so time spent on attempts that gave way does
          // not slow the estimate.
          decoding += Clock::now() - started;
          work.engine.unlock();
          ++filesDone;
          secondsDone += file.durationSeconds;
          progress();
          break;
        } catch (const GiveWay&) {
          // Released before waiting again, so that the worker this run gives way to can have the
          // engine.
          work.engine.unlock();
        } catch (const TaskCancellation&) {
          work.engine.unlock();
          return stopped();
        } catch (const BridgeError& error) {
          work.engine.unlock();
          // A missing or damaged model would stop the following files too, so these two end the
          // run; other errors cost only this file.
          if (error.errorCase() == BridgeError::Case::modelNotReady ||
              error.errorCase() == BridgeError::Case::modelIntegrity)
            throw;
          report_({{"event", "skipped"}, {"recordingID", p.recordingID}, {"index", file.index}, {"reason", error.what()}});
          break;
        } catch (const std::exception& error) {
          work.engine.unlock();
          if (givingWay) continue;  // the engine reports a stop it was asked for as its own error
          report_({{"event", "skipped"}, {"recordingID", p.recordingID}, {"index", file.index}, {"reason", error.what()}});
          break;
        }
      }
    }
  }
  // Skipped files are not added to filesDone, so a run can be done with filesDone below
  // filesTotal.
  report_({{"event", "done"},
           {"filesDone", filesDone},
           {"filesTotal", filesTotal},
           {"audioHoursDone", hours(secondsDone)}});
}

}  // namespace sonvella
