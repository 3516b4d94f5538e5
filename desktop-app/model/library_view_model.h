#pragma once
// The one state object of the desktop app: owns the library store (and its writer lock), the
// cloud archive and the player; runs every long operation of the library window off the main
// thread and publishes state and status texts as properties the views bind to. Everything here
// belongs to the main thread; detached work hands its result back to it before any property moves.
#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "desktop-app/model/library_recordings_model.h"
#include "desktop-app/model/library_texts.h"
#include "desktop-app/model/preferences.h"
#include "platform/cloud/cloud_database.h"
#include "recording-library/display_text.h"
#include "recording-library/phone_store.h"

class QThreadPool;
class QTimer;

namespace sonvella {

namespace cloud {
class CloudKitWebServicesDatabase;
}
class RecordingArchive;
class RecordingArchiveTransport;

// The cloud the app receives from, chosen by whoever creates the model.
struct LibraryCloud {
  // Shown in the window, so a local cloud is never taken for the user's iCloud.
  QString name;
  // Opened once, on the main thread, the first time a sync pass or a sign-in needs it.
  std::function<std::shared_ptr<cloud::CloudDatabase>()> open;
  // CloudKit Web Services: signing in through a browser is possible.
  bool webServices = false;

  // The user's iCloud through CloudKit Web Services.
  static LibraryCloud iCloud();
  // What `--cloud LOCATION` names: an embedded cloud database file or an https:// address of a
  // server speaking the Web Services protocol.
  static LibraryCloud location(const std::string& location);
  // A database the caller made (tests).
  static LibraryCloud database(std::shared_ptr<cloud::CloudDatabase> database, QString name);
};

// The player the model drives. The app's is RecordingPlayback (makeRecordingPlayer); the model
// only loads, plays, stops and asks which recording is loaded.
class LibraryPlayer {
 public:
  virtual ~LibraryPlayer() = default;
  // What the player controls bind to.
  virtual QObject* object() = 0;
  // Empty when nothing is loaded.
  virtual QString recordingID() const = 0;
  // Finishes when this load has ended, whether it succeeded, failed or was superseded.
  virtual QFuture<void> load(const LocalPhoneRecording& record, const std::filesystem::path& folder,
                             std::optional<double> start) = 0;
  virtual void play() = 0;
  virtual void stop() = 0;
};

// RecordingPlayback behind the interface above.
std::unique_ptr<LibraryPlayer> makeRecordingPlayer(Preferences& preferences);

// A recording a sync pass could not receive, and why, in the user's words.
struct LibraryReceiveFailure {
  std::string recordingID;
  std::string reason;  // Chinese
  std::string detail;  // English, for diagnostics
};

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
  std::function<std::shared_ptr<RecordingArchiveTransport>(std::shared_ptr<cloud::CloudDatabase>,
                                                           const std::filesystem::path& downloadFolder)>
      transport;
};

class LibraryViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(LibraryRecordingsModel* recordings READ recordings CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)
  Q_PROPERTY(QString cloudStatus READ cloudStatus NOTIFY cloudStatusChanged)
  Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)  // empty: none
  Q_PROPERTY(QString copyOperationID READ copyOperationID NOTIFY copyOperationIDChanged)
  Q_PROPERTY(QString exportingID READ exportingID NOTIFY exportingIDChanged)
  Q_PROPERTY(double exportProgress READ exportProgress NOTIFY exportProgressChanged)
  Q_PROPERTY(QUrl exportURL READ exportURL NOTIFY exportURLChanged)  // empty: none
  Q_PROPERTY(QString exportedID READ exportedID NOTIFY exportedIDChanged)
  Q_PROPERTY(QString selectedID READ selectedID NOTIFY selectedIDChanged)
  Q_PROPERTY(bool cloudEnabled READ cloudEnabled WRITE setCloudEnabled NOTIFY cloudEnabledChanged)
  Q_PROPERTY(QString cloudName READ cloudName CONSTANT)
  Q_PROPERTY(bool libraryBusy READ libraryBusy NOTIFY libraryBusyChanged)
  Q_PROPERTY(bool signInNeeded READ signInNeeded NOTIFY signInChanged)
  Q_PROPERTY(bool signInAvailable READ signInAvailable CONSTANT)
  Q_PROPERTY(bool signingIn READ signingIn NOTIFY signInChanged)
  Q_PROPERTY(QString signInURL READ signInURL NOTIFY signInChanged)  // the page to open in a browser
  Q_PROPERTY(QString signInCallbackScheme READ signInCallbackScheme CONSTANT)
  Q_PROPERTY(QObject* playback READ playback CONSTANT)  // null without a player
  // Recordings the last sync pass could not receive, one "title：reason" line each.
  Q_PROPERTY(QStringList receiveFailures READ receiveFailures NOTIFY receiveFailuresChanged)

 public:
  explicit LibraryViewModel(LibraryViewModelOptions options, QObject* parent = nullptr);
  // Stops every running operation and waits for its worker, so no worker outlives the model.
  ~LibraryViewModel() override;

  LibraryRecordingsModel* recordings() { return recordings_; }
  bool loading() const { return loading_; }
  bool syncing() const { return syncing_; }
  QString cloudStatus() const { return cloudStatus_; }
  QString message() const { return message_; }
  void setMessage(const QString& message);
  // Shows a failed operation's message; a cancellation ends silently.
  void showFailure(std::exception_ptr error);
  QString copyOperationID() const { return copyOperationID_; }
  QString exportingID() const { return exportingID_; }
  double exportProgress() const { return exportProgress_; }
  QUrl exportURL() const { return exportURL_; }
  QString exportedID() const { return exportedID_; }
  QString selectedID() const { return selectedID_; }
  bool cloudEnabled() const { return cloudEnabled_; }
  // Persists the switch and starts or stops receiving, also when the value does not change.
  void setCloudEnabled(bool enabled);
  QString cloudName() const { return cloud_.name; }
  bool libraryBusy() const { return libraryBusy_; }
  bool signInNeeded() const { return signInNeeded_; }
  bool signInAvailable() const;
  bool signingIn() const { return signingIn_; }
  QString signInURL() const { return signInURL_; }
  QString signInCallbackScheme() const;
  QObject* playback();
  QStringList receiveFailures() const { return receiveFailures_; }
  // Publishes what the last sync pass could not receive; an empty list clears it.
  void showReceiveFailures(const std::vector<LibraryReceiveFailure>& failures);
  // The open library; null while it is not open. Tests hold its lock to stop workers at a known point.
  const LocalPhoneStore* store() const;
  // A refresh pass is running.
  bool refreshing() const;

  // One sync pass, or the one already running. The future finishes when the pass has ended and
  // its results are published; at once when receiving is off or the library is not open.
  QFuture<void> sync();

 public slots:
  // Reloads the list; requests during a running pass cause exactly one more pass.
  void refresh();
  // The link as text: its scheme and host must match in letter case, which QUrl would fold.
  void openLink(const QString& link);
  // `start` in seconds; NaN plays from the remembered position.
  void playRecording(const QString& id, double start = std::numeric_limits<double>::quiet_NaN());
  void releaseLocalCopy(const QString& id);
  void downloadLocalCopy(const QString& id);
  // Exports into the recording's own "exports" folder, a cache that release may delete, then
  // copies the file to `destination` (a local path or file URL) when one is given: that copy is
  // the user's, outside the library, and is never touched again.
  void exportRecording(const QString& id, const QString& destination = QString());
  // Asks the cloud for its sign-in page (signInURL), or finds the stored sign-in still good.
  void beginSignIn();
  // Takes the link the browser was sent to after signing in, stores its token and syncs.
  void completeSignIn(const QString& callbackLink);
  Q_INVOKABLE void startSync() { sync(); }

 signals:
  void loadingChanged();
  void syncingChanged();
  void cloudStatusChanged();
  void messageChanged();
  void copyOperationIDChanged();
  void exportingIDChanged();
  void exportProgressChanged();
  void exportURLChanged();
  void exportedIDChanged();
  void selectedIDChanged();
  void cloudEnabledChanged();
  void libraryBusyChanged();
  void signInChanged();
  void receiveFailuresChanged();
  // A refresh pass finished and its list is published (tests and benchmarks wait on it).
  void refreshed();

 private:
  struct State;

  void openLibrary();
  // Runs `work` on the model's pool; `done` gets its error (or null) on the main thread.
  void detach(std::function<void()> work, std::function<void(std::exception_ptr)> done);
  // Marks `id` busy, awaits a sync pass, then runs `work` with the archive off the main thread;
  // `done` gets its error on the main thread before the mark is cleared.
  void copyOperation(const QString& id, const char* needsCloud,
                     std::function<void(RecordingArchive&, const std::string&, std::stop_token)> work,
                     std::function<void(std::exception_ptr)> done);
  void refreshPass();
  // False when no pass starts (receiving off, a pass running, no library).
  bool performSync();
  void finishSync(std::exception_ptr error, std::shared_ptr<RecordingArchive> archive);
  // Runs one step of the browser sign-in off the main thread; `succeeded` runs on the main thread.
  void signInStep(std::function<void(cloud::CloudKitWebServicesDatabase&, std::stop_token)> work,
                  std::function<void()> succeeded);
  void showSignInError(std::exception_ptr error);
  std::shared_ptr<cloud::CloudDatabase> database();
  const LibraryRecordingsModel::Row* row(const QString& id) const;
  void setLoading(bool value);
  void setSyncing(bool value);
  void setCloudStatus(const QString& value);
  void setCopyOperationID(const QString& value);
  void setExportingID(const QString& value);
  void setExportProgress(double value);
  void setExportURL(const QUrl& value);
  void setExportedID(const QString& value);
  void setSelectedID(const QString& value);
  void setLibraryBusy(bool value);
  void showSyncError(std::exception_ptr error);
  void nameReceiveFailures();

  LibraryViewModelOptions options_;
  LibraryCloud cloud_;
  LibraryRecordingsModel* recordings_;
  std::unique_ptr<State> state_;

  bool loading_ = true;
  bool syncing_ = false;
  QString cloudStatus_;
  QString message_;
  QString copyOperationID_;
  QString exportingID_;
  double exportProgress_ = 0;
  QUrl exportURL_;
  QString exportedID_;
  QString selectedID_;
  bool cloudEnabled_ = false;
  bool libraryBusy_ = false;
  bool signInNeeded_ = false;
  bool signingIn_ = false;
  QString signInURL_;
  QStringList receiveFailures_;
};


}  // namespace sonvella
