#pragma once
// Receiving recordings from the cloud: the switch, sync passes (one at a time, later requests join
// it), the browser sign-in, the cloud status line and the recordings a pass could not receive.
// Belongs to the main thread; passes and sign-in steps run on the library's executor.
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "desktop-app/model/library_context.h"
#include "desktop-app/model/library_texts.h"
#include "desktop-app/model/preferences.h"
#include "platform/cloud/cloud_database.h"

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
  // The user's own iCloud; any other cloud is called "云端", never iCloud.
  bool isICloud = false;

  // The user's iCloud through CloudKit Web Services.
  static LibraryCloud iCloud();
  // What `--cloud LOCATION` names: an embedded cloud database file or an https:// address of a
  // server speaking the Web Services protocol.
  static LibraryCloud location(const std::string& location);
  // A database the caller made (tests).
  static LibraryCloud database(std::shared_ptr<cloud::CloudDatabase> database, QString name);
};

// A recording a sync pass could not receive, and why, in the user's words.
struct LibraryReceiveFailure {
  std::string recordingID;
  std::string reason;  // Chinese
  std::string detail;  // English, for diagnostics
};

// Makes the archive's transport over the opened cloud; tests put a gate between them.
using ArchiveTransportFactory = std::function<std::shared_ptr<RecordingArchiveTransport>(
    std::shared_ptr<cloud::CloudDatabase>, const std::filesystem::path& downloadFolder)>;

struct LibraryReceivingOptions {
  // Must outlive the object.
  Preferences* preferences = nullptr;
  LibraryCloud cloud = LibraryCloud::iCloud();
  // The remembered switch is read only for the default library.
  bool rememberedSwitch = true;
  // Default: the cloud's own transport.
  ArchiveTransportFactory transport;
};

class LibraryReceiving : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)
  Q_PROPERTY(QString cloudStatus READ cloudStatus NOTIFY cloudStatusChanged)
  Q_PROPERTY(bool cloudEnabled READ cloudEnabled WRITE setCloudEnabled NOTIFY cloudEnabledChanged)
  Q_PROPERTY(QString cloudName READ cloudName CONSTANT)
  // The view texts that name the cloud ("自动接收 iCloud 录音" or "自动接收云端录音", ...).
  Q_PROPERTY(QString switchText READ switchText CONSTANT)
  Q_PROPERTY(QString savedText READ savedText CONSTANT)
  Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
  Q_PROPERTY(QString releaseText READ releaseText CONSTANT)
  Q_PROPERTY(QString signInText READ signInText CONSTANT)
  Q_PROPERTY(bool signInNeeded READ signInNeeded NOTIFY signInChanged)
  Q_PROPERTY(bool signInAvailable READ signInAvailable CONSTANT)
  Q_PROPERTY(bool signingIn READ signingIn NOTIFY signInChanged)
  Q_PROPERTY(QString signInURL READ signInURL NOTIFY signInChanged)  // the page to open in a browser
  Q_PROPERTY(QString signInCallbackScheme READ signInCallbackScheme CONSTANT)
  // Recordings the last sync pass could not receive, one "title：reason" line each.
  Q_PROPERTY(QStringList receiveFailures READ receiveFailures NOTIFY receiveFailuresChanged)

 public:
  // `library` must outlive the object.
  LibraryReceiving(LibraryContext& library, LibraryReceivingOptions options, QObject* parent = nullptr);
  // A pass still awaited finishes (its work was stopped and waited for by the library).
  ~LibraryReceiving() override;

  bool syncing() const { return syncing_; }
  QString cloudStatus() const { return cloudStatus_; }
  bool cloudEnabled() const { return cloudEnabled_; }
  // Persists the switch and starts or stops receiving, also when the value does not change.
  void setCloudEnabled(bool enabled);
  QString cloudName() const { return cloud_.name; }
  const library_texts::CloudWording& wording() const { return library_texts::cloudWording(cloud_.isICloud); }
  QString switchText() const { return QString::fromUtf8(wording().receiveSwitch); }
  QString savedText() const { return QString::fromUtf8(wording().saved); }
  QString emptyText() const { return QString::fromUtf8(wording().emptyMessage); }
  QString releaseText() const { return QString::fromUtf8(wording().releaseQuestion); }
  QString signInText() const { return QString::fromUtf8(wording().signIn); }
  bool signInNeeded() const { return signInNeeded_; }
  bool signInAvailable() const { return cloud_.webServices; }
  bool signingIn() const { return signingIn_; }
  QString signInURL() const { return signInURL_; }
  QString signInCallbackScheme();
  QStringList receiveFailures() const { return receiveFailures_; }
  // Publishes what the last sync pass could not receive; an empty list clears it.
  void showReceiveFailures(const std::vector<LibraryReceiveFailure>& failures);
  // Names the failures again by the titles the list now shows.
  void nameReceiveFailures();
  // The reason of each recording the last pass could not receive, by its lower-case id.
  QHash<QString, QString> receiveProblems() const;

  // One sync pass, or the one already running. The future finishes when the pass has ended and
  // its results are published; at once when receiving is off or the library is not open.
  QFuture<void> sync();
  // The archive, from the first pass on; null before.
  std::shared_ptr<RecordingArchive> archive() const { return archive_; }
  // Asks running passes and sign-in steps to end; the library then waits for its executor.
  void stopWork();

 public slots:
  void startSync() { sync(); }
  // Asks the cloud for its sign-in page (signInURL), or finds the stored sign-in still good.
  void beginSignIn();
  // Takes the link the browser was sent to after signing in, stores its token and syncs.
  void completeSignIn(const QString& callbackLink);

 signals:
  void syncingChanged();
  void cloudStatusChanged();
  void cloudEnabledChanged();
  void signInChanged();
  void receiveFailuresChanged();
  // A sync pass ended having taken in recordings or segments.
  void receivedRecordings();
  // A sync pass brought recordings the list did not have: their titles, once per pass.
  void recordingsArrived(const QStringList& titles);

 private:
  // False when no pass starts (receiving off, a pass running, no library).
  bool performSync();
  void finishSync(std::exception_ptr error, std::shared_ptr<RecordingArchive> archive);
  void showSyncError(std::exception_ptr error);
  // Runs one step of the browser sign-in off the main thread; `succeeded` runs on the main thread.
  void signInStep(std::function<void(cloud::CloudKitWebServicesDatabase&, std::stop_token)> work,
                  std::function<void()> succeeded);
  void showSignInError(std::exception_ptr error);
  std::shared_ptr<cloud::CloudDatabase> database();
  void setSyncing(bool value);
  void setCloudStatus(const QString& value);

  LibraryContext& library_;
  LibraryReceivingOptions options_;
  LibraryCloud cloud_;
  std::shared_ptr<cloud::CloudDatabase> database_;
  std::shared_ptr<RecordingArchive> archive_;
  std::shared_ptr<QPromise<void>> syncPromise_;  // the running pass's future
  std::vector<LibraryReceiveFailure> failures_;  // of the last pass that ended
  std::stop_source syncStop_;
  std::stop_source signInStop_;

  bool syncing_ = false;
  QString cloudStatus_;
  bool cloudEnabled_ = false;
  bool signInNeeded_ = false;
  bool signingIn_ = false;
  QString signInURL_;
  QStringList receiveFailures_;
};

}  // namespace sonvella
