#include "desktop-app/model/recording_playback.h"

#include <fcntl.h>

#include <QPromise>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <stop_token>
#include <vector>

#include "desktop-app/model/playback_timeline.h"
#include "desktop-app/model/qt_audio_output.h"
#include "foundation/cancellation.h"
#include "foundation/parallel.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/time_stretch.h"
#include "recording-library/audio_export.h"
#include "recording-library/records.h"
#include "recording-library/segment_proof.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

constexpr int kSampleRate = 24000;
// What the device holds ahead of the ear: a pause keeps it, a seek drops it, so its size costs no
// responsiveness; half a second rides out a busy main thread.
constexpr std::int64_t kOutputBufferFrames = kSampleRate / 2;
constexpr int kTickMilliseconds = 250;
// Far more often than the buffer runs dry.
constexpr int kFeedMilliseconds = 20;
constexpr double kSaveInterval = 5;
// A segment file may fall this much short of its declared length; silence fills the rest.
constexpr double kShortfallAllowance = 0.1;

constexpr double kRates[] = {1, 1.25, 1.5, 2};

const char* const kLoadFailed = "暂时无法播放，请确认录音已完整同步";
const char* const kNoOutputDevice = "没有可用的音频输出设备";

using Composition = std::vector<TimelineSegment>;

[[noreturn]] void invalidAudio() { throw LocalAudioError(LocalAudioError::Case::invalidAudio); }

// Proves a segment file against its manifest entry and checks that it is audio the timeline can
// play for the declared length. The descriptor that was hashed is the one kept.
TimelineSegment proveSegment(const fs::path& file, const LocalSegment& segment, std::int64_t frames,
                             std::vector<unsigned char>& hashBuffer) {
  SegmentFileProof proof = proveSegmentFile(file, segment, hashBuffer);
  if (!proof.intact()) invalidAudio();
  auto fd = std::make_shared<files::UniqueFd>(std::move(proof.fd));
  TimelineSegment proven{fd, file, frames, 0};
  int copy = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) files::throwErrno("cannot read segment file", file, errno);
  audio::AudioFileReader reader(files::UniqueFd(copy), file);
  proven.fileFrames = reader.lengthInFrames();
  if (reader.sampleRate() != kSampleRate || reader.channelCount() != 1 ||
      frames > proven.fileFrames + std::llround(kShortfallAllowance * kSampleRate))
    invalidAudio();
  return proven;
}

// The verified timeline of a manifest: every segment hashed completely before any is used.
// Segments are proven on a few threads of their own at once (so the pool's threads keep their
// scheduling); the first failure in manifest order is the one reported.
Composition buildComposition(const LocalManifest& manifest, const fs::path& folder, std::stop_token stop) {
  validate(manifest);
  const std::size_t count = manifest.segments.size();
  Composition composition(count);
  std::vector<std::int64_t> frames(count);
  double cursor = 0;
  std::int64_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    cursor += manifest.segments[i].durationSeconds;
    std::int64_t end = std::llround(cursor * kSampleRate);
    frames[i] = end - start;
    start = end;
  }
  ParallelOptions options;
  options.maxThreads = 4;
  options.stop = stop;
  options.threadStart = yieldToInteractiveThreads;
  parallelFor(
      count,
      [&](std::size_t i) {
        // One hashing buffer a thread: a recording has hundreds of segments.
        thread_local std::vector<unsigned char> hashBuffer(1 << 20);
        const LocalSegment& segment = manifest.segments[i];
        composition[i] = proveSegment(folder / segment.filename, segment, frames[i], hashBuffer);
      },
      options);
  return composition;
}

}  // namespace

QString formatPlaybackTime(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Beyond any real recording; keeps the conversion defined.
  const auto total = static_cast<long long>(std::min(seconds, 1e15));
  if (total < 3600) return QString::asprintf("%d:%02d", static_cast<int>(total / 60), static_cast<int>(total % 60));
  return QString::asprintf("%lld:%02d:%02d", total / 3600, static_cast<int>(total / 60 % 60), static_cast<int>(total % 60));
}

struct RecordingPlayback::State {
  State(Preferences& p, std::unique_ptr<audio::AudioOutput> o, std::shared_ptr<WorkExecutor> e)
      : preferences(p), output(std::move(o)), executor(std::move(e)) {}

