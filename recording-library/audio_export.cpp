#include "recording-library/audio_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "foundation/cancellation.h"
#include "foundation/files.h"
#include "foundation/parallel.h"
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

constexpr std::int64_t kPacketFrames = 1024;
// Real audio before and after a chunk's own frames, so that the packets on both sides of a join
// are encoded from the same signal with a settled encoder. The pre-roll packets are dropped.
constexpr std::int64_t kPreRollFrames = 4 * kPacketFrames;
constexpr std::int64_t kPostRollFrames = 2 * kPacketFrames;
// Room for a packet at 48 kbit/s with the encoder's overshoot on speech, so a chunk's packet
// bytes are allocated once.
constexpr std::size_t kReservedPacketBytes = 320;
// Shorter chunks would gain nothing on a core and cost a pre-roll each.
constexpr std::int64_t kMinChunkFrames = 10 * kSampleRate;

// A segment file proven against its entry. The descriptor hashed is the one decoded, so the audio
// read is the audio proven.
struct ProvenSegment {
  files::UniqueFd fd;
  std::size_t entry;  // in the manifest
};

// A stretch of the export's timeline taken from one segment.
struct Piece {
  std::size_t segment;     // into the proven segments
  std::int64_t from, to;   // frames of the segment file
  std::int64_t at;         // first frame on the export's timeline
};

// What the export writes, planned before anything is encoded: every segment it reads is proven
// and its length known, in timeline order, so the first fault in that order is the one reported.
struct Timeline {
  const LocalManifest& manifest;
  fs::path folder;
  std::vector<ProvenSegment> segments;
  std::vector<Piece> pieces;
  std::int64_t frames = 0;
};

// Reads stretches of the timeline for one chunk; not shared between threads.
class TimelineReader {
 public:
  explicit TimelineReader(const Timeline& timeline) : timeline_(timeline), buffer_(kTransferFrames) {}

  // Calls `take(samples, frames, at)` for [from, to) of the timeline, at most one transfer buffer
  // at a time; `before` runs ahead of every buffer.
  template <typename Before, typename Take>
  void read(std::int64_t from, std::int64_t to, Before&& before, Take&& take) {
    auto piece = std::upper_bound(timeline_.pieces.begin(), timeline_.pieces.end(), from,
                                  [](std::int64_t at, const Piece& p) { return at < p.at; });
    if (piece != timeline_.pieces.begin()) --piece;
    float* const plane = buffer_.data();
    for (std::int64_t at = from; at < to; ++piece) {
      const std::int64_t pieceEnd = piece->at + (piece->to - piece->from);
      if (pieceEnd <= at) continue;
      readerFor(piece->segment).seek(piece->from + (at - piece->at));
      std::int64_t remaining = std::min(to, pieceEnd) - at;
      while (remaining > 0) {
        before();
        std::int64_t delivered = reader_->read({&plane, 1}, std::min(remaining, kTransferFrames));
        if (delivered == 0) fail(C::invalidAudio);
        take(plane, delivered, at);
        at += delivered;
        remaining -= delivered;
      }
    }
  }

 private:
  audio::AudioFileReader& readerFor(std::size_t segment) {
    if (!reader_ || segment != readerSegment_) {
      const ProvenSegment& proven = timeline_.segments[segment];
      const fs::path file = timeline_.folder / timeline_.manifest.segments[proven.entry].filename;
      reader_.reset();
      reader_.emplace(files::duplicate(proven.fd.get(), file), file);
      readerSegment_ = segment;
    }
    return *reader_;
  }

  const Timeline& timeline_;
  std::vector<float> buffer_;
  std::optional<audio::AudioFileReader> reader_;
  std::size_t readerSegment_ = 0;
};

