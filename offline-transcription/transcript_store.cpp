/*
 * Keeps finished transcripts on disk by audio content, so that the same audio in another recording
 * need not be transcribed again. `put` writes segments in file time below a folder named by the
 * fingerprint's digest; `find` checks an entry against its key and its own digest, then shifts the
 * times into the recording. Failures while looking up count as a miss, while those in `put` reach
 * the caller. `removeUnused` and `usage` work across the folders of all fingerprints and take no
 * lock themselves.
 */
#include "offline-transcription/transcript_store.h"

#include <sys/stat.h>

#include <cmath>

#include "agent-bridge/bridge_files.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "offline-transcription/job_files.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreFolder = "transcripts";
constexpr const char* kFingerprintFile = "fingerprint.json";
// A stored segment may reach this far past its file's end, as a checkpoint's may.
constexpr double kSegmentTolerance = 0.05;

// Used both when writing and when checking an entry. A change to the compact JSON of a segment
// therefore makes the entries already stored fail their check and be transcribed again.
std::string segmentsDigest(const std::vector<BridgeTranscriptSegment>& segments) {
  return sha256Hex(writeJson(toJsonArray(segments), kCompactJson));
}

// An entry serves only when it is the entry of this key and its segments are intact and lie in
// the file.
bool entryHolds(const BridgeStoredTranscript& entry, const std::string& sha256, std::int64_t byteCount,
                const std::string& fingerprint) {
  // The path already names these values; comparing them again refuses an entry file that was
  // copied or renamed to another key.
  if (entry.version != 1 || entry.sha256 != sha256 || entry.byteCount != byteCount || entry.fingerprint != fingerprint)
    return false;
  // Must precede the loop below: with a NaN duration the comparison with `endSeconds` would be
  // false and let any end time through.
  if (!std::isfinite(entry.durationSeconds) || entry.durationSeconds < 0) return false;
  if (entry.segmentsSHA256 != segmentsDigest(entry.segments)) return false;
  // The digest shows only that segments are as written, not that they make sense. In a file of 60
  // seconds an end at 60.04 passes and one at 60.06 refuses the whole entry.
  for (const auto& s : entry.segments) {
    if (s.sourceIndex != 0 || s.text.empty() || !std::isfinite(s.startSeconds) || !std::isfinite(s.endSeconds) ||
        s.startSeconds < -kSegmentTolerance || s.startSeconds > s.endSeconds ||
        s.endSeconds > entry.durationSeconds + kSegmentTolerance)
      return false;
  }
  return true;
}

// Symbolic links are not followed, and whatever is not a regular file, or cannot be examined,
// counts as 0 bytes.
std::int64_t fileBytes(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
}