  Preferences& preferences;
  std::unique_ptr<audio::AudioOutput> output;
  // Proves and decodes loads; waited for on destruction: each load hands its result back to this
  // object, which must still exist when the work ends (a superseded one stops early).
  std::shared_ptr<WorkExecutor> executor;
  bool outputOpen = false;
  std::unique_ptr<PlaybackTimeline> item;

  // Token of the current load; a new value invalidates every load still running.
  std::uint64_t generation = 0;
  std::stop_source loadStop;
  double lastSaved = 0;
  std::optional<std::int64_t> loadedGeneration;
  std::optional<std::string> loadedManifestHash;

  QString recordingID;
  bool isPlaying = false;
  bool isLoading = false;
  double position = 0;
  double duration = 0;
  QString error;
  double rate = 1;

  // The playing position is `base` plus the frames handed to the output minus those it still
  // holds, each output frame `rate` frames of the recording.
  std::int64_t base = 0;
  std::int64_t handed = 0;
  std::vector<float> pending;  // made by the stretcher, not yet accepted by the output
  audio::TimeStretch stretch{kSampleRate};
  std::vector<float> transfer = std::vector<float>(kOutputBufferFrames);

  QTimer tick;
  QTimer feed;
};

RecordingPlayback::RecordingPlayback(Preferences& preferences, std::shared_ptr<WorkExecutor> executor, QObject* parent)
    : RecordingPlayback(preferences, std::make_unique<QtAudioOutput>(), std::move(executor), parent) {}

RecordingPlayback::RecordingPlayback(Preferences& preferences, std::unique_ptr<audio::AudioOutput> output,
                                     std::shared_ptr<WorkExecutor> executor, QObject* parent)
    : QObject(parent),
      state_(std::make_unique<State>(preferences, std::move(output),
                                     executor ? std::move(executor) : makeThreadPoolExecutor(QThread::idealThreadCount()))) {
  State& s = *state_;
  s.tick.setInterval(kTickMilliseconds);
  s.feed.setInterval(kFeedMilliseconds);
  s.feed.setTimerType(Qt::PreciseTimer);
  // The timers are members: they die with the object, so no tick reaches a destroyed player.
  connect(&s.tick, &QTimer::timeout, this, &RecordingPlayback::tickPosition);
  connect(&s.feed, &QTimer::timeout, this, &RecordingPlayback::feedOutput);
  s.output->onFailure([this](const std::string&) {
    State& st = *state_;
    // The device went away: the player stops at the last position it published and says why.
    if (st.isPlaying) {
      st.feed.stop();
      st.tick.stop();
      st.isPlaying = false;
      emit isPlayingChanged();
      savePosition();
    }
    st.outputOpen = false;
    st.error = kNoOutputDevice;
    emit errorChanged();
  });
}

double RecordingPlayback::heardPosition() const {
  const State& s = *state_;
  const double now = (static_cast<double>(s.base) + s.rate * static_cast<double>(s.handed - s.output->queuedFrames())) / kSampleRate;
  return std::clamp(std::isfinite(now) ? now : 0.0, 0.0, s.duration);
}

void RecordingPlayback::tickPosition() {
  State& s = *state_;
  if (!s.isPlaying || !s.item) return;
  const double now = heardPosition();
  if (now != s.position) {
    s.position = now;
    emit positionChanged();
  }
  if (std::fabs(s.position - s.lastSaved) >= kSaveInterval) savePosition();
}

