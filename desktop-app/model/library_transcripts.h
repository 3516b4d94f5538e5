#pragma once
// Transcripts made ahead on this computer: the switch that lets the app transcribe new recordings
// while the processor is idle, the run of SonvellaAgent's transcribe-library that does it (a child
// of the app, never two at once, ended with SIGTERM when the switch goes off or the app quits),
// and what the window shows of the store: which recordings' transcripts are ready and how much of
// today's audio is. Belongs to the main thread; the model and store are read on the library's
// executor.
#include <QDate>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop-app/model/library_context.h"
#include "desktop-app/model/library_recordings_model.h"
#include "desktop-app/model/preferences.h"
#include "offline-transcription/transcript_store.h"


namespace sonvella {

// The fingerprint of the model installed in a state folder, read without hashing; nothing
// without a prepared model. Runs off the main thread.
using TranscriptFingerprintSource =
    std::function<std::optional<TranscriptFingerprint>(const std::filesystem::path& stateRoot)>;

// The installed local Whisper model's, as SonvellaAgent computes it.
std::optional<TranscriptFingerprint> installedTranscriptFingerprint(const std::filesystem::path& stateRoot);

struct LibraryTranscriptsOptions {
  // Must outlive the object.
  Preferences* preferences = nullptr;
  // SonvellaAgent; absent: background transcription never starts.
  std::optional<std::filesystem::path> agentExecutable;
  // Default: installedTranscriptFingerprint.
  TranscriptFingerprintSource fingerprint;
};

// What one look at the state folder found. Made off the main thread from one listing of the
// store's folder and the segments the list's rows already hold.
struct TranscriptMarks {
  bool modelInstalled = false;
  bool anyGrant = false;
  QSet<QString> ready;            // recordings whose every segment is stored
  double todaySeconds = 0;        // audio of today's recordings complete here
  double todayStoredSeconds = 0;  // of which stored

  static TranscriptMarks measure(const std::filesystem::path& stateRoot,
                                 const std::optional<TranscriptFingerprint>& fingerprint,
                                 const LibraryRecordingsModel::Rows& rows, QDate today);
};

class LibraryTranscripts : public QObject {
  Q_OBJECT
  // The switch "空闲时在本机预先转写新录音". Until the user sets it, on exactly when some client
  // holds a grant.
  Q_PROPERTY(bool backgroundEnabled READ backgroundEnabled WRITE setBackgroundEnabled NOTIFY backgroundEnabledChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  // "今天的录音已转写 80%"; empty when there is nothing to say.
  Q_PROPERTY(QString todayText READ todayText NOTIFY marksChanged)

 public:
  static constexpr const char* kPreferenceKey = "backgroundTranscription";

  // `library` and `list` must outlive the object.
  LibraryTranscripts(LibraryContext& library, LibraryRecordingsModel& list, LibraryTranscriptsOptions options,
                     QObject* parent = nullptr);
  // Ends a run still going: SIGTERM, a short wait, then SIGKILL.
  ~LibraryTranscripts() override;

  bool backgroundEnabled() const;
  // Persists the choice; on starts a run, off ends the one running.
  void setBackgroundEnabled(bool on);
  bool running() const { return process_ != nullptr; }
  QString todayText() const;
  // Background transcription applies: the switch is on and a model is installed.
  bool applies() const { return backgroundEnabled() && marks_.modelInstalled; }
  const TranscriptMarks& marks() const { return marks_; }
  // The fingerprint source in use, for work off the main thread.
  const TranscriptFingerprintSource& fingerprintSource() const { return options_.fingerprint; }

  // Starts a run when the switch is on and a model is installed (both checked off the main
  // thread); a request while one runs starts one more after it.
  Q_INVOKABLE void start();
  // Grants were made or revoked: the switch's default follows them, and a run starts when that
  // turns it on.
  void grantsChanged();
  // Looks at the store again (after a refresh, a stored file, the end of a run).
  void updateMarks();

 signals:
  void backgroundEnabledChanged();
  void runningChanged();
  void marksChanged();

 private:
  // Reads the model and the grants off the main thread; then launches when `run`, or when the
  // switch's default has just turned it on.
  void check(bool run);
  void launch();
  void finished();
  void stop(bool wait);
  void readOutput();
  void setMarks(TranscriptMarks marks);

  LibraryContext& library_;
  LibraryRecordingsModel& list_;
  LibraryTranscriptsOptions options_;
  TranscriptMarks marks_;
  QPointer<QProcess> process_;
  bool checking_ = false;      // a start's check is running
  bool startAgain_ = false;    // a start was asked for while a run or check went on
  bool measuring_ = false;
  bool measureAgain_ = false;
};

}  // namespace sonvella