// The model ID a fingerprint folder was made for; nothing when its description is unreadable.
std::optional<std::string> folderModelID(const fs::path& folder) {
  try {
    return readBoundedJSON<TranscriptFingerprint>(folder / kFingerprintFile, kJobFileByteLimit).modelID;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Any change in `settings` gives another digest and so another folder; earlier entries are then no
// longer found, though they stay on disk until `removeUnused` drops them.
std::string TranscriptFingerprint::digest() const { return sha256Hex(writeJson(toJson(), kCompactJson)); }

nlohmann::json TranscriptFingerprint::toJson() const { return {{"modelID", modelID}, {"settings", settings}}; }

TranscriptFingerprint TranscriptFingerprint::fromJson(const nlohmann::json& j) {
  expectObject(j, "fingerprint");
  return {required<std::string>(j, "modelID"), required<nlohmann::json>(j, "settings")};
}

nlohmann::json BridgeStoredTranscript::toJson() const {
  return {{"version", version},
          {"sha256", sha256},
          {"byteCount", byteCount},
          {"fingerprint", fingerprint},
          {"durationSeconds", durationSeconds},
          {"segments", toJsonArray(segments)},
          {"segmentsSHA256", segmentsSHA256}};
}

BridgeStoredTranscript BridgeStoredTranscript::fromJson(const nlohmann::json& j) {
  expectObject(j, "stored transcript");
  // Filled by position, so this order must follow the member order in the struct; two strings
  // exchanged there would still compile.
  return {required<std::int64_t>(j, "version"),
          required<std::string>(j, "sha256"),
          required<std::int64_t>(j, "byteCount"),
          required<std::string>(j, "fingerprint"),
          required<double>(j, "durationSeconds"),
          required<std::vector<BridgeTranscriptSegment>>(j, "segments"),
          required<std::string>(j, "segmentsSHA256")};
}

nlohmann::json TranscriptStoreUsage::toJson() const {
  return {{"entries", entries}, {"bytes", bytes}, {"otherFingerprints", otherFingerprints}};
}

// `put`, `find`, `contains` and `keys` share this form, and the `liveKeys` given to `removeUnused`
// must have it too, or live entries would be deleted.
std::string storedAudioKey(const std::string& sha256, std::int64_t byteCount) {
  return sha256 + "-" + std::to_string(byteCount);
}

std::vector<BridgeTranscriptSegment> placeStoredSegments(const std::vector<BridgeTranscriptSegment>& stored,
                                                         const BridgeAudioFile& file) {
  std::vector<BridgeTranscriptSegment> placed = stored;
  // For a file with index 3 that starts at 180 seconds, a stored segment from 1.5 to 4 becomes
  // 181.5 to 184 with `sourceIndex` 3.
  for (auto& s : placed) {
    s.sourceIndex = file.index;
    s.startSeconds += file.startSeconds;
    s.endSeconds += file.startSeconds;
  }
  return placed;
}

// The digest is taken from the member `fingerprint_`, since the parameter has been moved from.
// This relies on `fingerprint_` being declared before `digest_`.
TranscriptStore::TranscriptStore(fs::path stateRoot, TranscriptFingerprint fingerprint)
    : stateRoot_(std::move(stateRoot)), fingerprint_(std::move(fingerprint)), digest_(fingerprint_.digest()) {}

fs::path TranscriptStore::folder() const {
  return containedFileURL(std::string(kStoreFolder) + "/" + digest_, stateRoot_, false);
}

// True promises only that a file is there; `find` may still reject it as damaged.
bool TranscriptStore::contains(const std::string& sha256, std::int64_t byteCount) const {
  if (!isSHA256Hex(sha256)) return false;
  try {
    return files::existsNoFollow(folder() / (storedAudioKey(sha256, byteCount) + ".json"));
  } catch (const std::exception&) {
    return false;
  }
}

std::set<std::string> TranscriptStore::keys() const {
  std::set<std::string> keys;
  try {
    for (const auto& name : files::listFolderNames(folder())) {
      // The description also ends in ".json" and would otherwise appear as a key named
      // "fingerprint".
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 && name != kFingerprintFile)
        keys.insert(name.substr(0, name.size() - 5));
    }
  } catch (const std::exception&) {
    // No store yet, or one we may not read: nothing is stored.
  }
  return keys;
}

std::optional<std::vector<BridgeTranscriptSegment>> TranscriptStore::find(const BridgeAudioFile& file) const {
  // The hash becomes part of a file name, so text that is not a SHA-256 in hex never reaches a
  // path.
  if (!isSHA256Hex(file.sha256)) return std::nullopt;
  try {
    auto entry = readBoundedJSON<BridgeStoredTranscript>(folder() / (storedAudioKey(file.sha256, file.byteCount) + ".json"),
                                                         kJobFileByteLimit);
    if (!entryHolds(entry, file.sha256, file.byteCount, digest_)) return std::nullopt;
    return placeStoredSegments(entry.segments, file);
  } catch (const std::exception&) {
    return std::nullopt;  // absent or damaged: transcribed again and overwritten
  }
}

std::vector<BridgeTranscriptSegment> TranscriptStore::put(const BridgeAudioFile& file,
                                                          const std::vector<BridgeTranscriptSegment>& fileSegments) const {
  BridgeStoredTranscript entry;
  entry.sha256 = file.sha256;
  entry.byteCount = file.byteCount;
  entry.fingerprint = digest_;
  entry.durationSeconds = file.durationSeconds;
  entry.segments = fileSegments;
  // The index belongs to the recording, not the audio. It must be cleared before the digest is
  // taken, and `entryHolds` refuses any other value.
  for (auto& s : entry.segments) s.sourceIndex = 0;
  entry.segmentsSHA256 = segmentsDigest(entry.segments);
  // Without a proper hash nothing is stored, but the caller still gets its placed segments. The
  // lock lasts only for this block.
  if (isSHA256Hex(file.sha256)) {
    job_files::MaintenanceLock lock(stateRoot_);
    fs::path target = folder();
    // Written before the first entry, so that `removeUnused` can tell which model the folder
    // belongs to. It never needs replacing, as the folder's name is the digest of this same
    // content.
    if (!files::existsNoFollow(target / kFingerprintFile))
      writePrivateFileAtomically(writeJson(fingerprint_.toJson(), kStateFileJson), target / kFingerprintFile);
    writePrivateFileAtomically(writeJson(entry.toJson(), kStateFileJson),
                               target / (storedAudioKey(file.sha256, file.byteCount) + ".json"));
  }
  return placeStoredSegments(entry.segments, file);
}

std::int64_t TranscriptStore::removeUnused(const fs::path& stateRoot, const std::set<std::string>& liveKeys,
                                           const std::optional<std::string>& current) {
  fs::path root = containedFileURL(kStoreFolder, stateRoot, false);
  if (files::kindNoFollow(root) != files::EntryKind::folder) return 0;
  std::int64_t removed = 0;
  for (const auto& name : files::listFolderNames(root)) {
    fs::path folder = root / name;
    // Only real folders named like a digest are touched; anything else under the store stays.
    if (!isSHA256Hex(name) || files::kindNoFollow(folder) != files::EntryKind::folder) continue;
    auto modelID = folderModelID(folder);
    // An unreadable description does not count as another model, so such a folder goes only when
    // `current` names a different one.
    bool otherModel = modelID && *modelID != kTranscriptionModelID;
    if (otherModel || (current && name != *current)) {
      // Counted before the folder goes; each name adds 1 except the description, which adds 0.
      for (const auto& entry : files::listFolderNames(folder)) removed += entry != kFingerprintFile;
      fs::remove_all(folder);
      continue;
    }
    // The folder stays, and only entries without live audio leave it. When `current` is not given,
    // this runs for each fingerprint folder not known to be of another model.
    for (const auto& entry : files::listFolderNames(folder)) {
      if (entry.size() <= 5 || entry == kFingerprintFile || entry.compare(entry.size() - 5, 5, ".json") != 0) continue;
      if (liveKeys.count(entry.substr(0, entry.size() - 5))) continue;
      fs::remove(folder / entry);
      ++removed;
    }
  }
  return removed;
}

TranscriptStoreUsage TranscriptStore::usage(const fs::path& stateRoot, const std::optional<std::string>& current) {
  TranscriptStoreUsage usage;
  fs::path root = containedFileURL(kStoreFolder, stateRoot, false);
  if (files::kindNoFollow(root) != files::EntryKind::folder) return usage;
  for (const auto& name : files::listFolderNames(root)) {
    fs::path folder = root / name;
    if (files::kindNoFollow(folder) != files::EntryKind::folder) continue;
    // Without `current` no folder matches, so `entries` stays 0 and each folder counts under
    // `otherFingerprints`.
    bool isCurrent = current && name == *current;
    usage.otherFingerprints += !isCurrent;
    for (const auto& entry : files::listFolderNames(folder)) {
      // Bytes are summed for every folder, descriptions included, while entries are counted in the
      // current one alone.
      usage.bytes += fileBytes(folder / entry);
      if (isCurrent && entry != kFingerprintFile) ++usage.entries;
    }
  }
  return usage;
}

}  // namespace sonvella