// One chunk's packets, kept until every chunk before it is in the file.
struct EncodedChunk {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> packets;  // (size, duration)
  audio::AacStreamFormat format;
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

namespace {

// Proves every segment the ranges read and maps the pieces onto the export's timeline.
Timeline planTimeline(const LocalManifest& manifest, const fs::path& recordingFolder,
                      const std::vector<LocalTimeRange>& normalized, const LocalPhoneStore& store,
                      std::string_view recordingID, const std::stop_token& stop) {
  Timeline timeline{manifest, recordingFolder, {}, {}};
  // Sized once, and nothing else kept per segment: what lasts, allocated between the readers'
  // allocations and frees, would scatter the heap by some 200 KB a segment.
  timeline.segments.reserve(manifest.segments.size());
  timeline.pieces.reserve(manifest.segments.size() * normalized.size());
  // Allocated once for the whole export: per-segment buffers of this size, freed between
  // long-lived allocations, fragment the heap and let it grow with the recording's length.
  std::vector<unsigned char> hashBuffer(1 << 20);
  double segmentStart = 0;
  for (std::size_t entry = 0; entry < manifest.segments.size(); ++entry) {
    const LocalSegment& segment = manifest.segments[entry];
    const double u = segmentStart;
    const double t = u + segment.durationSeconds;
    segmentStart = t;
    checkStillPresent(store, recordingID, stop);

    // Within a segment the pieces follow the order of the ranges.
    std::vector<std::pair<double, double>> wanted;
    for (const auto& range : normalized) {
      double a = std::max(u, range.start), b = std::min(range.end, t);
      if (a < b) wanted.emplace_back(a - u, b - u);
    }
    if (wanted.empty()) continue;  // not opened, not verified

    const fs::path file = recordingFolder / segment.filename;
    files::UniqueFd segmentFd = openProvenSegment(file, segment, hashBuffer);
    checkStillPresent(store, recordingID, stop);
    std::int64_t length = 0;
    {
      audio::AudioFileReader reader(files::duplicate(segmentFd.get(), file), file);
      length = reader.lengthInFrames();
      if (reader.sampleRate() != kSampleRate || reader.channelCount() != 1 ||
          segment.durationSeconds > static_cast<double>(length) / kSampleRate + 0.1)
        fail(C::invalidAudio);
    }
    const std::size_t index = timeline.segments.size();
    timeline.segments.push_back({std::move(segmentFd), entry});
    for (const auto& [start, end] : wanted) {
      const std::int64_t first = toFrame(start);
      const std::int64_t last = toFrame(end);
      if (last > length + 2) fail(C::invalidAudio);
      // A piece may end up to two frames past a file that is that much shorter than its
      // manifest entry; those frames do not exist and are left to the frame-count allowance.
      const std::int64_t from = std::min(length, first), to = std::min(last, length);
      if (to <= from) continue;
      timeline.pieces.push_back({index, from, to, timeline.frames});
      timeline.frames += to - from;
    }
  }
  return timeline;
}

// Chunk boundaries on the timeline: 0, the segment changes moved to the packet grid, the end.
// Every chunk then starts on a packet boundary of the joined stream.
std::vector<std::int64_t> chunkBoundaries(const Timeline& timeline) {
  std::vector<std::int64_t> cuts{0};
  for (std::size_t i = 1; i < timeline.pieces.size(); ++i) {
    if (timeline.pieces[i].segment == timeline.pieces[i - 1].segment) continue;
    const std::int64_t cut = (timeline.pieces[i].at + kPacketFrames / 2) / kPacketFrames * kPacketFrames;
    if (cut - cuts.back() >= kMinChunkFrames && timeline.frames - cut >= kMinChunkFrames) cuts.push_back(cut);
  }
  cuts.push_back(timeline.frames);
  return cuts;
}

// The chunks of one export, encoded on every usable core and written in timeline order.
class ChunkedExport {
 public:
  ChunkedExport(const Timeline& timeline, audio::AacFileWriter& file, const std::function<void(double)>& progress,
                const LocalPhoneStore& store, std::string_view recordingID, const std::stop_token& stop)
      : timeline_(timeline),
        cuts_(chunkBoundaries(timeline)),
        file_(file),
        progress_(progress),
        store_(store),
        recordingID_(recordingID),
        callerStop_(stop, [this] { stop_.request_stop(); }) {}

