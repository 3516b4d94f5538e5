#pragma once
// The transcripts of audio files, one store per state folder, shared by every job and filled
// ahead of time by background transcription. The same audio transcribed again with the same
// model and engine settings gives the same text, so an entry is keyed by exactly that: the
// audio's SHA-256 and size and the engine's fingerprint.
//
// Layout under the state folder (folders 0700, files 0600, written atomically):
//   transcripts/<fingerprint digest>/fingerprint.json       what the digest stands for
//   transcripts/<fingerprint digest>/<sha256>-<size>.json   one audio file's transcript
// Entries are checked on every read (key, times, a digest over the segments); a damaged one is
// treated as absent and made again, never served. Access stays with jobs: the store is read only
// for audio of a recording the reading job's client may see.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent-bridge/recordings.h"
#include "offline-transcription/transcription_job.h"

namespace sonvella {

// What decides an engine's output besides the audio: the model and the settings that change the
// text. `settings` is free-form JSON (engine version, model file digests, decoding options).
struct TranscriptFingerprint {
  std::string modelID;
  nlohmann::json settings;

  // SHA-256 of the canonical JSON of {modelID, settings}: the store's folder name.
  std::string digest() const;
  nlohmann::json toJson() const;
  static TranscriptFingerprint fromJson(const nlohmann::json& j);
};

// One stored audio file's transcript. Segment times are seconds from the start of the file (so
// the same audio placed anywhere in any recording reads the same); `sourceIndex` is 0.
struct BridgeStoredTranscript {
  std::int64_t version = 1;
  std::string sha256;
  std::int64_t byteCount = 0;
  std::string fingerprint;  // the fingerprint's digest
  double durationSeconds = 0;  // the audio file's length
  std::vector<BridgeTranscriptSegment> segments;
  std::string segmentsSHA256;  // over the canonical JSON of `segments`

  bool operator==(const BridgeStoredTranscript&) const = default;
  nlohmann::json toJson() const;
  static BridgeStoredTranscript fromJson(const nlohmann::json& j);
};

// The store's content on disk, for `model-status` and the app.
struct TranscriptStoreUsage {
  std::int64_t entries = 0;  // entries of the current fingerprint
  std::int64_t bytes = 0;    // every file under "transcripts"
  std::int64_t otherFingerprints = 0;

  nlohmann::json toJson() const;
};

// "<sha256>-<size>": the store's name of an audio file.
std::string storedAudioKey(const std::string& sha256, std::int64_t byteCount);

class TranscriptStore {
 public:
  TranscriptStore(std::filesystem::path stateRoot, TranscriptFingerprint fingerprint);

  const TranscriptFingerprint& fingerprint() const { return fingerprint_; }
  const std::string& fingerprintDigest() const { return digest_; }
  // "transcripts/<digest>" under the state folder.
  std::filesystem::path folder() const;

  // The file's stored transcript placed in its recording (recording times, the file's index),
  // exactly as the worker would have written its checkpoint; nothing when absent or damaged.
  std::optional<std::vector<BridgeTranscriptSegment>> find(const BridgeAudioFile& file) const;
  // Whether an entry file exists for the audio, without reading it (for marks and skipping).
  bool contains(const std::string& sha256, std::int64_t byteCount) const;
  // Keys ("<sha256>-<size>") of every entry file of this fingerprint, in one folder listing.
  std::set<std::string> keys() const;

  // Stores the transcript of `file`, its segments in file time (the file transcribed as if it
  // started the recording: see fileTimeCopy), and returns them placed in the recording, as a
  // checkpoint holds them. Takes "derived-maintenance.lock" around the write.
  std::vector<BridgeTranscriptSegment> put(const BridgeAudioFile& file,
                                           const std::vector<BridgeTranscriptSegment>& fileSegments) const;

  // Removes entries whose audio is not in `liveKeys`, and whole folders of another model ID or,
  // when `current` is given, of any other fingerprint. The caller holds
  // "derived-maintenance.lock". Returns the number of entries removed.
  static std::int64_t removeUnused(const std::filesystem::path& stateRoot, const std::set<std::string>& liveKeys,
                                   const std::optional<std::string>& current);
  static TranscriptStoreUsage usage(const std::filesystem::path& stateRoot, const std::optional<std::string>& current);

 private:
  std::filesystem::path stateRoot_;
  TranscriptFingerprint fingerprint_;
  std::string digest_;
};

// The file as if it started its recording: what a transcriber is given, so its times are the
// file's own, exactly as stored. Subtracting the offset afterwards would not give them back: the
// same audio at two places in two recordings would store two different last bits.
inline BridgeAudioFile fileTimeCopy(BridgeAudioFile file) {
  file.startSeconds = 0;
  return file;
}

// Segments in file time placed in the recording: the file's index, its offset added.
std::vector<BridgeTranscriptSegment> placeStoredSegments(const std::vector<BridgeTranscriptSegment>& stored,
                                                         const BridgeAudioFile& file);

}  // namespace sonvella