void RecordingPlayback::feedOutput() {
  State& s = *state_;
  if (!s.isPlaying || !s.item) return;
  std::int64_t room = s.output->freeFrames();
  while (room > 0) {
    if (s.pending.empty()) {
      const auto chunk = std::min<std::int64_t>(room, static_cast<std::int64_t>(s.transfer.size()));
      // The stretcher takes what the decoder has until it has output, or the item ends.
      while (s.stretch.available() == 0 && !s.stretch.drained()) {
        const std::int64_t got = s.item->take(s.transfer.data(), chunk);
        if (got > 0) s.stretch.push(s.transfer.data(), got);
        else if (s.item->exhausted()) s.stretch.finish();
        else break;  // the decoder is behind
      }
      const std::int64_t got = s.stretch.pull(s.transfer.data(), chunk);
      if (got == 0) break;
      s.pending.assign(s.transfer.begin(), s.transfer.begin() + got);
    }
    const std::int64_t accepted = s.output->write(s.pending.data(), static_cast<std::int64_t>(s.pending.size()));
    if (accepted <= 0) break;
    s.handed += accepted;
    room -= accepted;
    s.pending.erase(s.pending.begin(), s.pending.begin() + accepted);
  }
  if (s.pending.empty() && s.stretch.drained() && s.output->queuedFrames() == 0) {
    s.output->pause();
    s.feed.stop();
    s.tick.stop();
    s.isPlaying = false;
    emit isPlayingChanged();
    if (s.item->failure()) {
      // A file became unreadable after the load: stop where the listener is, say so, and keep
      // that position rather than marking the recording heard to its end.
      s.position = heardPosition();
      s.error = kLoadFailed;
      emit errorChanged();
    } else {
      // The end of the item: everything decoded has been heard.
      s.position = s.duration;
    }
    emit positionChanged();
    savePosition();
  }
}

RecordingPlayback::~RecordingPlayback() {
  state_->loadStop.request_stop();
  state_->executor->waitForDone();
  state_->tick.stop();
  state_->feed.stop();
}

QString RecordingPlayback::recordingID() const { return state_->recordingID; }
bool RecordingPlayback::isPlaying() const { return state_->isPlaying; }
bool RecordingPlayback::isLoading() const { return state_->isLoading; }
double RecordingPlayback::position() const { return state_->position; }
double RecordingPlayback::duration() const { return state_->duration; }
QString RecordingPlayback::error() const { return state_->error; }
double RecordingPlayback::rate() const { return state_->rate; }
QList<double> RecordingPlayback::rates() const { return QList<double>(std::begin(kRates), std::end(kRates)); }

void RecordingPlayback::setRate(double rate) {
  State& s = *state_;
  if (rate == s.rate || std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates)) return;
  // From where the listener is: what the output and the stretcher hold was made at the old rate.
  const double at = s.isPlaying ? heardPosition() : s.position;
  s.rate = rate;
  emit rateChanged();
  if (s.item) seek(at);
  else s.stretch.reset(rate);
}

bool RecordingPlayback::underWay() const {
  const State& s = *state_;
  // Paused midway counts as under way, so the tray can continue what it paused; heard to the end
  // (or not started) it does not.
  const bool midway = s.position > 0 && s.position < s.duration - 0.1;
  return !s.recordingID.isEmpty() && (s.isPlaying || midway);
}

QFuture<void> RecordingPlayback::load(const LocalPhoneRecording& record, const fs::path& folder, std::optional<double> start) {
  State& s = *state_;
  if (!record.manifest) return QtFuture::makeReadyFuture();
  const LocalManifest manifest = *record.manifest;
  const std::string digest = manifestDigest(manifest);
  const QString id = QString::fromStdString(record.id);
  if (s.recordingID == id && s.loadedGeneration == record.generation && s.loadedManifestHash == digest && !s.isLoading) {
    if (start) seek(*start);
    return QtFuture::makeReadyFuture();
  }

  stop();
  const std::uint64_t token = ++s.generation;
  s.loadStop = std::stop_source();
  if (!s.isLoading) {
    s.isLoading = true;
    emit isLoadingChanged();
  }
  if (!s.error.isEmpty()) {
    s.error.clear();
    emit errorChanged();
  }

  auto built = std::make_shared<std::shared_ptr<Composition>>();
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> loaded = promise->future();
  s.executor->run(
      this, s.loadStop.get_token(),
      [manifest, folder, built](std::stop_token stop) {
        try {
          *built = std::make_shared<Composition>(buildComposition(manifest, folder, stop));
        } catch (...) {
          // every failure reads the same to the user
        }
      },
      [this, token, id, generation = record.generation, digest, duration = manifest.durationSeconds, start, built,
       promise](std::exception_ptr) {
        finishLoad(token, id, generation, digest, duration, start, std::move(*built));
        promise->finish();
      });
  return loaded;
}

