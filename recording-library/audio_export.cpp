#include "recording-library/audio_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "foundation/cancellation.h"
#include "foundation/files.h"
#include "platform/audio/audio_file.h"
#include "recording-library/library_boundary.h"
#include "recording-library/pending_export.h"
#include "recording-library/segment_proof.h"
#include "recording-library/store_error_texts.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

using C = LocalAudioError::Case;

constexpr int kSampleRate = 24000;
constexpr std::int64_t kTransferFrames = 8192;

[[noreturn]] void fail(C c) { throw LocalAudioError(c); }

// A time on the 1/24000 s grid: round(t × 24000), halves away from zero.
std::int64_t toFrame(double seconds) { return std::llround(seconds * kSampleRate); }
double onGrid(double seconds) { return static_cast<double>(toFrame(seconds)) / kSampleRate; }

// Absolute, without "." or "..", symbolic links resolved as far as the path exists.
fs::path resolvedPath(const fs::path& path) { return fs::weakly_canonical(files::standardize(path)); }

bool isWithinLibrary(const LocalPhoneStore& store, const fs::path& resolved) {
  return isWithin(resolved, fs::weakly_canonical(store.root()));
}

bool isDirectory(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens a segment file and proves it against its manifest entry. The descriptor that was hashed
// is the one decoded, so the audio read is the audio proven.
files::UniqueFd openProvenSegment(const fs::path& file, const LocalSegment& segment, std::span<unsigned char> hashBuffer) {
  SegmentFileProof proof;
  try {
    proof = proveSegmentFile(file, segment, hashBuffer);
  } catch (const fs::filesystem_error& error) {
    // A segment not (or no longer) on this computer: the recording is not complete here.
    if (error.code() == std::errc::no_such_file_or_directory)
      throw LocalStoreError(LocalStoreError::Case::notCompleteLocally);
    throw;
  }
  if (!proof.intact()) fail(C::invalidAudio);
  return std::move(proof.fd);
}

struct Piece {
  double start;  // seconds into the segment
  double end;
};

}  // namespace

const char* LocalAudioError::what() const noexcept {
  switch (case_) {
    case Case::invalidAudio:
      return "无法读取录音，原文件已保留";
    case Case::exportFailed:
      return "导出尚未完成，请重试";
  }
  return "导出尚未完成，请重试";
}

void checkStillPresent(const LocalPhoneStore& store, std::string_view id, const std::stop_token& stop) {
  throwIfStopped(stop);
  // isDeleted takes the store's lock and counts an id that is not a UUID as deleted.
  if (store.isDeleted(id)) throw TaskCancellation();
}

std::string exportCacheFilename(const LocalManifest& manifest, std::string_view recordingID) {
  return "录音-" + manifest.recordedAt.substr(0, 10) + "-" + std::string(recordingID.substr(0, 8)) + ".m4a";
}

