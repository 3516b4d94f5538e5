/*
 * Runs a helper process that transcribes the library ahead of time, and marks the recordings whose
 * transcripts are ready. check() looks up the model's fingerprint and the grants on the library's
 * executor, and launch() then starts the process. Its progress lines and its end lead to
 * updateMarks(), which measures on the executor and passes the result through setMarks() to the
 * list. There is at most one check, one process and one measurement at a time; `startAgain_` and
 * `measureAgain_` remember requests that come in between.
 */
#include "desktop-app/model/library_transcripts.h"

#include <QTimer>

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "agent-bridge/access.h"
#include "desktop-app/model/library_texts.h"
#include "offline-transcription/speech_model.h"
#include "offline-transcription/whisper_local_transcriber.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

// How long quitting waits for a run to stop at SIGTERM before it is killed; a killed run loses at
// most the file it was decoding, since the store writes each file whole.
constexpr int kQuitWaitMs = 2000;
// A run asked to stop by the switch gets this long before it is killed.
constexpr int kStopGraceMs = 10000;

QString fromPath(const fs::path& path) { return QString::fromStdString(path.string()); }

// A stored audio file's name in binary: its SHA-256 and size.
struct AudioKey {
  std::array<std::uint8_t, 32> sha256{};
  std::int64_t byteCount = 0;
  bool operator==(const AudioKey&) const = default;
};

struct AudioKeyHash {
  // SHA-256 bytes are already evenly spread, so the first few serve as the hash. memcpy reads them
  // without any alignment demand.
  size_t operator()(const AudioKey& key) const {
    size_t hash;
    std::memcpy(&hash, key.sha256.data(), sizeof hash);
    return hash ^ static_cast<size_t>(key.byteCount);
  }
};

// "<64 hex digits>-<size>", as storedAudioKey writes it.
std::optional<AudioKey> parseStoredKey(const std::string& name) {
  // 64 digits, the dash and at least one digit of size make 66.
  if (name.size() < 66 || name[64] != '-') return std::nullopt;
  AudioKey key;
  for (size_t i = 0; i < 32; ++i) {
    // Both characters must be used up: "4g" parses as 4 but stops one short, and the name is
    // refused.
    auto [end, ec] = std::from_chars(name.data() + 2 * i, name.data() + 2 * i + 2, key.sha256[i], 16);
    if (ec != std::errc() || end != name.data() + 2 * i + 2) return std::nullopt;
  }
  auto [end, ec] = std::from_chars(name.data() + 65, name.data() + name.size(), key.byteCount);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return key;
}

