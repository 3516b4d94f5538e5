#pragma once
// The state object of the library window: the library itself (opening the store with its writer
// lock, retrying one another program holds, the refresh passes, `loading` and the one message)
// and the parts that work on it, each a concern of its own: receiving from the cloud, the
// recording actions and the selection. Owns the player. Everything here belongs to the main
// thread; work off it runs on one executor and hands its result back before any property moves.
#include <QObject>
#include <QString>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "desktop-app/model/library_context.h"
#include "desktop-app/model/library_player.h"
#include "desktop-app/model/library_receiving.h"
#include "desktop-app/model/library_recordings_model.h"
#include "desktop-app/model/library_transcripts.h"
#include "desktop-app/model/preferences.h"
#include "desktop-app/model/recording_actions.h"
#include "desktop-app/model/recording_selection.h"
#include "desktop-app/model/work_executor.h"
#include "recording-library/phone_store.h"

class QTimer;

namespace sonvella {

struct LibraryViewModelOptions {
  // Absent: the default library location; the remembered "icloudEnabled" is read only then.
  std::optional<std::filesystem::path> root;
  // Must outlive the model.
  Preferences* preferences = nullptr;
  LibraryCloud cloud = LibraryCloud::iCloud();
  // The app passes makeRecordingPlayer; without a player nothing plays.
  std::function<std::unique_ptr<LibraryPlayer>(Preferences&)> player;
  // How often a library held by another writer is tried again.
  std::chrono::milliseconds busyRetryInterval{std::chrono::seconds(5)};
  // Tests put a gate between the archive and the cloud here; default: the cloud's own transport.
  ArchiveTransportFactory transport;
  // SonvellaAgent, which transcribes ahead at idle priority; absent: it never runs.
  std::optional<std::filesystem::path> agentExecutable;
  // Default: the installed local model's (installedTranscriptFingerprint).
  TranscriptFingerprintSource transcriptFingerprint;
  // Where listing, receiving, copies and exports run. Default: a pool of the model's own, whose
  // threads wait on disks and the network.
  std::shared_ptr<WorkExecutor> executor;
};

class LibraryViewModel : public QObject, public LibraryContext {
  Q_OBJECT
  Q_PROPERTY(LibraryRecordingsModel* recordings READ recordings CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)  // empty: none
  Q_PROPERTY(bool libraryBusy READ libraryBusy NOTIFY libraryBusyChanged)
  Q_PROPERTY(QObject* playback READ playback CONSTANT)  // null without a player
  Q_PROPERTY(LibraryReceiving* receiving READ receiving CONSTANT)
  Q_PROPERTY(RecordingActions* actions READ actions CONSTANT)
  Q_PROPERTY(RecordingSelection* selection READ selection CONSTANT)
  Q_PROPERTY(LibraryTranscripts* transcripts READ transcripts CONSTANT)

 public:
  explicit LibraryViewModel(LibraryViewModelOptions options, QObject* parent = nullptr);
  // Stops every running operation and waits for its work, so no work outlives the model.
  ~LibraryViewModel() override;

  LibraryRecordingsModel* recordings() { return recordings_; }
  bool loading() const override { return loading_; }
  QString message() const { return message_; }
  void setMessage(const QString& message) override;
  bool libraryBusy() const override { return libraryBusy_; }
  QObject* playback();
  LibraryReceiving* receiving() { return receiving_.get(); }
  RecordingActions* actions() { return actions_.get(); }
  RecordingSelection* selection() { return selection_.get(); }
  LibraryTranscripts* transcripts() { return transcripts_.get(); }
  // The open library; null while it is not open.
  const LocalPhoneStore* store() const;
  // A refresh pass is running.
  bool refreshing() const;

  // LibraryContext
  std::shared_ptr<LocalPhoneStore> openStore() const override;
  const LibraryRecordingsModel& recordingList() const override { return *recordings_; }
  LibraryPlayer* player() override;
  WorkExecutor& executor() override { return *executor_; }

 public slots:
  // Reloads the list; requests during a running pass cause exactly one more pass.
  void refresh() override;

 signals:
  void loadingChanged();
  void messageChanged();
  void libraryBusyChanged();
  // A refresh pass finished and its list is published (tests and benchmarks wait on it).
  void refreshed();

 private:
  struct State;

  void openLibrary();
  // Runs `work` on the executor; `done` gets its error (or null) on the main thread.
  void detach(std::function<void()> work, std::function<void(std::exception_ptr)> done);
  void refreshPass();
  void setLoading(bool value);
  void setLibraryBusy(bool value);

  LibraryViewModelOptions options_;
  std::shared_ptr<WorkExecutor> executor_;
  LibraryRecordingsModel* recordings_;
  std::unique_ptr<State> state_;
  // After the state they use (the player, the store), so they go first.
  std::unique_ptr<LibraryReceiving> receiving_;
  std::unique_ptr<RecordingActions> actions_;
  std::unique_ptr<RecordingSelection> selection_;
  std::unique_ptr<LibraryTranscripts> transcripts_;

  bool loading_ = true;
  QString message_;
  bool libraryBusy_ = false;
};

}  // namespace sonvella
