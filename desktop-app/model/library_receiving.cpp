#include "desktop-app/model/library_receiving.h"

#include <QUrl>

#include "cloud-archive/cloud_location.h"
#include "cloud-archive/recording_archive.h"
#include "desktop-app/model/library_texts.h"
#include "foundation/cancellation.h"
#include "platform/cloud/cloud_sign_in.h"
#include "recording-library/display_texts.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace texts = library_texts;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::shared_ptr<cloud::CloudKitWebServicesDatabase> webDatabase(const std::shared_ptr<cloud::CloudDatabase>& db) {
  return std::dynamic_pointer_cast<cloud::CloudKitWebServicesDatabase>(db);
}

// The recordings a pass took anything in for.
struct ReceiptCount final : ArchiveProgress {
  std::vector<std::string> received;
  void recordingReceived(const std::string& id) override { received.push_back(id); }
};

// One sync pass of the archive. The recordings it could not receive go into `failures`, for the
// status to list with their reasons; returns those it took something in for.
std::vector<std::string> receivedWithFailures(RecordingArchive& archive, std::stop_token stop,
                                              std::vector<LibraryReceiveFailure>& failures) {
  ReceiptCount receipts;
  for (auto& failure : archive.sync(stop, &receipts).failures)
    failures.push_back({std::move(failure.recordingID), std::move(failure.reason), std::move(failure.detail)});
  return std::move(receipts.received);
}

}  // namespace

// ---- Clouds ----

LibraryCloud LibraryCloud::iCloud() {
  return {QStringLiteral("iCloud"), [] { return openCloudDatabase(std::nullopt); }, true, true};
}

LibraryCloud LibraryCloud::location(const std::string& location) {
  bool web = location.starts_with("https://");
  // Named by what it is: a server by its address, a database file by its name.
  QString name = web ? QStringLiteral("云端 ") + QUrl(qs(location)).authority()
                     : QStringLiteral("本地云端 ") + qs(fs::path(location).filename().string());
  return {name, [location] { return openCloudDatabase(location); }, web};
}

LibraryCloud LibraryCloud::database(std::shared_ptr<cloud::CloudDatabase> database, QString name) {
  bool web = webDatabase(database) != nullptr;
  return {std::move(name), [database] { return database; }, web};
}

// ---- Receiving ----

LibraryReceiving::LibraryReceiving(LibraryContext& library, LibraryReceivingOptions options, QObject* parent)
    : QObject(parent),
      library_(library),
      options_(std::move(options)),
      cloud_(options_.cloud),
      cloudStatus_(texts::kCloudOff) {
  Q_ASSERT(options_.preferences);
  if (options_.rememberedSwitch)
    cloudEnabled_ = options_.preferences->boolValue(QStringLiteral("icloudEnabled")).value_or(false);
}

LibraryReceiving::~LibraryReceiving() {
  if (syncPromise_) syncPromise_->finish();
}

void LibraryReceiving::stopWork() {
  syncStop_.request_stop();
  signInStop_.request_stop();
}

QString LibraryReceiving::signInCallbackScheme() {
  if (!cloud_.webServices) return {};
  try {
    auto web = webDatabase(database());
    return web ? qs(cloud::CloudSignIn(*web).callbackScheme()) : QString();
  } catch (const std::exception&) {
    return {};
  }
}

std::shared_ptr<cloud::CloudDatabase> LibraryReceiving::database() {
  if (!database_) database_ = cloud_.open();
  return database_;
}

void LibraryReceiving::setCloudEnabled(bool enabled) {
  bool changed = enabled != cloudEnabled_;
  cloudEnabled_ = enabled;
  if (changed) emit cloudEnabledChanged();
  options_.preferences->setBool(QStringLiteral("icloudEnabled"), enabled);
  if (enabled) {
    sync();
    return;
  }
  if (syncPromise_) syncStop_.request_stop();
  setCloudStatus(syncPromise_ ? texts::kCloudPausing : texts::kCloudPaused);
}

QFuture<void> LibraryReceiving::sync() {
  if (!cloudEnabled_) return QtFuture::makeReadyFuture();
  if (syncPromise_) return syncPromise_->future();
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> future = promise->future();
  syncPromise_ = promise;
  syncStop_ = std::stop_source();
  if (!performSync()) {
    syncPromise_.reset();
    promise->finish();
  }
  return future;
}