  // Returns the stream's format once every chunk is in the file.
  audio::AacStreamFormat run() {
    const std::size_t chunks = cuts_.size() - 1;
    // Chunks started from the one the file waits for on: one a thread, so at most that many
    // chunks' packets are held, however long the recording. Chunks of a similar length finish
    // close together, so a thread seldom waits for the one before it.
    window_ = std::min(usableCores(), chunks);
    ParallelOptions options;
    options.stop = stop_.get_token();
    try {
      parallelFor(chunks, [this](std::size_t k) {
        try {
          runChunk(k);
        } catch (...) {
          noteFailure(k);
          throw;
        }
      }, options);
    } catch (...) {
      // The caller's own error from `progress` is what it gets back, not the stops it caused.
      std::lock_guard lock(progressMutex_);
      if (progressFailure_) std::rethrow_exception(progressFailure_);
      throw;
    }
    return format_;
  }

 private:
  // A later chunk than a failed one could only fail after it in timeline order.
  bool abandoned(std::size_t k) const { return stop_.stop_requested() || firstFailure_.load() < k; }

  void noteFailure(std::size_t k) {
    std::lock_guard lock(mutex_);
    if (k < firstFailure_.load()) firstFailure_ = k;
    changed_.notify_all();
  }

  void runChunk(std::size_t k) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop_.get_token(), [&] { return k < written_ + window_ || abandoned(k); });
    }
    if (abandoned(k)) throw TaskCancellation();

    const std::int64_t own = cuts_[k], ownEnd = cuts_[k + 1];
    const bool last = k + 2 == cuts_.size();
    const std::int64_t from = k == 0 ? 0 : own - kPreRollFrames;
    const std::int64_t to = last ? ownEnd : std::min(timeline_.frames, ownEnd + kPostRollFrames);
    // Packets whose decoding starts in the chunk's own frames; the first chunk keeps its
    // priming packet, the last its padding.
    const std::int64_t keepFrom = own - kPacketFrames;
    const std::int64_t keepTo = last ? std::numeric_limits<std::int64_t>::max() : ownEnd - kPacketFrames;