void exportAudio(const LocalManifest& manifest, const fs::path& recordingFolder,
                 const std::vector<LocalTimeRange>& ranges, const fs::path& destination,
                 const std::function<void(double)>& progress, const LocalPhoneStore& store,
                 std::string_view recordingID, std::stop_token stop) {
  checkStillPresent(store, recordingID, stop);
  validate(manifest);
  const double duration = manifest.durationSeconds;
  for (const auto& range : ranges) {
    if (!std::isfinite(range.start) || !std::isfinite(range.end) || range.start < 0 || range.start > range.end ||
        range.end > duration)
      fail(C::invalidAudio);
  }

  // The export must never overwrite the library, least of all the audio it reads.
  const fs::path target = checkedExportDestination(store, recordingID, destination);
  for (const auto& segment : manifest.segments)
    if (resolvedPath(recordingFolder / segment.filename) == target) fail(C::exportFailed);

  // Ranges keep their order and overlaps: overlapping audio is exported twice.
  std::vector<LocalTimeRange> normalized;
  std::int64_t planned = 0;
  for (const auto& range : ranges) {
    double start = onGrid(std::clamp(range.start, 0.0, duration));
    double end = onGrid(std::clamp(range.end, 0.0, duration));
    if (start >= end) continue;
    normalized.push_back({start, end});
    planned += toFrame(std::max(end - start, 0.0));
  }
  const fs::path folder = target.parent_path();
  if (normalized.empty() || planned == 0) fail(C::exportFailed);
  if (!isDirectory(folder)) throw LocalStoreError(LocalStoreError::Case::missingOutputFolder);

  // Inside the library an export is as private as the audio it came from.
  const mode_t mode = isWithinLibrary(store, folder) ? 0600 : 0644;
  // Gone on every way out until the commit has put it in place.
  PendingExport pending(folder, mode);
  audio::AudioOutputSettings settings;
  settings.expectedFrames = planned;
  std::optional<audio::AudioFileWriter> writer;
  writer.emplace(pending.descriptor(), target, settings);
  // Allocated once for the whole export: per-segment buffers of this size, freed between
  // long-lived allocations, fragment the heap and let it grow with the recording's length.
  std::vector<unsigned char> hashBuffer(1 << 20);

  std::vector<float> buffer(kTransferFrames);
  float* const plane = buffer.data();
  const float* const constPlane = buffer.data();
  std::int64_t written = 0;
  double segmentStart = 0;
  for (const auto& segment : manifest.segments) {
    const double u = segmentStart;
    const double t = u + segment.durationSeconds;
    segmentStart = t;
    checkStillPresent(store, recordingID, stop);

    // Within a segment the pieces follow the order of the ranges.
    std::vector<Piece> pieces;
    for (const auto& range : normalized) {
      double a = std::max(u, range.start), b = std::min(range.end, t);
      if (a < b) pieces.push_back({a - u, b - u});
    }
    if (pieces.empty()) continue;  // not opened, not verified

    const fs::path file = recordingFolder / segment.filename;
    files::UniqueFd segmentFd = openProvenSegment(file, segment, hashBuffer);
    checkStillPresent(store, recordingID, stop);
    audio::AudioFileReader reader(std::move(segmentFd), file);
    const std::int64_t length = reader.lengthInFrames();
    if (reader.sampleRate() != kSampleRate || reader.channelCount() != 1 ||
        segment.durationSeconds > static_cast<double>(length) / kSampleRate + 0.1)
      fail(C::invalidAudio);

    for (const auto& piece : pieces) {
      const std::int64_t first = toFrame(piece.start);
      const std::int64_t end = toFrame(piece.end);
      if (end > length + 2) fail(C::invalidAudio);
      // A piece may end up to two frames past a file that is that much shorter than its
      // manifest entry; those frames do not exist and are left to the frame-count allowance.
      const std::int64_t from = std::min(length, first);
      std::int64_t remaining = std::min(end, length) - from;
      reader.seek(from);
      while (remaining > 0) {
        checkStillPresent(store, recordingID, stop);
        std::int64_t delivered = reader.read({&plane, 1}, std::min(remaining, kTransferFrames));
        if (delivered == 0) fail(C::invalidAudio);
        writer->write({&constPlane, 1}, delivered);
        written += delivered;
        if (progress) progress(std::min(static_cast<double>(written) / static_cast<double>(planned), 1.0));
        remaining -= delivered;
      }
    }
  }
  writer->finish();
  writer.reset();
  checkStillPresent(store, recordingID, stop);

  const auto allowance = static_cast<std::int64_t>(normalized.size() + manifest.segments.size() + 2);
  if (std::llabs(written - planned) > allowance) fail(C::exportFailed);
  {
    audio::AudioFileReader check(pending.descriptor(), target);
    double seconds = static_cast<double>(check.lengthInFrames()) / check.sampleRate();
    if (check.lengthInFrames() <= 0 || !(std::fabs(seconds - static_cast<double>(written) / kSampleRate) < 0.15))
      fail(C::exportFailed);
  }

  checkStillPresent(store, recordingID, stop);
  if (!isDirectory(folder)) throw TaskCancellation();
  pending.sync();
  checkStillPresent(store, recordingID, stop);
  pending.placeAt(target);
  files::syncPath(folder);
}

}  // namespace sonvella