// Grants that cannot be read count as none.
bool grantsExist(const fs::path& stateRoot) {
  try {
    return !AgentAccessController(stateRoot).grants().empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<TranscriptFingerprint> installedTranscriptFingerprint(const fs::path& stateRoot) {
  return whisperTranscriptFingerprint(LocalSpeechModel(stateRoot));
}

TranscriptMarks TranscriptMarks::measure(const fs::path& stateRoot, const std::optional<TranscriptFingerprint>& fingerprint,
                                         const LibraryRecordingsModel::Rows& rows, QDate today) {
  TranscriptMarks marks;
  marks.anyGrant = grantsExist(stateRoot);
  marks.modelInstalled = fingerprint.has_value();
  // Without a fingerprint there is no store to look in, so nothing is ready and today's seconds
  // stay zero.
  if (!fingerprint) return marks;
  std::unordered_set<AudioKey, AudioKeyHash> stored;
  try {
    for (const std::string& name : TranscriptStore(stateRoot, *fingerprint).keys())
      if (auto key = parseStoredKey(name)) stored.insert(*key);
  } catch (const std::exception&) {
    // An unreadable store holds nothing this can show as ready.
  }
  for (const auto& row : rows) {
    const LocalRecordingSummary& summary = *row.summary;
    const bool complete = isCompleteLocally(summary);
    // Today's share counts complete recordings only, so one still arriving does not pull it down.
    const bool counted = complete && row.recordedAt.isValid() && row.recordedAt.date() == today;
    // A recording without segments would otherwise pass as ready, as no segment could fail the
    // test.
    bool all = !summary.segments.empty();
    for (const LocalSummarySegment& segment : summary.segments) {
      const bool has = stored.count({segment.sha256, segment.byteCount}) > 0;
      all = all && has;
      if (!counted) continue;
      // With 60 seconds stored and 30 not, the sums become 90 and 60, and todayText() shows 66.
      marks.todaySeconds += segment.durationSeconds;
      if (has) marks.todayStoredSeconds += segment.durationSeconds;
    }
    // A recording still arriving is not ready however much is stored: its manifest still grows.
    if (all && (complete || summary.localCopyReleased)) marks.ready.insert(row.id);
  }
  return marks;
}

LibraryTranscripts::LibraryTranscripts(LibraryContext& library, LibraryRecordingsModel& list,
                                       LibraryTranscriptsOptions options, QObject* parent)
    : QObject(parent), library_(library), list_(list), options_(std::move(options)) {
  Q_ASSERT(options_.preferences);
  if (!options_.fingerprint) options_.fingerprint = installedTranscriptFingerprint;
}

// Blocks until the process has ended, for at most two waits of two seconds.
LibraryTranscripts::~LibraryTranscripts() { stop(true); }

bool LibraryTranscripts::backgroundEnabled() const {
  // Until the switch has been set, it follows whether any grant exists. New marks can therefore
  // change it, which is why their callers compare the value before and after.
  return options_.preferences->boolValue(QString::fromLatin1(kPreferenceKey)).value_or(marks_.anyGrant);
}

void LibraryTranscripts::setBackgroundEnabled(bool on) {
  // Both are read before the preference is written, as they depend on it.
  const bool was = backgroundEnabled();
  const bool applied = applies();
  options_.preferences->setBool(QString::fromLatin1(kPreferenceKey), on);
  if (on) {
    start();
  } else {
    // Otherwise finished() would start a new run as soon as the stopped one ends.
    startAgain_ = false;
    stop(false);
  }
  if (was != on) emit backgroundEnabledChanged();
  if (applied != applies()) {
    list_.setTranscripts(applies(), marks_.ready);
    emit marksChanged();
  }
}

QString LibraryTranscripts::todayText() const {
  // Also keeps the division below from dividing by zero.
  if (!applies() || marks_.todaySeconds <= 0) return {};
  // Rounded down, so 2990 of 3000 seconds reads 99 and not 100.
  const int percent = static_cast<int>(std::floor(100 * marks_.todayStoredSeconds / marks_.todaySeconds));
  return QString::fromUtf8(library_texts::kTodayTranscribed).arg(percent);
}

void LibraryTranscripts::start() { check(true); }

// Looks at the grants again, but starts a run only if that turns the switch on.
void LibraryTranscripts::grantsChanged() { check(false); }

void LibraryTranscripts::check(bool run) {
  auto store = library_.openStore();
  if (!store || !options_.agentExecutable) return;
  if (process_ || checking_) {
    // A start asked for meanwhile is kept until the check or the process ends.
    startAgain_ = startAgain_ || run;
    return;
  }
  checking_ = true;
  startAgain_ = false;
  struct Check {
    std::optional<TranscriptFingerprint> fingerprint;
    bool anyGrant = false;
  };
  // Shared by the work, which fills it, and the completion, which reads it.
  auto found = std::make_shared<Check>();
  const fs::path stateRoot = store->root() / "agent";
  library_.executor().run(
      this, {},
      [found, stateRoot, fingerprint = options_.fingerprint](std::stop_token) {
        found->fingerprint = fingerprint(stateRoot);
        found->anyGrant = grantsExist(stateRoot);
      },
      [this, found, run](std::exception_ptr error) {
        checking_ = false;
        const bool was = backgroundEnabled();
        const bool applied = applies();
        marks_.anyGrant = found->anyGrant;
        marks_.modelInstalled = found->fingerprint.has_value();
        // True when the switch was never set and the first grant has appeared: that alone starts a
        // run.
        const bool turnedOn = !was && backgroundEnabled();
        if (was != backgroundEnabled()) emit backgroundEnabledChanged();
        if (applied != applies()) {
          list_.setTranscripts(applies(), marks_.ready);
          emit marksChanged();
        }
        if (!error && applies() && (run || turnedOn) && !process_) launch();
        // Cleared in any case: a run launched just above already answers the request.
        if (std::exchange(startAgain_, false) && !process_) start();
      });
}

void LibraryTranscripts::launch() {
  auto store = library_.openStore();
  if (!store) return;
  const fs::path root = store->root();
  auto* process = new QProcess(this);
  process->setProgram(fromPath(*options_.agentExecutable));
  process->setArguments({QStringLiteral("transcribe-library"), QStringLiteral("--library"), fromPath(root),
                         QStringLiteral("--state"), fromPath(root / "agent")});
  // Nothing here reads the error output, so it is dropped.
  process->setStandardErrorFile(QProcess::nullDevice());
  connect(process, &QProcess::readyReadStandardOutput, this, &LibraryTranscripts::readOutput);
  connect(process, &QProcess::finished, this, &LibraryTranscripts::finished);
  // QProcess sends no finished() when the program cannot start, so the cleanup is called from
  // here.
  connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) finished();
  });
  // Set before start(), because the handlers return at once while it is null.
  process_ = process;
  process->start();
  emit runningChanged();
}