void RecordingPlayback::finishLoad(std::uint64_t token, const QString& id, std::int64_t generation,
                                   const std::string& digest, double duration, std::optional<double> start,
                                   std::shared_ptr<std::vector<TimelineSegment>> composition) {
  State& st = *state_;
  if (st.generation != token) return;  // superseded by a newer load or a stop
  if (!composition) {
    st.error = kLoadFailed;
    emit errorChanged();
    st.isLoading = false;
    emit isLoadingChanged();
    return;
  }
  st.item = std::make_unique<PlaybackTimeline>(std::move(*composition), kSampleRate);
  st.loadedGeneration = generation;
  st.loadedManifestHash = digest;
  st.recordingID = id;
  emit recordingIDChanged();
  st.duration = duration;
  emit durationChanged();
  double from = 0;
  if (start) {
    from = *start;
  } else if (auto remembered = st.preferences.doubleValue("playback." + id)) {
    // A recording heard to its end starts again from the beginning.
    from = *remembered >= duration - 0.5 ? 0 : *remembered;
  }
  // A non-finite start leaves the item at its beginning.
  if (!std::isfinite(from)) from = 0;
  seek(from);
  st.isLoading = false;
  emit isLoadingChanged();
}

void RecordingPlayback::play() {
  State& s = *state_;
  if (!s.item || s.isLoading || s.isPlaying) return;
  if (s.position >= s.duration - 0.1) seek(0);
  if (!s.outputOpen) {
    s.outputOpen = s.output->open({kSampleRate, 1, kOutputBufferFrames});
    if (!s.outputOpen) {
      s.error = kNoOutputDevice;
      emit errorChanged();
      return;
    }
  }
  if (s.error == kNoOutputDevice) {
    s.error.clear();
    emit errorChanged();
  }
  s.isPlaying = true;
  s.output->start();
  if (!s.isPlaying) return;  // the device failed at once and said so
  emit isPlayingChanged();
  s.feed.start();
  s.tick.start();
  feedOutput();  // the first frames now, not one interval later
}

void RecordingPlayback::togglePlay() {
  State& s = *state_;
  if (!s.isPlaying) {
    play();
    return;
  }
  s.output->pause();
  s.feed.stop();
  s.tick.stop();
  // The position of what was heard, not of the last tick.
  s.position = heardPosition();
  emit positionChanged();
  s.isPlaying = false;
  emit isPlayingChanged();
  savePosition();
}

void RecordingPlayback::seek(double seconds) {
  State& s = *state_;
  if (!std::isfinite(seconds)) return;
  s.position = std::clamp(seconds, 0.0, s.duration);
  emit positionChanged();
  if (s.item) {
    const std::int64_t frame = std::min<std::int64_t>(std::llround(s.position * kSampleRate), s.item->length());
    s.output->reset();
    s.pending.clear();
    s.stretch.reset(s.rate);
    s.item->seek(frame);
    s.base = frame;
    s.handed = 0;
    if (s.isPlaying) s.output->start();
  }
  savePosition();
  emit seeked();
}

void RecordingPlayback::stop() {
  State& s = *state_;
  if (s.isPlaying) {
    s.output->pause();
    s.position = heardPosition();
  }
  s.feed.stop();
  s.tick.stop();
  const bool wasPlaying = s.isPlaying;
  s.isPlaying = false;
  if (wasPlaying) emit isPlayingChanged();
  savePosition();
  ++s.generation;
  s.loadStop.request_stop();
  s.output->reset();
  s.item.reset();
  s.pending.clear();
  s.stretch.reset(s.rate);
  s.base = s.handed = 0;
  s.loadedGeneration.reset();
  s.loadedManifestHash.reset();
  if (!s.recordingID.isEmpty()) {
    s.recordingID.clear();
    emit recordingIDChanged();
  }
  if (s.position != 0) {
    s.position = 0;
    emit positionChanged();
  }
  if (s.duration != 0) {
    s.duration = 0;
    emit durationChanged();
  }
  if (s.isLoading) {
    s.isLoading = false;
    emit isLoadingChanged();
  }
}

void RecordingPlayback::savePosition() {
  State& s = *state_;
  if (s.recordingID.isEmpty()) return;
  s.preferences.setDouble("playback." + s.recordingID, s.position);
  s.lastSaved = s.position;
}

}  // namespace sonvella