    deliver(k, encode(k, from, to, keepFrom, keepTo));
  }

  EncodedChunk encode(std::size_t k, std::int64_t from, std::int64_t to, std::int64_t keepFrom, std::int64_t keepTo) {
    const std::int64_t own = cuts_[k], ownEnd = cuts_[k + 1];
    EncodedChunk chunk = spareChunk();
    const auto packets = static_cast<size_t>((ownEnd - own) / kPacketFrames + 2);
    chunk.packets.reserve(packets);
    chunk.bytes.reserve(packets * kReservedPacketBytes);
    audio::AudioOutputSettings settings;
    audio::AacEncoder encoder(settings);
    const audio::AacPacketSink keep = [&](const audio::AacPacket& packet) {
      const std::int64_t pts = from + packet.pts;
      if (pts < keepFrom || pts >= keepTo) return;
      chunk.bytes.insert(chunk.bytes.end(), packet.data.begin(), packet.data.end());
      chunk.packets.emplace_back(static_cast<std::uint32_t>(packet.data.size()),
                                 static_cast<std::uint32_t>(packet.duration));
    };
    TimelineReader reader(timeline_);
    reader.read(
        from, to,
        [&] {
          if (abandoned(k)) throw TaskCancellation();
          checkStillPresent(store_, recordingID_, stop_.get_token());
        },
        [&](const float* samples, std::int64_t frames, std::int64_t at) {
          encoder.encode({&samples, 1}, frames, keep);
          const std::int64_t mine = std::min(at + frames, ownEnd) - std::max(at, own);
          if (mine > 0) report(mine);
        });
    encoder.finish(keep);
    chunk.format = encoder.format();
    return chunk;
  }

  // Calls are one at a time and rise; none follows a cancellation.
  void report(std::int64_t frames) {
    std::lock_guard lock(progressMutex_);
    if (stop_.stop_requested()) throw TaskCancellation();
    checkStillPresent(store_, recordingID_, stop_.get_token());
    done_ += frames;
    if (!progress_) return;
    try {
      progress_(std::min(static_cast<double>(done_) / static_cast<double>(timeline_.frames), 1.0));
    } catch (...) {
      progressFailure_ = std::current_exception();
      stop_.request_stop();
      throw;
    }
  }

  // Hands a finished chunk over; whoever delivers the chunk the file waits for writes it and
  // every finished one after it.
  void deliver(std::size_t k, EncodedChunk chunk) {
    std::unique_lock lock(mutex_);
    if (k == 0) format_ = chunk.format;
    finished_.emplace(k, std::move(chunk));
    if (writing_) return;
    writing_ = true;
    for (auto next = finished_.find(written_); next != finished_.end(); next = finished_.find(written_)) {
      EncodedChunk ready = std::move(next->second);
      finished_.erase(next);
      lock.unlock();
      try {
        std::size_t offset = 0;
        for (const auto& [size, duration] : ready.packets) {
          file_.add({ready.bytes.data() + offset, size}, duration);
          offset += size;
        }
      } catch (...) {
        lock.lock();
        writing_ = false;
        throw;
      }
      ready.bytes.clear();
      ready.packets.clear();
      lock.lock();
      spare_.push_back(std::move(ready));
      ++written_;
      changed_.notify_all();
    }
    writing_ = false;
  }

  // A written chunk's buffers, emptied, or new ones while fewer chunks than threads have been.
  EncodedChunk spareChunk() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    EncodedChunk chunk = std::move(spare_.back());
    spare_.pop_back();
    return chunk;
  }

  const Timeline& timeline_;
  const std::vector<std::int64_t> cuts_;
  audio::AacFileWriter& file_;
  const std::function<void(double)>& progress_;
  const LocalPhoneStore& store_;
  std::string_view recordingID_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> callerStop_;
  std::size_t window_ = 1;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::atomic<std::size_t> firstFailure_{std::numeric_limits<std::size_t>::max()};
  std::size_t written_ = 0;  // chunks in the file
  bool writing_ = false;
  std::map<std::size_t, EncodedChunk> finished_;
  // Packet buffers are reused from chunk to chunk (at most one a thread is ever in use): buffers
  // of this size made and freed per chunk between long-lived allocations fragment the heap, and
  // the export's peak then grows with the recording's length.
  std::vector<EncodedChunk> spare_;
  audio::AacStreamFormat format_;

  std::mutex progressMutex_;
  std::int64_t done_ = 0;  // the chunks' own frames encoded
  std::exception_ptr progressFailure_;
};

}  // namespace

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
  const Timeline timeline = planTimeline(manifest, recordingFolder, normalized, store, recordingID, stop);
  const std::int64_t written = timeline.frames;
  const auto allowance = static_cast<std::int64_t>(normalized.size() + manifest.segments.size() + 2);
  if (written == 0 || std::llabs(written - planned) > allowance) fail(C::exportFailed);

  {
    // Priming, the frames, and the padding of the last packet.
    audio::AacFileWriter file(pending.descriptor(), target, written / kPacketFrames + 3);
    file.finish(ChunkedExport(timeline, file, progress, store, recordingID, stop).run(), written);
  }
  checkStillPresent(store, recordingID, stop);
  {
    // The length a reader gets, from the file's index alone: opening it with FFmpeg would hold
    // more memory for a long export than the whole export does. A failure is thrown.
    files::UniqueFd onDisk = pending.descriptor();
    const audio::AacFileTiming timing = audio::readAacFileTiming(onDisk.get(), target);
    const double seconds = static_cast<double>(timing.presentedFrames) / static_cast<double>(timing.timescale);
    if (timing.presentedFrames <= 0 || timing.timescale <= 0 ||
        !(std::fabs(seconds - static_cast<double>(written) / kSampleRate) < 0.15))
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