bool LibraryReceiving::performSync() {
  auto store = library_.openStore();
  if (!cloudEnabled_ || syncing_) return false;
  if (!store) {
    // Say why nothing is received rather than leave the switch's last word standing.
    setCloudStatus(library_.libraryBusy() ? texts::kLibraryBusy : texts::kCannotOpen);
    return false;
  }
  setSyncing(true);
  setCloudStatus(texts::withCloud(texts::kSyncing, cloud_.name));
  auto archive = archive_;
  std::shared_ptr<cloud::CloudDatabase> database;
  try {
    if (!archive) database = this->database();
  } catch (...) {
    finishSync(std::current_exception(), nullptr);
    return true;
  }
  auto made = std::make_shared<std::shared_ptr<RecordingArchive>>(archive);
  auto failures = std::make_shared<std::vector<LibraryReceiveFailure>>();
  // Each recording the pass took something in for, with its title as the store has it now.
  auto received = std::make_shared<std::vector<std::pair<QString, QString>>>();
  auto transport = options_.transport;
  library_.executor().run(
      this, syncStop_.get_token(),
      [store, database, made, failures, received, transport](std::stop_token stop) {
        if (!*made) {
          fs::path downloads = RecordingArchive::downloadFolder(*store);
          auto link = transport ? transport(database, downloads)
                                : std::make_shared<CloudKitArchiveTransport>(database, downloads);
          // The archive keeps a reference to the store: the store must outlive it wherever the
          // last handle goes.
          *made = std::shared_ptr<RecordingArchive>(new RecordingArchive(*store, link, RecordingArchive::Role::receiver),
                                                    [store](RecordingArchive* archive) { delete archive; });
        }
        for (const auto& id : receivedWithFailures(**made, stop, *failures)) {
          auto record = store->findRecord(id);
          received->emplace_back(qs(id), record ? qs(displayTitle(*record)) : QString());
        }
        throwIfStopped(stop);
      },
      [this, made, failures, received](std::exception_ptr error) {
        if (!error) showReceiveFailures(*failures);
        // New: not in the list the window shows yet (read before the refresh that follows).
        QStringList arrived;
        if (!error && !library_.loading())
          for (const auto& [id, title] : *received)
            if (library_.recordingList().indexOf(id) < 0 && library_.recordingList().indexOf(id.toLower()) < 0)
              arrived << title;
        finishSync(error, *made);
        if (!error && !received->empty()) emit receivedRecordings();
        if (!arrived.isEmpty()) emit recordingsArrived(arrived);
      });
  return true;
}

void LibraryReceiving::finishSync(std::exception_ptr error, std::shared_ptr<RecordingArchive> archive) {
  if (archive) archive_ = archive;
  if (!error) {
    auto failed = failures_.size();
    setCloudStatus(failed ? QString::fromUtf8(texts::kReceiveFailures).arg(failed)
                          : texts::withCloud(texts::kSynced, cloud_.name));
    if (signInNeeded_) {
      signInNeeded_ = false;
      emit signInChanged();
    }
  } else if (!cloudEnabled_) {
    setCloudStatus(texts::kCloudPaused);
  } else {
    showSyncError(error);
  }
  setSyncing(false);
  library_.refresh();
  if (auto promise = std::exchange(syncPromise_, nullptr)) promise->finish();
}

void LibraryReceiving::showSyncError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TaskCancellation&) {
    setCloudStatus(texts::kSyncPaused);
  } catch (const cloud::CloudError& cloudError) {
    if (cloudError.kind() == cloud::CloudErrorKind::authenticationRequired) {
      setCloudStatus(wording().signInNeeded);
      signInNeeded_ = true;
      if (cloudError.signInURL()) signInURL_ = qs(*cloudError.signInURL());
      emit signInChanged();
    } else if (cloudError.kind() == cloud::CloudErrorKind::webAccessNotAllowed) {
      setCloudStatus(wording().noWebAccess);
    } else if (cloudError.kind() == cloud::CloudErrorKind::configuration) {
      // No pass can succeed until the build or the cloud changes: the switch says so rather than
      // staying on.
      cloudEnabled_ = false;
      emit cloudEnabledChanged();
      options_.preferences->setBool(QStringLiteral("icloudEnabled"), false);
      setCloudStatus(cloud_.isICloud ? texts::kNotConfigured : texts::kCloudUnusable);
    } else {
      setCloudStatus(texts::errorText(error));
    }
  } catch (...) {
    setCloudStatus(texts::errorText(error));
  }
}