void LibraryTranscripts::readOutput() {
  if (!process_) return;
  bool stored = false;
  // Takes whole lines only; a partial one waits for the next signal. Several progress lines in one
  // go cause a single measurement.
  while (process_->canReadLine()) {
    // One JSON object per line; a stored file is announced as "progress".
    if (process_->readLine().contains("\"event\":\"progress\"")) stored = true;
  }
  if (stored) updateMarks();
}

void LibraryTranscripts::finished() {
  if (!process_) return;
  process_->disconnect(this);
  // Deleted later, since this can run inside one of the process's own signals.
  process_->deleteLater();
  process_ = nullptr;
  emit runningChanged();
  // Measured again at the end, also when the run failed or its last lines were not read.
  updateMarks();
  if (std::exchange(startAgain_, false)) start();
}

// With `wait` it blocks and cuts the signals. Without, it returns at once, and finished() cleans
// up when the process ends.
void LibraryTranscripts::stop(bool wait) {
  QProcess* process = process_;
  if (!process || process->state() == QProcess::NotRunning) return;
  if (wait) process->disconnect(this);  // going away: nothing more is reported
  process->terminate();
  if (wait) {
    if (!process->waitForFinished(kQuitWaitMs)) {
      process->kill();
      process->waitForFinished(kQuitWaitMs);
    }
    return;
  }
  // The run stops at its next check; one that does not is ended.
  QPointer<QProcess> target = process;
  // The process may end and be deleted within these ten seconds; the guarded pointer is then null.
  QTimer::singleShot(kStopGraceMs, this, [target] {
    if (target && target->state() != QProcess::NotRunning) target->kill();
  });
}

void LibraryTranscripts::updateMarks() {
  auto store = library_.openStore();
  if (!store) return;
  // However many requests arrive during a measurement, one more follows it.
  if (measuring_) {
    measureAgain_ = true;
    return;
  }
  measuring_ = true;
  measureAgain_ = false;
  auto measured = std::make_shared<TranscriptMarks>();
  // A copy, so the list can change while the executor reads; the summaries themselves are shared.
  auto rows = std::make_shared<LibraryRecordingsModel::Rows>(list_.rows());
  library_.executor().run(
      this, {},
      [measured, rows, stateRoot = store->root() / "agent", fingerprint = options_.fingerprint](std::stop_token) {
        *measured = TranscriptMarks::measure(stateRoot, fingerprint(stateRoot), *rows, QDate::currentDate());
      },
      [this, measured](std::exception_ptr error) {
        measuring_ = false;
        // A failed measurement leaves the previous marks standing.
        if (!error) setMarks(std::move(*measured));
        if (std::exchange(measureAgain_, false)) updateMarks();
      });
}

void LibraryTranscripts::setMarks(TranscriptMarks marks) {
  const bool was = backgroundEnabled();
  marks_ = std::move(marks);
  if (was != backgroundEnabled()) emit backgroundEnabledChanged();
  list_.setTranscripts(applies(), marks_.ready);
  emit marksChanged();
}

}  // namespace sonvella