void LibraryReceiving::showReceiveFailures(const std::vector<LibraryReceiveFailure>& failures) {
  failures_ = failures;
  nameReceiveFailures();
}

void LibraryReceiving::nameReceiveFailures() {
  const LibraryRecordingsModel& list = library_.recordingList();
  QStringList lines;
  for (const auto& failure : failures_) {
    int row = list.indexOf(qs(failure.recordingID).toLower());
    QString name = row >= 0 ? list.data(list.index(row), LibraryRecordingsModel::DisplayTitleRole).toString()
                            : qs(failure.recordingID).left(8);
    lines << name + QStringLiteral("：") + texts::forCloud(qs(failure.reason), cloud_.isICloud);
  }
  if (lines == receiveFailures_) return;
  receiveFailures_ = lines;
  emit receiveFailuresChanged();
}

QHash<QString, QString> LibraryReceiving::receiveProblems() const {
  QHash<QString, QString> problems;
  for (const auto& failure : failures_) problems.insert(qs(failure.recordingID).toLower(), qs(failure.reason));
  return problems;
}

// ---- Sign-in ----

void LibraryReceiving::signInStep(std::function<void(cloud::CloudKitWebServicesDatabase&, std::stop_token)> work,
                                  std::function<void()> succeeded) {
  if (!cloud_.webServices || signingIn_) return;
  std::shared_ptr<cloud::CloudKitWebServicesDatabase> web;
  try {
    web = webDatabase(database());
  } catch (...) {
    library_.setMessage(texts::forCloud(texts::errorText(std::current_exception()), cloud_.isICloud));
    return;
  }
  if (!web) return;
  signingIn_ = true;
  emit signInChanged();
  library_.executor().run(
      this, signInStop_.get_token(), [web, work](std::stop_token stop) { work(*web, stop); },
      [this, succeeded](std::exception_ptr error) {
        signingIn_ = false;
        if (error) showSignInError(error);
        else succeeded();
        emit signInChanged();
      });
}

void LibraryReceiving::beginSignIn() {
  auto address = std::make_shared<std::optional<std::string>>();
  signInStep(
      [address](cloud::CloudKitWebServicesDatabase& web, std::stop_token stop) {
        *address = cloud::CloudSignIn(web).signInURL(stop);
      },
      [this, address] {
        if (*address) {
          signInURL_ = qs(**address);
          return;
        }
        // The stored sign-in still works.
        signInNeeded_ = false;
        signInURL_.clear();
        sync();
      });
}

void LibraryReceiving::completeSignIn(const QString& callbackLink) {
  std::string link = callbackLink.toStdString();
  signInStep(
      [link](cloud::CloudKitWebServicesDatabase& web, std::stop_token stop) { cloud::CloudSignIn(web).complete(link, stop); },
      [this] {
        signInNeeded_ = false;
        signInURL_.clear();
        sync();
      });
}

void LibraryReceiving::showSignInError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TaskCancellation&) {
    // The sign-in was stopped on request: nothing failed.
  } catch (const cloud::CloudError& cloudError) {
    if (cloudError.kind() == cloud::CloudErrorKind::webAccessNotAllowed) {
      setCloudStatus(wording().noWebAccess);
      signInNeeded_ = false;
      signInURL_.clear();
    } else {
      library_.setMessage(texts::forCloud(texts::errorText(error), cloud_.isICloud));
    }
  } catch (...) {
    library_.setMessage(texts::forCloud(texts::errorText(error), cloud_.isICloud));
  }
}

void LibraryReceiving::setSyncing(bool value) {
  if (syncing_ == value) return;
  syncing_ = value;
  emit syncingChanged();
}

void LibraryReceiving::setCloudStatus(const QString& text) {
  const QString value = texts::forCloud(text, cloud_.isICloud);
  if (cloudStatus_ == value) return;
  cloudStatus_ = value;
  emit cloudStatusChanged();
}

}  // namespace sonvella

// Compiled here rather than with the other headers' meta-objects, so code that uses the model
// without a player does not link the player's.
#include "moc_library_receiving.cpp"
